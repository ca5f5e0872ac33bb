"""The minimal host, built against the installed files, places a real call.

    PYTHONPATH=apps/lab python3 tests/install/install_call_test.py --work FOLDER --libdir LIBDIR

FOLDER is what install_test.py left: the prefix and both builds of the
example. Each build calls an installed veq-host behind a NAT of its own in the
namespace lab; the whole call runs on installed files only (the lab's copy of
the library, whose built-in rendezvous server is the lab's). veq-trace
watches the caller's trace channel. Exits 77 (skipped) where the lab cannot
be built (not root, no namespaces or nftables).
"""

import argparse
import os
import sys
import unittest

from veqlab import call_lab, testing

CALL_S = 8          # how long the minimal host keeps a connected call


class InstalledCallTest(unittest.TestCase):
    def call_with(self, build):
        work, libdir = testing.ARGS.work, testing.ARGS.libdir
        prefix = os.path.join(work, "prefix")
        lab_library = os.path.join(prefix, libdir, "veqphone", "lab", "libVEQPhone.so.0")
        binaries = call_lab.Binaries(
            host=os.path.join(prefix, "bin", "veq-host"),
            relay=os.path.join(prefix, "bin", "veq-chat-relay"),
            library=lab_library,
            components=os.path.join(prefix, libdir, "veqphone", "libveq_test_components.so"),
            server=os.path.join(prefix, "bin", "veq-rendezvous"))
        with call_lab.CallLab(binaries) as calls:
            lab = calls.lab
            callee = calls.phone(lab.add_host(lab.add_nat("port-restricted")), "bob",
                                 auto_answer=1)
            node = lab.add_host(lab.add_nat("port-restricted"))
            trace = lab.spawn(node, [os.path.join(prefix, "bin", "veq-trace"), "--json"],
                              name="veq-trace")
            trace.wait_for({"op": "listening"}, call_lab.WAIT_S)

            folder = os.path.join(calls.folder, "alice")
            os.makedirs(folder)
            caller = lab.spawn(node, [os.path.join(work, build, "minimal-host"),
                                      "--id", "alice", "--call", "bob", "--relay", calls.socket,
                                      "--library", lab_library,
                                      "--components-options", "source=alice",
                                      "--seconds", str(CALL_S)],
                               name="minimal-host", cwd=folder)

            caller.wait_for_line("OnCallConnected bob", call_lab.CONNECT_S)
            callee.wait({"op": "OnCallConnected", "peerId": "alice"}, call_lab.CONNECT_S)
            # Audio from the minimal host's capture reaches the callee.
            callee.wait_frames("alice", call_lab.FRAMES_FOR_AUDIO)
            callee.wait({"op": "OnCallEnded", "peerId": "alice"}, CALL_S + call_lab.WAIT_S)
            self.assertEqual(caller.wait_exit(call_lab.EXIT_S), 0, caller.stderr_text())
            self.assertIn("done", caller.lines())

            # The caller's progress lines, named by its process id.
            line = trace.wait_for({"op": "line", "text": "Call Phone to  bob"}, call_lab.WAIT_S)
            self.assertEqual(line["pid"], caller.pid)
            calls.quit_all()

    def test_cmake_build_calls(self):
        self.call_with("cmake-build")

    def test_pkg_config_build_calls(self):
        self.call_with("make-build")


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--libdir", required=True)
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), needs_lab=True, paths=("work",)))
