"""How every Python test runs: unittest cases behind the script's own command line.

    class P2PLabTest(unittest.TestCase):
        def test_cases(self):
            server = testing.ARGS.server
            results = testing.side_by_side({"one LAN": run_lan, "two NATs": run_nats})
            testing.report(self, results, started)

    if __name__ == "__main__":
        parser = argparse.ArgumentParser()
        parser.add_argument("--server", required=True)
        sys.exit(testing.main(parser, needs_lab=True, paths=("server",)))

main() parses the options the parser knows into ARGS and hands the rest to
unittest (test names, -v, -k). It exits 77, which CTest counts as skipped,
when the lab cannot be built here (needs_lab) or when every test skipped
itself (unittest.SkipTest, e.g. for a program that is not installed).

Lab tests that build one lab per case run the cases side by side
(side_by_side) and close with report(): one PASS or FAIL line per check, the
time, the "N passed, N failed" line, and one failed subtest per failed check.
"""

import os
import sys
import threading
import time
import traceback
import unittest

from veqlab import netlab

SKIP = 77                 # the exit code CTest counts as skipped (SKIP_RETURN_CODE)

ARGS = None               # the parsed command line of the running test


def check(condition, message):
    """Fails the running check with `message` unless `condition` holds."""
    if not condition:
        raise AssertionError(message)


def main(parser, needs_lab=False, paths=()):
    """Runs the unittest cases of the script being run; its exit code.

    `paths` names the options that are made absolute, since the programs
    under test run in folders of their own.
    """
    global ARGS
    ARGS, rest = parser.parse_known_args()
    for name in paths:
        value = getattr(ARGS, name)
        if value:
            setattr(ARGS, name, os.path.abspath(value))
    if needs_lab:
        ok, why = netlab.available()
        if not ok:
            print("skipped: the namespace lab cannot be built here: " + why)
            return SKIP
        netlab.cleanup_stale()
    program = unittest.main(module="__main__", argv=[sys.argv[0]] + rest, exit=False,
                            verbosity=2)
    result = program.result
    if not result.wasSuccessful():
        return 1
    # A skip raised in setUpClass is not counted as a test run.
    skipped_tests = sum(isinstance(test, unittest.TestCase) for test, _ in result.skipped)
    if result.skipped and result.testsRun == skipped_tests:
        return SKIP
    return 0


def side_by_side(cases):
    """Runs each of `cases` ({name: function}) on a thread of its own.

    Returns {name: None, or the failure with its traceback}, in the order of
    `cases`; every failure is kept, whatever its kind.
    """
    results = {}
    lock = threading.Lock()

    def run(name, function):
        started = time.monotonic()
        try:
            function()
            error = None
        except BaseException as failure:  # noqa: B902 -- each case reports its own failure
            error = "%s\n%s" % (failure, traceback.format_exc())
        print("%s %s (%.1f s)" % ("ok" if error is None else "FAILED", name,
                                  time.monotonic() - started), flush=True)
        with lock:
            results[name] = error

    threads = [threading.Thread(target=run, args=item) for item in cases.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return {name: results.get(name, "did not run") for name in cases}


def report(test, results, started):
    """Prints the closing report of `results` ({check: None or error}) and
    fails one subtest of `test` for each failed check."""
    failed = [name for name, error in results.items() if error is not None]
    for name, error in results.items():
        print("%s %s" % ("PASS" if error is None else "FAIL", name))
        if error is not None:
            print("  " + error.replace("\n", "\n  "))
    print("lab time %.1f s" % (time.monotonic() - started))
    print("%d passed, %d failed" % (len(results) - len(failed), len(failed)), flush=True)
    for name in failed:
        with test.subTest(name):
            test.fail(results[name])
