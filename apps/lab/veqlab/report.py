"""The closing report of a lab test: one PASS or FAIL line per check, the lab's
time, and the 'N passed, N failed' line that test runners read.

    from veqlab import report
    sys.exit(report.report(results, started))   # results: {name: None or error}
"""

import time

SKIP = 77                 # the exit code CTest counts as skipped (SKIP_RETURN_CODE)


def report(results, started):
    """Prints the report; returns the exit code (1 when a check failed)."""
    failed = 0
    for name, error in results.items():
        print("%s %s" % ("PASS" if error is None else "FAIL", name))
        if error is not None:
            failed += 1
            print("  " + error.replace("\n", "\n  "))
    print("lab time %.1f s" % (time.monotonic() - started))
    print("%d passed, %d failed" % (len(results) - failed, failed))
    return 1 if failed else 0
