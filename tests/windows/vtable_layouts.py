#!/usr/bin/env python3
"""Compares the tables of operations of the boundary interfaces as an
MSVC-built 32-bit host lays them out with the layout of the library's own
build (GCC for Windows, the Itanium C++ ABI): slot for slot, interface by
interface. Clang prints both (--target=i686-pc-windows-msvc and
--target=i686-w64-windows-gnu with -fdump-vtable-layouts).

Exits 0 when every interface matches, 1 on a difference, 77 without clang."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import unittest

from veqlab import testing

INTERFACES = ["IPhone", "IHostMessenger", "IChatSender", "veq::ICaptureSink", "veq::IComponent",
              "veq::ICaptureComponent", "veq::IRenderComponent", "veq::ICodecWithLengthCell",
              "veq::ICodecWithResult"]
TARGETS = {"msvc": "i686-pc-windows-msvc", "gnu": "i686-w64-windows-gnu"}
# The one slot of a destructor that deletes: MSVC's scalar deleting
# destructor, and the operation the GCC build declares in its place.
DELETER = re.compile(r"(~\w+\(\) \[scalar deleting\]|\*\w+::DeleteThis\(unsigned int\))$")


def dump(clang, target, root):
    here = os.path.dirname(os.path.abspath(__file__))
    command = [clang, "-std=c++17", "--target=" + target, "-nostdinc", "-isystem",
               os.path.join(here, "abi_stub"), "-I", root, "-Xclang", "-fdump-vtable-layouts",
               "-S", "-emit-llvm", "-o", os.devnull, os.path.join(here, "vtable_probe.cc")]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit("clang failed for %s:\n%s" % (target, run.stderr))
    return run.stdout


def tables(listing):
    """Each class's slots in order, from the whole tables of the dump."""
    found = {}
    current = None
    for line in listing.splitlines():
        # MSVC names a derived class's table after its base: "for 'B' in 'D'".
        start = re.match(r"^(?:VFTable|Vtable) for '([^']+)'(?: in '([^']+)')? \(\d+ entr", line)
        if start:
            owner = start.group(2) or start.group(1)
            current = [] if owner not in found else None  # the first is the primary table
            if current is not None:
                found[owner] = current
            continue
        entry = re.match(r"^\s+\d+ \| (.*)$", line)
        if entry is None:
            current = None if line.strip() == "" else current
            continue
        if current is None:
            continue
        text = entry.group(1).replace(" [pure]", "")
        if re.search(r"RTTI$|^offset_to_top|^vcall_offset|^vbase_offset", text):
            continue
        current.append("<deleting destructor>" if DELETER.search(text) else text)
    return found


def differences(msvc, gnu):
    """The slots side by side, a star on each that differs."""
    lines = []
    for slot in range(max(len(msvc), len(gnu))):
        left = msvc[slot] if slot < len(msvc) else "-"
        right = gnu[slot] if slot < len(gnu) else "-"
        lines.append("  %2d%s msvc: %s\n      gnu:  %s"
                     % (slot + 1, " " if left == right else "*", left, right))
    return "\n".join(lines)


class VtableLayoutsTest(unittest.TestCase):
    def test_every_interface_has_the_same_slots(self):
        args = testing.ARGS
        if shutil.which(args.clang) is None:
            self.skipTest("%s not found" % args.clang)
        views = {name: tables(dump(args.clang, target, args.root))
                 for name, target in TARGETS.items()}
        for interface in INTERFACES:
            with self.subTest(interface):
                msvc = views["msvc"].get(interface)
                gnu = views["gnu"].get(interface)
                self.assertTrue(msvc is not None and gnu is not None,
                                "no table laid out (msvc %s, gnu %s)"
                                % (msvc is not None, gnu is not None))
                self.assertTrue(msvc == gnu, "%s differs:\n%s"
                                % (interface, differences(msvc, gnu)))
                print("%s: %d slots, the same" % (interface, len(msvc)))


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--clang", default="clang++")
    parser.add_argument("--root", required=True, help="the source tree")
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments()))
