"""Installs the build into a prefix and builds the minimal host against it.

    PYTHONPATH=apps/lab python3 tests/install/install_test.py --build BUILD --libdir LIBDIR \
        --example SOURCE --work FOLDER --nm NM --exports CHECK_EXPORTS --expected A,B,...

LIBDIR is the library folder under the prefix (lib, or lib/<multiarch>).

FOLDER is emptied first; afterwards it holds the prefix (FOLDER/prefix) and the
two builds of the example (FOLDER/cmake-build/minimal-host and
FOLDER/make-build/minimal-host), for the call test to run.
"""

import argparse
import os
import shutil
import subprocess
import sys
import unittest

from checked_run import run
from veqlab import testing


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.args = args = testing.ARGS
        shutil.rmtree(args.work, ignore_errors=True)
        os.makedirs(args.work)
        cls.prefix = os.path.join(args.work, "prefix")
        run(["cmake", "--install", args.build, "--prefix", cls.prefix])
        run(["cmake", "--install", args.build, "--prefix", cls.prefix, "--component", "lab"])

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_library_has_its_soname_and_only_its_exports(self):
        library = self.path(self.args.libdir, "libVEQPhone.so.0")
        self.assertTrue(os.path.islink(self.path(self.args.libdir, "libVEQPhone.so")))
        self.assertIn("Library soname: [libVEQPhone.so.0]", run(["readelf", "-d", library]))
        self.assertIn("Library soname: [libVEQPlatform.so.0]",
                      run(["readelf", "-d", self.path(self.args.libdir, "libVEQPlatform.so.0")]))
        for copy in (library, self.path(self.args.libdir, "veqphone", "lab", "libVEQPhone.so.0")):
            run(["cmake", "-DLIBRARY=" + copy, "-DNM=" + self.args.nm,
                 "-DEXPECTED=" + self.args.expected, "-P", self.args.exports])

    def test_installed_programs_run_from_the_prefix(self):
        for program in ("veq-rendezvous", "veq-host", "veq-chat-relay", "veq-trace"):
            out = run([self.path("bin", program), "--version"], env={"PATH": "/usr/bin:/bin"})
            self.assertTrue(out.startswith(program + " "), out)

    def test_example_builds_with_find_package_and_with_pkg_config(self):
        # The installed copy: the prefix alone must be enough.
        example = self.path("share", "doc", "VEQPhone", "examples", "minimal-host")
        for name in os.listdir(self.args.example):
            self.assertTrue(os.path.exists(os.path.join(example, name)), name)
        build = os.path.join(self.args.work, "cmake-build")
        run(["cmake", "-S", example, "-B", build, "-DCMAKE_PREFIX_PATH=" + self.prefix,
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo"])
        run(["cmake", "--build", build])

        # pkg-config: a copy of the folder, so that nothing is built in the tree.
        copy = os.path.join(self.args.work, "make-build")
        shutil.copytree(example, copy)
        env = dict(os.environ, PKG_CONFIG_PATH=self.path(self.args.libdir, "pkgconfig"))
        self.assertEqual(run(["pkg-config", "--modversion", "veqphone"], env=env).strip(),
                         run([self.path("bin", "veq-trace"), "--version"]).split()[1])
        run(["make", "-C", copy, "minimal-host"], env=env)

        for binary in (os.path.join(build, "minimal-host"), os.path.join(copy, "minimal-host")):
            # Both builds load the installed library and module by default and
            # find the platform runtime in the prefix.
            strings = run(["strings", binary])
            self.assertIn("libVEQPhone.so.0", strings)
            needed = run(["ldd", binary])
            self.assertIn(os.path.realpath(self.path(self.args.libdir, "libVEQPlatform.so.0")),
                          os.path.realpath(needed.split("libVEQPlatform.so.0 => ")[1].split()[0]))
            usage = subprocess.run([binary], capture_output=True, text=True)
            self.assertEqual(usage.returncode, 2)
            self.assertIn("usage: minimal-host", usage.stderr)


def arguments():
    parser = argparse.ArgumentParser()
    for name in ("build", "libdir", "example", "work", "nm", "exports", "expected"):
        parser.add_argument("--" + name, required=True)
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), paths=("build", "example", "work", "exports")))
