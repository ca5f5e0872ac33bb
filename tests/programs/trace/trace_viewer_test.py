"""veq-trace as a program: lines from writers that come and go.

    PYTHONPATH=apps/lab python3 tests/programs/trace/trace_viewer_test.py --trace PATH

Each viewer listens on a free loopback port (--port 0), so the test needs no
namespace of its own. This process is the writer, so the viewer must name it.
"""

import argparse
import json
import os
import queue
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from veqlab import testing

WAIT_S = 20.0


class Viewer:
    """A running veq-trace; its standard output lines, one at a time."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen([testing.ARGS.trace, "--port", "0"] + list(arguments),
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self.next_line()
        self.port = int(re.search(r'listening(?: on 127\.0\.0\.1:|.*"port":)(\d+)', first).group(1))

    def _read(self):
        for raw in self.process.stdout:
            self.lines.put(raw.decode("ascii"))
        self.lines.put(None)

    def next_line(self):
        try:
            line = self.lines.get(timeout=WAIT_S)
        except queue.Empty:
            raise AssertionError("veq-trace printed nothing within %.0f s" % WAIT_S)
        if line is None:
            raise AssertionError("veq-trace ended: %s" % self.process.stderr.read())
        return line

    def next_record(self):
        return json.loads(self.next_line())

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port))

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(WAIT_S)


class TraceViewerTest(unittest.TestCase):
    def test_lines_from_writers_that_reconnect(self):
        viewer = Viewer("--json")
        try:
            writer = viewer.connect()
            connected = viewer.next_record()
            self.assertEqual((connected["op"], connected["connection"], connected["pid"]),
                             ("connected", 1, os.getpid()))
            # What the phone sends: tokens with blanks, a line-feed token's
            # trailing blank, lines cut across writes, a byte outside ASCII.
            for part in [b"Make Hole\t[OK]\n Call Ph", b"one to  bob \n ", b"On Phone Call from ",
                         b"al\xffice", b"\n", b"   \n"]:
                writer.sendall(part)
                time.sleep(0.01)
            texts = [viewer.next_record() for _ in range(3)]
            self.assertEqual([r["text"] for r in texts],
                             ["Make Hole\t[OK]", "Call Phone to  bob", "On Phone Call from al\xffice"])
            self.assertTrue(all(r["op"] == "line" and r["pid"] == os.getpid() for r in texts))

            # A line with no end goes out in pieces, and what is left at close.
            writer.sendall(b"x" * 5000 + b"\n" + b"unfinished")
            pieces = [viewer.next_record()["text"] for _ in range(2)]
            self.assertEqual([len(p) for p in pieces], [4096, 904])
            writer.close()
            self.assertEqual(viewer.next_record()["text"], "unfinished")
            self.assertEqual(viewer.next_record()["op"], "closed")

            # The phone connects again after a failed send: the viewer is still there.
            again = viewer.connect()
            self.assertEqual(viewer.next_record()["connection"], 2)
            again.sendall(b"Render Pool is OK\n")
            line = viewer.next_record()
            self.assertEqual((line["connection"], line["text"]), (2, "Render Pool is OK"))
            again.close()
        finally:
            code = viewer.stop()
        self.assertEqual(code, 0)

    def test_text_output_names_the_process_and_escapes_bytes(self):
        viewer = Viewer()
        try:
            writer = viewer.connect()
            self.assertRegex(viewer.next_line(),
                             r"^\d\d:\d\d:\d\d\.\d{3} #1 pid %d \(.+\) -- connected\n$" % os.getpid())
            writer.sendall(b"a\x01b\\c\n")
            self.assertRegex(viewer.next_line(),
                             r"^\d\d:\d\d:\d\d\.\d{3} #1 pid %d \(.+\) a\\x01b\\x5Cc\n$"
                             % os.getpid())
            writer.close()
        finally:
            self.assertEqual(viewer.stop(), 0)

    def test_busy_port_is_an_error(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        try:
            result = subprocess.run([testing.ARGS.trace, "--port", str(holder.getsockname()[1])],
                                    capture_output=True, timeout=WAIT_S)
        finally:
            holder.close()
        self.assertEqual((result.returncode, result.stdout), (1, b""))
        self.assertIn(b"veq-trace: cannot listen", result.stderr)


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trace", required=True)
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), paths=("trace",)))
