"""Runs a command and fails the test with its output when it fails."""

import subprocess


def run(argv, **kwargs):
    """The command's standard output; AssertionError when it exits non-zero."""
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (" ".join(argv), result.returncode,
                                                          result.stdout[-4000:],
                                                          result.stderr[-4000:]))
    return result.stdout
