"""The Debian packages: built by cpack, read back with dpkg-deb, unpacked into a
scratch root and run from there; lintian, where installed, reports no error.

    PYTHONPATH=apps/lab python3 tests/install/package_test.py --build BUILD --work FOLDER \
        --version 0.8.0
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import unittest

from checked_run import run
from veqlab import testing

# Package → files it must hold (base names) and packages it must depend on.
PACKAGES = {
    "libveqphone0": (["libVEQPhone.so.0", "libVEQPlatform.so.0", "libveq_test_components.so",
                      "copyright", "changelog.Debian.gz"], []),
    "libveqphone-dev": (["veq_phone.h", "components_api.h", "message_loop.h", "libVEQPhone.so",
                         "veqphone.pc", "VEQPhoneConfig.cmake", "VEQPhoneTargets.cmake"],
                        ["libveqphone0"]),
    "veq-rendezvous": (["veq-rendezvous"], ["libveqphone0"]),
    "veq-tools": (["veq-host", "veq-chat-relay", "veq-trace"], ["libveqphone0"]),
}
PROGRAMS = ("veq-rendezvous", "veq-host", "veq-chat-relay", "veq-trace")


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.args = args = testing.ARGS
        shutil.rmtree(args.work, ignore_errors=True)
        os.makedirs(args.work)
        run(["cpack", "-G", "DEB", "--config", os.path.join(args.build, "CPackConfig.cmake"),
             "-B", args.work])
        cls.debs = {}
        for deb in glob.glob(os.path.join(args.work, "*.deb")):
            cls.debs[run(["dpkg-deb", "--field", deb, "Package"]).strip()] = deb
        cls.root = os.path.join(args.work, "root")
        for deb in cls.debs.values():
            run(["dpkg-deb", "-x", deb, cls.root])

    def test_every_package_holds_its_files_and_dependencies(self):
        self.assertEqual(sorted(self.debs), sorted(PACKAGES))
        for name, (files, depends) in PACKAGES.items():
            deb = self.debs[name]
            self.assertEqual(run(["dpkg-deb", "--field", deb, "Version"]).strip(),
                             self.args.version + "-1")
            held = {os.path.basename(line.split()[5])
                    for line in run(["dpkg-deb", "--contents", deb]).splitlines()}
            missing = [f for f in files if f not in held]
            self.assertFalse(missing, "%s lacks %s" % (name, missing))
            depends_field = run(["dpkg-deb", "--field", deb, "Depends"])
            for package in depends:
                self.assertRegex(depends_field, r"\b%s\b" % re.escape(package))

    def test_server_unit_starts_the_packaged_program(self):
        if not os.path.exists(os.path.join(self.args.source, "apps", "rendezvous",
                                           "veq-rendezvous.service.in")):
            self.skipTest("the tree has no systemd unit for the server")
        unit = os.path.join(self.root, "usr", "lib", "systemd", "system", "veq-rendezvous.service")
        with open(unit) as text:
            starts = [line for line in text if line.startswith("ExecStart=")]
        self.assertEqual(len(starts), 1)
        self.assertTrue(starts[0].startswith("ExecStart=/usr/bin/veq-rendezvous "), starts[0])

    def test_unpacked_files_work_without_a_search_path(self):
        libdir = os.path.dirname(glob.glob(os.path.join(self.root, "usr", "lib*", "**",
                                                        "libVEQPhone.so.0"), recursive=True)[0])
        for program in PROGRAMS:
            path = os.path.join(self.root, "usr", "bin", program)
            self.assertNotIn("RUNPATH", run(["readelf", "-d", path]))
            out = run([path, "--version"], env={"LD_LIBRARY_PATH": libdir})
            self.assertEqual(out, "%s %s\n" % (program, self.args.version))
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
        library = run(["pkg-config", "--variable=library", "veqphone"], env=env).strip()
        self.assertTrue(os.path.samefile(library, os.path.join(libdir, "libVEQPhone.so.0")))

    def test_lintian_finds_no_errors(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed")
        result = subprocess.run(["lintian", "--no-tag-display-limit"] + sorted(self.debs.values()),
                                capture_output=True, text=True)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        print(result.stdout)
        self.assertFalse(errors, "\n".join(errors))


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--version", required=True)
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), paths=("build", "work")))
