"""Every program's command line: --help, --version and a bad flag or argument.

    PYTHONPATH=apps/lab python3 tests/programs/program_flags_test.py --version 0.8.0 NAME=PATH \
        [NAME=PATH ...]

--help and --version print on standard output only and exit 0; a bad flag or
argument exits 2 with "NAME: reason" on standard error and nothing on standard
output (a program that started its work would print there or hang).
"""

import argparse
import subprocess
import sys
import unittest

from veqlab import testing

TIMEOUT_S = 30

# Bad command lines beyond an unknown flag, per program.
BAD_ARGUMENTS = {
    "veq-host": [[], ["--id"], ["--id", "a", "--server-port", "70000"],
                 ["--id", "a", "--auto-answer", "2"]],
    "veq-chat-relay": [[], ["a.sock", "b.sock"]],
    "veq-p2p-driver": [["--inviter"], ["--inviter", "--invitee", "--peer-user", "b"],
                       ["--invitee", "--peer-user", "b"]],
    "veq-audio-compare": [[], ["--reference", "a.wav"],
                          ["--reference", "a.wav", "--degraded", "b.wav", "--offset-ms", "x"]],
    "veq-p2p-bench": [["0"], ["ten"], ["1", "0"], ["1", "2", "0"], ["1", "2", "3", "4"]],
    "veq-rendezvous": [["--port", "x"], ["--bind"], ["--threads", "2"], ["--threads", "0"]],
    "veq-trace": [["--port", "70000"], ["--port"], ["extra"]],
    "veq-audio-bench": [["extra"]],
}


def run(path, arguments):
    return subprocess.run([path] + arguments, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=TIMEOUT_S)


def check_program(name, path, version):
    failures = []

    def expect(arguments, code, stdout_check, stderr_check, what):
        result = run(path, arguments)
        out = result.stdout.decode(errors="replace")
        err = result.stderr.decode(errors="replace")
        if result.returncode != code or not stdout_check(out) or not stderr_check(err):
            failures.append("%s %s (%s): exit %d\n  stdout: %r\n  stderr: %r"
                            % (name, " ".join(arguments), what, result.returncode, out[:300],
                               err[:300]))

    expect(["--help"], 0, lambda out: out.startswith("usage: " + name), lambda err: err == "",
           "help")
    expect(["--version"], 0, lambda out: out == "%s %s\n" % (name, version),
           lambda err: err == "", "version")
    for bad in [["--no-such-flag"]] + BAD_ARGUMENTS.get(name, []):
        expect(bad, 2, lambda out: out == "",
               lambda err: err.startswith(name + ": "), "bad")
    return failures


class ProgramFlagsTest(unittest.TestCase):
    def test_every_program(self):
        args = testing.ARGS
        for entry in args.programs:
            name, path = entry.split("=", 1)
            with self.subTest(name):
                failures = check_program(name, path, args.version)
                self.assertFalse(failures, "\n".join(failures))


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("programs", nargs="+", help="NAME=PATH")
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments()))
