"""veq-host and the chat relay as programs, driven through their documented
interface, with a stand-in phone library: two hosts call each other through
the relay, and every line either prints is checked to be one JSON object.

    PYTHONPATH=apps/lab python3 tests/programs/host/host_program_test.py --host veq-host \
        --relay veq-chat-relay --stub libstub.so
"""

import argparse
import json
import os
import sys
import tempfile
import unittest

from veqlab import testing
from veqlab.call_lab import text_bytes
from veqlab.process import Process, sanitizer_reports
from veqlab.testing import check

WAIT_S = 20.0             # generous: sanitizer builds on a busy machine
TICK_EVENT = 990          # the stand-in's first tick, run on the host thread


def start_host(args, socket_path, identity, *extra):
    argv = [args.host, "--id", identity, "--channel", "room-" + identity, "--relay", socket_path,
            "--library", args.stub] + list(extra)
    host = Process(argv, identity)
    host.wait_for({"op": "Ready", "phone": True, "relay": True}, WAIT_S)
    host.wait_for({"op": "OnPhoneEvent", "code": TICK_EVENT}, WAIT_S)
    return host


def call_answer_hang_up(a, b):
    a.send_line("call B")
    check(a.wait_for({"op": "Call"}, WAIT_S)["result"] is True, "Call failed")
    incoming = b.wait_for({"op": "OnIncomingCall"}, WAIT_S)
    check(incoming["callerId"] == "A" and incoming["calleeId"] == "B"
          and incoming["hostChannel"] == "room-B", "incoming call %r" % incoming)
    message = b.wait_for({"op": "OnMessage", "fromId": "A"}, WAIT_S)
    check(text_bytes(message["text"]) == b"stub\ninvite\nA\n",
          "the relay changed the text: %r" % message["text"])
    check(message["tag"] == incoming["tag"], "the tag did not reach OnIncomingCall")
    answer = b.wait_for({"op": "Answer"}, WAIT_S)
    check(answer["automatic"] is True and answer["result"] is True and answer["peerId"] == "A",
          "auto-answer %r" % answer)
    check(a.wait_for({"op": "OnCallAnswered"}, WAIT_S)["answer"] == 1, "answer not 1")
    a.wait_for({"op": "OnCallConnected", "peerId": "B", "hostChannel": "room-A"}, WAIT_S)
    b.wait_for({"op": "OnCallConnected", "peerId": "A"}, WAIT_S)

    a.send_line("hangup")
    a.wait_for({"op": "HangUp", "result": True}, WAIT_S)
    b.wait_for({"op": "OnCallEnded", "peerId": "A", "reason": 5}, WAIT_S)


def other_commands(a, relay):
    mark = len(a.events())
    a.send_line("receive B not a phone message")
    check(a.wait_for({"op": "OnMessage"}, WAIT_S, since=mark)["result"] is False,
          "a plain text was taken as a phone message")
    a.send_line("event-name 1")
    check(a.wait_for({"op": "GetEventName"}, WAIT_S)["name"] == "STUB_EVENT", "event name")
    a.send_line("dial B")
    a.wait_for({"kind": "error", "op": "command", "line": "dial B"}, WAIT_S)
    a.send_line("chat nobody multi\\nline")
    check(a.wait_for({"op": "chat"}, WAIT_S)["result"] is True, "chat not sent")
    dropped = relay.wait_for({"op": "Dropped", "toId": "nobody"}, WAIT_S)
    check(dropped["length"] == len("multi\nline"), "dropped %r" % dropped)
    a.send_line("state")
    state = a.wait_for({"op": "state"}, WAIT_S)
    check(state["phone"] and state["ready"] and not state["inCall"], "state %r" % state)


def require_sealed(args, socket_path, b):
    """A host started with --require-sealed hangs up a call whose audio the
    library reports not sealed (the stand-in reports every call so)."""
    c = start_host(args, socket_path, "C", "--require-sealed")
    c.send_line("call B")
    c.wait_for({"op": "OnPhoneEvent", "peerId": "B", "code": 7}, WAIT_S)
    hung_up = c.wait_for({"op": "HangUp"}, WAIT_S)
    check(hung_up["result"] is True and hung_up["reason"] == "audio not sealed",
          "hang-up %r" % hung_up)
    b.wait_for({"op": "OnCallEnded", "peerId": "C", "reason": 5}, WAIT_S)
    return c


def check_clean_exit(host):
    code = host.wait_exit(WAIT_S)
    check(code == 0, "%s exited with %d\n%s" % (host.name, code, host.stderr_text()[-3000:]))
    reports = sanitizer_reports(host.stderr_text())
    check(not reports, "%s: sanitizer reports: %s" % (host.name, reports[:3]))
    for line in host.lines():
        check(isinstance(json.loads(line), dict), "%s printed a line that is not an object: %r"
              % (host.name, line))
    check(host.events()[-1]["op"] == "Exit", "%s did not print Exit last" % host.name)


class HostProgramTest(unittest.TestCase):
    def test_two_hosts_call_through_the_relay(self):
        args = testing.ARGS
        processes = []
        with tempfile.TemporaryDirectory(prefix="veq-host-test-") as folder:
            socket_path = os.path.join(folder, "relay.sock")
            try:
                relay = Process([args.relay, socket_path], "relay")
                processes.append(relay)
                relay.wait_for({"op": "Listening"}, WAIT_S)
                a = start_host(args, socket_path, "A")
                processes.append(a)
                b = start_host(args, socket_path, "B", "--auto-answer", "1")
                processes.append(b)

                call_answer_hang_up(a, b)
                other_commands(a, relay)
                c = require_sealed(args, socket_path, b)
                processes.append(c)

                a.send_line("quit")
                a.wait_for({"op": "Destroy", "result": True}, WAIT_S)
                c.send_line("quit")
                b.close_stdin()  # the end of the commands ends the host too
                for host in (a, b, c):
                    check_clean_exit(host)
            finally:
                for process in processes:
                    process.stop()


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--stub", required=True)
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments()))
