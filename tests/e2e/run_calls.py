"""Runs call scenarios (call_scenarios.py) side by side, each in a lab of its own.

    python3 run_calls.py --host ... --relay ... --library ... --components ... \
        --server ... two_party conference

Exits 0 when every scenario passed, 1 otherwise, 77 when the lab cannot be
built here (not root, no namespaces or nftables).
"""

import argparse
import subprocess
import sys
import threading
import time
import traceback

import call_scenarios
from veqlab import call_lab, netlab, report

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


def run_one(name, lab, results, with_backtraces):
    function, _ = call_scenarios.SCENARIOS[name]
    started = time.monotonic()
    try:
        with lab:
            try:
                function(lab)
            except BaseException:
                details = traceback.format_exc()
                if with_backtraces:
                    details += backtraces(lab)
                results[name] = (False, time.monotonic() - started, details)
                return
        results[name] = (True, time.monotonic() - started, "")
    except BaseException:  # the report names every failure, whatever its kind
        results[name] = (False, time.monotonic() - started, traceback.format_exc())


def main():
    parser = argparse.ArgumentParser()
    call_lab.Binaries.add_arguments(parser)
    parser.add_argument("--backtraces", action="store_true",
                        help="on a failure, print the stacks of the hosts still running (gdb)")
    parser.add_argument("scenarios", nargs="+", choices=sorted(call_scenarios.SCENARIOS))
    args = parser.parse_args()
    ok, why = netlab.available()
    if not ok:
        print("skipped: %s" % why)
        return report.SKIP
    binaries = call_lab.Binaries.from_arguments(args)

    # Labs are opened here, on the main thread, so that netlab's clean-up on
    # signals is in place; each scenario then builds and uses its own.
    results = {}
    labs = {}
    try:
        for name in args.scenarios:
            labs[name] = call_lab.CallLab(binaries, with_server=call_scenarios.SCENARIOS[name][1])
    except BaseException:
        for lab in labs.values():
            lab.close()
        raise
    threads = [threading.Thread(target=run_one,
                                args=(name, labs[name], results, args.backtraces))
               for name in args.scenarios]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    passed = failed = 0
    for name in args.scenarios:
        success, seconds, details = results.get(name, (False, 0.0, "did not run"))
        print("%s: %s (%.1f s)" % (name, "passed" if success else "FAILED", seconds))
        if not success:
            print(details)
        passed += success
        failed += not success
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
