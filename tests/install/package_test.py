"""The Debian packages: built by cpack, read back with dpkg-deb, unpacked into a
scratch root and run from there; each states its licence and the licences of
the libraries it links, and carries the man pages of its programs; lintian,
where installed, reports no error and no missing or broken man page.

    PYTHONPATH=apps/lab python3 tests/install/package_test.py --build BUILD --work FOLDER \
        --version 0.8.0
"""

import argparse
import glob
import gzip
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
                      "copyright", "changelog.Debian.gz"], ["libnettle8", "zlib1g"]),
    "libveqphone-dev": (["veq_phone.h", "components_api.h", "message_loop.h", "libVEQPhone.so",
                         "veqphone.pc", "VEQPhoneConfig.cmake", "VEQPhoneTargets.cmake"],
                        ["libveqphone0"]),
    "veq-rendezvous": (["veq-rendezvous"], ["libveqphone0", "libnettle8"]),
    "veq-tools": (["veq-host", "veq-chat-relay", "veq-trace"], ["libveqphone0"]),
}
PROGRAMS = ("veq-rendezvous", "veq-host", "veq-chat-relay", "veq-trace")
DEP5_FORMAT = "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"


def dep5_paragraphs(text):
    """The paragraphs of a machine-readable copyright file: field → value, a
    continued value's lines joined with newlines (without their lead blank)."""
    paragraphs = []
    for block in text.strip("\n").split("\n\n"):
        fields, name = {}, None
        for line in block.split("\n"):
            if line.startswith(" "):
                fields[name] += "\n" + line[1:]
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def linked_libraries(paths):
    """The NEEDED entries of the ELF files among paths."""
    needed = set()
    for path in paths:
        with open(path, "rb") as file:
            if file.read(4) != b"\x7fELF":
                continue
        needed.update(re.findall(r"\(NEEDED\).*\[(.+)\]", run(["readelf", "-d", "--wide", path])))
    return needed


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

    def package_files(self, name):
        """The unpacked paths of the regular files of one package."""
        lines = run(["dpkg-deb", "--contents", self.debs[name]]).splitlines()
        return [os.path.join(self.root, line.split()[5].lstrip("./")) for line in lines
                if line.startswith("-")]

    def test_every_package_states_its_licence_and_those_of_what_it_links(self):
        licences = {}
        with open(os.path.join(self.args.source, "packaging", "linked_licences.txt")) as table:
            for row in table:
                if row.strip() and not row.startswith("#"):
                    library, licence, project = (field.strip() for field in row.split("|"))
                    licences[library] = (licence, project)
        for name in PACKAGES:
            with open(os.path.join(self.root, "usr", "share", "doc", name, "copyright")) as text:
                header, *paragraphs = dep5_paragraphs(text.read())
            self.assertEqual(header["Format"], DEP5_FORMAT, name)
            files = [p for p in paragraphs if "Files" in p]
            self.assertEqual([(p["Files"], p["License"]) for p in files], [("*", "Apache-2.0")], name)
            texts = {p["License"].split("\n")[0]: p["License"] for p in paragraphs if "Files" not in p}
            self.assertIn("/usr/share/common-licenses/Apache-2.0", texts.get("Apache-2.0", ""), name)

            expected = []
            for soname in sorted(linked_libraries(self.package_files(name))):
                library = soname.split(".so")[0]
                self.assertIn(library, licences, "%s links %s, whose licence is not known"
                              % (name, soname))
                licence, project = licences[library]
                if licence != "-":
                    expected.append("%s (%s): %s" % (soname, project, licence))
            named = [line.strip() for line in header["Comment"].split("\n")[2:]]
            self.assertEqual(named, expected, name)
        # Whatever else the build links, the Opus module's codec is among it.
        if "libVEQAudio.so" in {os.path.basename(f) for f in self.package_files("libveqphone0")}:
            with open(os.path.join(self.root, "usr", "share", "doc", "libveqphone0",
                                   "copyright")) as text:
                self.assertRegex(text.read(), r"libopus\.so\.0 \(Opus\): BSD-3-Clause")
        pc = [f for f in self.package_files("libveqphone-dev") if f.endswith(".pc")]
        with open(pc[0]) as text:
            self.assertIn("\nLicense: Apache-2.0\n", text.read())

    def test_every_program_has_a_man_page_that_names_its_flags(self):
        libdir = os.path.dirname(glob.glob(os.path.join(self.root, "usr", "lib*", "**",
                                                        "libVEQPhone.so.0"), recursive=True)[0])
        for program in PROGRAMS:
            package = next(name for name, (files, _) in PACKAGES.items() if program in files)
            page = os.path.join(self.root, "usr", "share", "man", "man1", program + ".1.gz")
            self.assertIn(page, self.package_files(package))
            with gzip.open(page, "rt") as text:
                man = text.read().replace("\\-", "-")
            self.assertRegex(man, r'\.TH %s "1"' % re.escape(program.upper()))
            self.assertIn(".SH SYNOPSIS", man)
            help_text = run([os.path.join(self.root, "usr", "bin", program), "--help"],
                            env={"LD_LIBRARY_PATH": libdir})
            for flag in sorted(set(re.findall(r"--[a-z][a-z-]*", help_text))):
                self.assertIn(flag, man, "%s: %s" % (program, flag))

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
        print(result.stdout)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertFalse(errors, "\n".join(errors))
        man = [line for line in result.stdout.splitlines()
               if "manual-page" in line or "manpage" in line]
        self.assertFalse(man, "\n".join(man))


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--version", required=True)
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), paths=("build", "work")))
