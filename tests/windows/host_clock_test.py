"""The clock of veq-host.exe's time_ms, read from outside under wine: each of
a few `state` commands is bracketed by Linux clock readings taken before it
is written and after its answer arrives.

veq-host.exe stamps its lines with the performance counter, the clock of the
phone inside it (TickCount). Wine's performance counter is Linux's
CLOCK_MONOTONIC_RAW, so every time_ms must lie inside its bracket of that
clock; the distance to CLOCK_MONOTONIC (the Linux host's time_ms) is printed,
as what a reader merging the two hosts' lines adds to the Windows ones.

    python3 tests/windows/host_clock_test.py --exe veq-host.exe --dll VEQPhone.dll \
        --components-dll veq_test_components.dll      (WINEPREFIX: a ready prefix)

Exit status 77 (skipped) without wine.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

from veqlab import testing

SAMPLES = 20
# time_ms is printed to a microsecond; the counter ticks in 100 ns.
PRINTED_MS = 0.001
READY_S = 120


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def clocks_ms():
    return (time.clock_gettime(time.CLOCK_MONOTONIC_RAW) * 1000.0,
            time.clock_gettime(time.CLOCK_MONOTONIC) * 1000.0)


class HostClockTest(unittest.TestCase):
    def test_time_ms_is_the_performance_counter(self):
        args = testing.ARGS
        host = subprocess.Popen(
            ["wine", os.path.abspath(args.exe), "--id", "clock", "--no-start",
             "--library", windows_path(args.dll), "--components", windows_path(args.components_dll)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
            env=dict(os.environ, WINEDEBUG="-all"))
        try:
            self.read_until(host, "Ready")
            gaps = []
            for _ in range(SAMPLES):
                raw_before, monotonic_before = clocks_ms()
                host.stdin.write("state\n")
                host.stdin.flush()
                stamp = self.read_until(host, "state")["time_ms"]
                raw_after, monotonic_after = clocks_ms()
                self.assertGreaterEqual(stamp, raw_before - PRINTED_MS)
                self.assertLessEqual(stamp, raw_after + PRINTED_MS)
                gaps.append(((monotonic_before + monotonic_after) / 2 - stamp,
                             raw_after - raw_before))
            host.stdin.write("quit\n")
            host.stdin.flush()
            self.assertEqual(host.wait(timeout=READY_S), 0)
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
        gaps.sort()
        print("CLOCK_MONOTONIC - veq-host.exe time_ms: %.3f ms (median of %d; brackets %.3f ms "
              "at most)" % (gaps[len(gaps) // 2][0], len(gaps), max(width for _, width in gaps)))

    def read_until(self, host, op):
        deadline = time.monotonic() + READY_S
        while time.monotonic() < deadline:
            line = host.stdout.readline()
            self.assertTrue(line, "veq-host.exe ended before %s" % op)
            event = json.loads(line)
            if event.get("op") == op:
                return event
        self.fail("no %s line" % op)


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--dll", required=True)
    parser.add_argument("--components-dll", required=True)
    return parser


if __name__ == "__main__":
    if shutil.which("wine") is None:
        print("wine is not installed")
        sys.exit(77)
    testing.main(arguments())
