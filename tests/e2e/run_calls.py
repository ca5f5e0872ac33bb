"""Runs call scenarios (call_scenarios.py) side by side, each in a lab of its own.

    PYTHONPATH=apps/lab python3 tests/e2e/run_calls.py --host ... --relay ... --library ... \
        --components ... --server ... two_party conference

Exits 0 when every scenario passed, 1 otherwise, 77 when the lab cannot be
built here (not root, no namespaces or nftables).
"""

import argparse
import functools
import subprocess
import sys
import time
import unittest

import call_scenarios
import relay_scenarios
from veqlab import call_lab, testing

SCENARIOS = dict(call_scenarios.SCENARIOS, **relay_scenarios.SCENARIOS)

GDB_TIMEOUT_S = 60


def backtraces(lab):
    """Every thread's stack in each host that still runs, to show where it hangs."""
    texts = []
    for phone in lab.phones:
        if phone.process.returncode is not None:
            continue
        try:
            out = subprocess.run(["gdb", "-p", str(phone.process.pid), "-batch", "-ex",
                                  "thread apply all bt"], capture_output=True, text=True,
                                 timeout=GDB_TIMEOUT_S).stdout
        except (OSError, subprocess.TimeoutExpired) as error:
            out = "gdb failed: %s" % error
        texts.append("-- %s threads:\n%s" % (phone.identity, out))
    return "\n".join(texts)


def run_scenario(name, lab, with_backtraces):
    function, _ = SCENARIOS[name]
    with lab:
        try:
            function(lab)
        except BaseException:
            if with_backtraces:
                print("-- %s:\n%s" % (name, backtraces(lab)), flush=True)
            raise


class CallScenarios(unittest.TestCase):
    def test_scenarios_side_by_side(self):
        args = testing.ARGS
        binaries = call_lab.Binaries.from_arguments(args)
        started = time.monotonic()
        # Labs are opened here, on the main thread, so that netlab's clean-up
        # on signals is in place; each scenario then builds and uses its own.
        labs = {}
        try:
            for name in args.scenarios:
                labs[name] = call_lab.CallLab(
                    binaries, with_server=SCENARIOS[name][1])
        except BaseException:
            for lab in labs.values():
                lab.close()
            raise
        results = testing.side_by_side({
            name: functools.partial(run_scenario, name, labs[name], args.backtraces)
            for name in args.scenarios})
        testing.report(self, results, started)


def arguments():
    parser = argparse.ArgumentParser()
    call_lab.Binaries.add_arguments(parser)
    parser.add_argument("--backtraces", action="store_true",
                        help="on a failure, print the stacks of the hosts still running (gdb)")
    parser.add_argument("scenarios", nargs="+", choices=sorted(SCENARIOS))
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), needs_lab=True))
