"""Helpers shared by the end-to-end tests of veq-host.

LocalProcess runs a program in the current namespace and reads its JSON lines,
with the same methods as netlab.Process (send_line, wait_for, events, lines,
stderr_text, wait_exit, stop); the namespace tests use netlab's own Process.
"""

import json
import os
import signal
import subprocess
import threading
import time

SKIP = 77                 # CTest's SKIP_RETURN_CODE
STOP_GRACE_S = 3.0        # SIGTERM to SIGKILL
SANITIZER_MARKS = ("ERROR: AddressSanitizer", "WARNING: ThreadSanitizer",
                   "ERROR: LeakSanitizer", "runtime error:")


class Timeout(RuntimeError):
    pass


def text_bytes(value):
    """The bytes of a text printed by veq-host (every byte is one \\u00XX)."""
    return value.encode("latin-1")


def sanitizer_reports(stderr_text):
    return [line for line in stderr_text.splitlines()
            if any(mark in line for mark in SANITIZER_MARKS)]


class LocalProcess:
    """A program whose stdout is read line by line on a thread of its own.

    Threads: the reader threads append under `_cond`; every method may be
    called from any thread.
    """

    def __init__(self, argv, name):
        self.name = name
        self._cond = threading.Condition()
        self._lines = []
        self._events = []
        self._stderr = []
        self._closed = False
        self._popen = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, start_new_session=True)
        self.pid = self._popen.pid
        self._readers = [threading.Thread(target=self._read, args=(self._popen.stdout, True),
                                          daemon=True),
                         threading.Thread(target=self._read, args=(self._popen.stderr, False),
                                          daemon=True)]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, is_stdout):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self._cond:
                if not is_stdout:
                    self._stderr.append(line)
                    continue
                self._lines.append(line)
                try:
                    event = json.loads(line)
                except ValueError:
                    event = None
                if isinstance(event, dict):
                    self._events.append(event)
                self._cond.notify_all()
        if is_stdout:
            with self._cond:
                self._closed = True
                self._cond.notify_all()

    def send_line(self, text):
        try:
            self._popen.stdin.write((text + "\n").encode("latin-1"))
            self._popen.stdin.flush()
            return True
        except (BrokenPipeError, ValueError, OSError):
            return False

    def close_stdin(self):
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

    def wait_for(self, match, timeout, since=0):
        test = match if callable(match) else (
            lambda event: all(event.get(k) == v for k, v in match.items()))
        deadline = time.monotonic() + timeout
        with self._cond:
            checked = since
            while True:
                for event in self._events[checked:]:
                    if test(event):
                        return event
                checked = max(checked, len(self._events))
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    break
                self._cond.wait(left)
        raise Timeout("%s: no event matching %r within %.1f s\n-- stdout tail:\n%s\n"
                      "-- stderr tail:\n%s" % (self.name, match, timeout,
                                               "\n".join(self.lines()[-20:]),
                                               "\n".join(self._stderr[-20:])))

    def wait_exit(self, timeout):
        try:
            code = self._popen.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Timeout("%s still running after %.1f s" % (self.name, timeout)) from None
        for reader in self._readers:
            reader.join(timeout)
        return code

    def stop(self):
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
        for stream in (self._popen.stdin, self._popen.stdout, self._popen.stderr):
            try:
                stream.close()
            except OSError:
                pass
        return self._popen.poll()
