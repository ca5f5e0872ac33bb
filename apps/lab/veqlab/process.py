"""A program under test whose output is read line by line.

Process runs a program in this namespace, or inside a network namespace when
one is named (netlab's Lab.spawn does that), and keeps its stdout lines, the
JSON objects among them, and its stderr lines.

    host = Process(["veq-host", "--id", "A", ...], "A")
    host.wait_for({"op": "Ready"}, timeout=20)      # a JSON line
    host.send_line("quit")
    host.wait_exit(5)
"""

import json
import os
import signal
import subprocess
import threading
import time

STOP_GRACE_S = 3.0        # SIGTERM to SIGKILL
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                   "ERROR: LeakSanitizer", "runtime error:")


class LabError(RuntimeError):
    pass


class LabTimeout(LabError):
    pass


def sanitizer_reports(stderr_text):
    """The lines of a program's stderr that a sanitizer wrote."""
    return [line for line in stderr_text.splitlines()
            if any(mark in line for mark in SANITIZER_MARKS)]


class Process:
    """A program whose stdout and stderr are read on threads of their own.

    `namespace` runs it through `ip netns exec`; without one it runs here.
    Each process runs in a session of its own, so that stop() reaches its
    children too.

    Threads: one reader thread each for stdout and stderr; every method may be
    called from any thread. `_cond` guards the line and event lists.
    """

    def __init__(self, argv, name, namespace=None, cwd=None):
        self.name = name
        self.namespace = namespace
        self._cond = threading.Condition()
        self._lines = []
        self._events = []         # parsed JSON objects, in the order of their lines
        self._stderr = []
        self._closed = False
        prefix = ["ip", "netns", "exec", namespace] if namespace else []
        self._popen = subprocess.Popen(
            prefix + list(argv), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True, cwd=cwd)
        self.pid = self._popen.pid
        self._readers = [threading.Thread(target=self._read_stdout, daemon=True),
                         threading.Thread(target=self._read_stderr, daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read_stdout(self):
        for raw in self._popen.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            try:
                event = json.loads(line)
            except ValueError:
                event = None
            with self._cond:
                self._lines.append(line)
                if isinstance(event, dict):
                    self._events.append(event)
                self._cond.notify_all()
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def _read_stderr(self):
        for raw in self._popen.stderr:
            with self._cond:
                self._stderr.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def send_line(self, text):
        """Writes one line to the program's stdin, one byte per character
        (latin-1, as veq-host reads bytes); False when it is gone."""
        try:
            self._popen.stdin.write((text + "\n").encode("latin-1"))
            self._popen.stdin.flush()
            return True
        except (BrokenPipeError, ValueError, OSError):
            return False

    def close_stdin(self):
        """Ends the program's input, as the end of a file of commands would."""
        try:
            self._popen.stdin.close()
        except OSError:
            pass

    def events(self):
        with self._cond:
            return list(self._events)

    def lines(self):
        with self._cond:
            return list(self._lines)

    def stderr_text(self):
        with self._cond:
            return "\n".join(self._stderr)

    def _wait_in(self, items, test, timeout, since):
        """The first element of `items` (a list guarded by _cond), from index
        `since` on, that passes `test`; None at the deadline or when the
        program's output ended first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            checked = since
            while True:
                for item in items[checked:]:
                    if test(item):
                        return item
                checked = max(checked, len(items))
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    return None
                self._cond.wait(left)

    def _tails(self):
        with self._cond:
            return "-- stdout tail:\n%s\n-- stderr tail:\n%s" % (
                "\n".join(self._lines[-20:]), "\n".join(self._stderr[-20:]))

    def wait_for(self, match, timeout, since=0):
        """The first JSON line, from event index `since` on, that matches.

        `match` is a dict whose items must all be present and equal, or a
        predicate on the event. Raises LabTimeout after `timeout` seconds or
        when the program's output ends first.
        """
        test = match if callable(match) else (
            lambda event: all(event.get(k) == v for k, v in match.items()))
        event = self._wait_in(self._events, test, timeout, since)
        if event is None:
            raise LabTimeout("%s: no event matching %r within %.1f s%s\n%s" % (
                self.name, match, timeout, " (output ended)" if self._closed else "",
                self._tails()))
        return event

    def wait_for_line(self, match, timeout):
        """The first stdout line that contains `match` (a text) or satisfies it."""
        test = match if callable(match) else (lambda line: match in line)
        line = self._wait_in(self._lines, test, timeout, 0)
        if line is None:
            raise LabTimeout("%s: no line matching %r within %.1f s\n%s" % (
                self.name, match, timeout, self._tails()))
        return line

    def wait_exit(self, timeout):
        """The exit code; raises LabTimeout when the program still runs."""
        try:
            code = self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise LabTimeout("%s still running after %.1f s" % (self.name, timeout)) from None
        for reader in self._readers:
            reader.join(timeout)
        return code

    @property
    def returncode(self):
        return self._popen.poll()

    def stop(self):
        """SIGTERM to the program's process group, SIGKILL after a grace time."""
        if self._popen.poll() is None:
            for sig in (signal.SIGTERM, signal.SIGKILL):
                try:
                    os.killpg(self.pid, sig)
                except ProcessLookupError:
                    break
                try:
                    self._popen.wait(STOP_GRACE_S)
                    break
                except subprocess.TimeoutExpired:
                    continue
        if self._popen.poll() is not None:
            for reader in self._readers:
                reader.join(STOP_GRACE_S)
        for stream in (self._popen.stdin, self._popen.stdout, self._popen.stderr):
            try:
                stream.close()
            except OSError:
                pass
        return self._popen.poll()
