"""A namespace lab for calls between veq-host processes.

A CallLab is a netlab.Lab with a chat relay and (unless told otherwise) the
rendezvous server on its public side; `phone()` starts a veq-host with the
test components module in a host namespace. Every process and namespace is
removed by close(), also when a check failed.

    with CallLab(binaries) as call_lab:
        lab = call_lab.lab
        a = call_lab.phone(lab.add_host(lab.add_nat("port-restricted")), "A")
        ...
        a.command("call B")
        a.wait({"op": "OnCallConnected", "peerId": "B"})
"""

import os
import shutil
import tempfile
import time

from veqlab import netlab
from veqlab.process import sanitizer_reports
from veqlab.turn import TurnServer
from veqlab.testing import check

WAIT_S = 20.0              # an ordinary step, generous for sanitizer builds
CONNECT_S = 30.0           # from an answer to the open path
AUDIO_POLL_S = 0.25        # between two looks at the render counters
EXIT_S = 20.0              # for a host to leave after "quit"
SERVER_START_S = 10.0
FRAMES_FOR_AUDIO = 50      # frames of a source that show its audio arrives (0.5 s)


def text_bytes(value):
    """The bytes of a text printed by veq-host (every byte is one \\u00XX)."""
    return value.encode("latin-1")


def wait_line(process, text, timeout):
    """Waits for a plain-text output line of `process` that contains `text`."""
    deadline = time.monotonic() + timeout
    while not any(text in line for line in process.lines()):
        if time.monotonic() > deadline or process.returncode is not None:
            raise AssertionError("%s printed no line with %r:\n%s\n%s" % (
                process.name, text, "\n".join(process.lines()[-10:]), process.stderr_text()))
        time.sleep(0.05)


def cut_link(node):
    """Drops every packet on the uplink of a NAT or host, both ways."""
    node.nft("\n".join([
        "table ip veqcut {",
        "  chain prerouting {",
        "    type filter hook prerouting priority -300; policy accept;",
        '    iifname "%s" drop' % node.uplink,
        "  }",
        "  chain postrouting {",
        "    type filter hook postrouting priority 300; policy accept;",
        '    oifname "%s" drop' % node.uplink,
        "  }",
        "}"]) + "\n")


def restore_link(node):
    """Undoes cut_link; nothing when the link was not cut."""
    node.run(["nft", "delete", "table", "ip", "veqcut"], check=False)


class Binaries:
    """Paths of the programs and modules a call needs."""

    def __init__(self, host, relay, library, components, server):
        # Absolute: the programs run in folders of their own.
        self.host = os.path.abspath(host)
        self.relay = os.path.abspath(relay)
        self.library = os.path.abspath(library)
        self.components = os.path.abspath(components)
        self.server = os.path.abspath(server)

    @staticmethod
    def add_arguments(parser):
        parser.add_argument("--host", required=True, help="veq-host")
        parser.add_argument("--relay", required=True, help="veq-chat-relay")
        parser.add_argument("--library", required=True, help="the lab build of libVEQPhone.so")
        parser.add_argument("--components", required=True, help="the test components module")
        parser.add_argument("--server", required=True, help="veq-rendezvous")

    @staticmethod
    def from_arguments(args):
        return Binaries(args.host, args.relay, args.library, args.components, args.server)


class Phone:
    """One veq-host process: commands in, JSON events out."""

    def __init__(self, process, identity, channel):
        self.process = process
        self.identity = identity
        self.channel = channel

    def command(self, line):
        if not self.process.send_line(line):
            raise AssertionError("%s no longer takes commands" % self.identity)

    def mark(self):
        """An index to wait from: only later events count."""
        return len(self.process.events())

    def wait(self, match, timeout=WAIT_S, since=0):
        return self.process.wait_for(match, timeout, since)

    def run(self, line, op, timeout=WAIT_S):
        """Runs a command and returns its result line."""
        since = self.mark()
        self.command(line)
        return self.wait(lambda e: e.get("op") == op and e.get("kind") in ("result", "error"),
                         timeout, since)

    def events(self, op=None):
        return [e for e in self.process.events() if op is None or e.get("op") == op]

    def report(self):
        result = self.run("stats", "stats")
        if result["kind"] != "result" or not isinstance(result.get("report"), dict):
            raise AssertionError("%s: no components report: %r" % (self.identity, result))
        return result["report"]

    def frames_from(self, source, report=None):
        report = report or self.report()
        return report.get("sources", {}).get(source, {}).get("frames", 0)

    def wait_frames(self, source, at_least, timeout=WAIT_S):
        """Waits until `at_least` frames of `source` were rendered here; the report."""
        deadline = time.monotonic() + timeout
        while True:
            report = self.report()
            if self.frames_from(source, report) >= at_least:
                stats = report["sources"][source]
                if stats.get("damaged", 0):
                    raise AssertionError("%s got damaged frames from %s: %r"
                                         % (self.identity, source, stats))
                return report
            if time.monotonic() > deadline:
                raise AssertionError("%s rendered %d frames of %s, not %d, within %.0f s: %r"
                                     % (self.identity, self.frames_from(source, report), source,
                                        at_least, timeout, report))
            time.sleep(AUDIO_POLL_S)

    def in_call(self):
        return self.run("state", "state")["inCall"]

    def quit(self, send=True):
        """Asks the host to leave and checks that it left cleanly."""
        if send:
            self.process.send_line("quit")
        code = self.process.wait_exit(EXIT_S)
        reports = sanitizer_reports(self.process.stderr_text())
        if code != 0 or reports:
            raise AssertionError("%s left with code %s; sanitizer lines: %s\n-- stderr tail:\n%s"
                                 % (self.identity, code, reports[:5],
                                    self.process.stderr_text()[-4000:]))


def notified(phone, op, **items):
    """The first notification `op` with `items`, waited for."""
    return lambda timeout=WAIT_S, since=0: phone.wait(
        dict(kind="notify", op=op, **items), timeout, since)


def place_call(caller, callee, answer=None):
    """caller calls callee; callee is told, and answers unless it auto-answers."""
    check(caller.run("call " + callee.identity, "Call")["result"], "Call returned false")
    incoming = callee.wait({"op": "OnIncomingCall", "callerId": caller.identity})
    check(incoming["calleeId"] == callee.identity and incoming["hostChannel"] == callee.channel,
          "OnIncomingCall arguments %r" % incoming)
    if answer is not None:
        result = callee.run("answer %s %d" % (caller.identity, answer), "Answer")
        check(result["result"], "Answer %d returned false" % answer)
    return incoming


def wait_connected(one, other, timeout=CONNECT_S):
    """Both phones are told OnCallConnected with each other."""
    for phone, peer in ((one, other), (other, one)):
        event = notified(phone, "OnCallConnected", peerId=peer.identity)(timeout)
        check(event["hostChannel"] == phone.channel, "OnCallConnected arguments %r" % event)


class CallLab(netlab.Closing):
    """with_server: True, False (no rendezvous server), or "turn": the server
    grants the credentials of a TURN server (self.turn) beside it."""

    def __init__(self, binaries, with_server=True):
        self.binaries = binaries
        self.lab = netlab.Lab()
        self.phones = []
        self.turn = None
        self.folder = tempfile.mkdtemp(prefix="veq-e2e-")
        # Reachable from every namespace: a path in the file system.
        self.socket = os.path.join(self.folder, "relay.sock")
        try:
            self.relay = self.lab.spawn(self.lab.public, [binaries.relay, self.socket],
                                        name="relay")
            self.relay.wait_for({"op": "Listening"}, WAIT_S)
            self.server = None
            if with_server:
                argv = [binaries.server, "--bind", netlab.SERVER_ADDRESS]
                if with_server == "turn":
                    self.turn = TurnServer(self.lab)
                    argv += ["--turn", self.turn.endpoint, "--turn-secret-file",
                             self.turn.secret_file]
                self.server = self.lab.spawn(self.lab.public, argv, name="rendezvous")
                wait_line(self.server, "listening on", SERVER_START_S)
        except BaseException:
            self.close()
            raise

    def phone(self, node, identity, auto_answer=None, channel=None, library=None):
        """A veq-host; `library` another phone library than the binaries'."""
        channel = channel or "chat-with-" + identity
        argv = [self.binaries.host, "--id", identity, "--channel", channel,
                "--components", self.binaries.components,
                "--components-options", "source=" + identity,
                "--relay", self.socket, "--library",
                os.path.abspath(library) if library else self.binaries.library]
        if auto_answer:
            argv += ["--auto-answer", str(auto_answer)]
        # The library writes its log files into the working folder.
        folder = os.path.join(self.folder, identity)
        os.makedirs(folder, exist_ok=True)
        process = self.lab.spawn(node, argv, name=identity, cwd=folder)
        phone = Phone(process, identity, channel)
        self.phones.append(phone)
        phone.wait({"op": "Ready", "phone": True, "relay": True})
        started = phone.wait({"op": "Start"})
        if not started["result"]:
            raise AssertionError("%s: Start failed" % identity)
        return phone

    def quit_all(self):
        """Ends every phone with "quit" and checks each left cleanly."""
        for phone in self.phones:
            phone.process.send_line("quit")
        for phone in self.phones:
            phone.quit(send=False)

    def close(self):
        self.lab.close()
        if self.turn is not None:
            self.turn.close()
        shutil.rmtree(self.folder, ignore_errors=True)
