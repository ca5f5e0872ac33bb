"""A call between veq-host.exe under wine and the Linux veq-host, each behind a
port-restricted NAT of the namespace lab: set-up, audio both ways and hang-up,
once with each side calling and each side hanging up.

The Windows host reaches the chat relay over TCP: a byte-for-byte bridge (this
script with --bridge) listens on the public side and hands each connection to
the relay's Unix socket, so both hosts meet the same relay and framing. The
wine server owns the Windows program's sockets in the namespace where it was
started, so the Windows phone's namespace gets its own copy of a ready wine
prefix and its own persistent server.

    PYTHONPATH=apps/lab python3 tests/windows/windows_call_lab_test.py --exe veq-host.exe \
        --dll LAB_DLL --components-dll DLL --linux-build BUILD --wineprefix READY_PREFIX

Exit status 77 (skipped) when the lab, wine or the Linux build is not there.
Prints the set-up time (call to OnCallConnected at the caller) of each call.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import threading
import unittest

from veqlab import call_lab, netlab, testing
from veqlab.call_lab import place_call, wait_connected
from veqlab.testing import check

BRIDGE_PORT = 7070
WINE_START_S = 60


def bridge(port, socket_path):
    """Forwards every TCP connection on SERVER_ADDRESS:port to the Unix socket."""
    listener = socket.create_server((netlab.SERVER_ADDRESS, port))
    print('{"kind":"bridge","op":"Listening"}', flush=True)

    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    while True:
        client, _ = listener.accept()
        relay = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        relay.connect(socket_path)
        for source, sink in ((client, relay), (relay, client)):
            threading.Thread(target=pump, args=(source, sink), daemon=True).start()


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WindowsPhones:
    """Starts veq-host.exe in lab namespaces, each with its own wine server."""

    def __init__(self, lab_run, args):
        self.lab_run = lab_run
        self.args = args
        self.prefixes = []

    def phone(self, node, identity):
        prefix = os.path.join(self.lab_run.folder, "wine-" + identity)
        subprocess.run(["cp", "-a", self.args.wineprefix, prefix], check=True)
        self.prefixes.append((node, prefix))
        env = ["env", "WINEPREFIX=" + prefix, "WINEDEBUG=-all"]
        # The server, and the services that its first program starts, stay
        # on: none of them may hold a pipe of ours.
        for command in (["wineserver", "-p"], ["wine", "cmd.exe", "/c", "exit"]):
            subprocess.run(["ip", "netns", "exec", node.name] + env + command,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=WINE_START_S, check=False)
        channel = "chat-with-" + identity
        argv = env + ["wine", os.path.abspath(self.args.exe), "--id", identity, "--channel", channel,
                      "--components", windows_path(self.args.components_dll),
                      "--components-options", "source=" + identity,
                      "--relay", "%s:%d" % (netlab.SERVER_ADDRESS, BRIDGE_PORT),
                      "--library", windows_path(self.args.dll), "--auto-answer", "1"]
        folder = os.path.join(self.lab_run.folder, identity)
        os.makedirs(folder, exist_ok=True)
        process = self.lab_run.lab.spawn(node, argv, name=identity, cwd=folder)
        phone = call_lab.Phone(process, identity, channel)
        self.lab_run.phones.append(phone)
        phone.wait({"op": "Ready", "phone": True, "relay": True}, WINE_START_S)
        check(phone.wait({"op": "Start"})["result"], identity + ": Start failed")
        return phone

    def close(self):
        for node, prefix in self.prefixes:
            subprocess.run(["ip", "netns", "exec", node.name, "env", "WINEPREFIX=" + prefix,
                            "wineserver", "-k"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=WINE_START_S, check=False)


def call_and_hang_up(caller, callee, hanger):
    """One call: set-up, audio both ways, hang-up by `hanger`; the set-up in ms."""
    since = caller.mark()
    marks = {caller.identity: since, callee.identity: callee.mark()}
    place_call(caller, callee)
    wait_connected(caller, callee)
    called = caller.wait({"kind": "result", "op": "Call"}, since=since)
    connected = caller.wait({"op": "OnCallConnected", "peerId": callee.identity}, since=since)
    # Both are ours: each side's audio is sealed (event 6), never reported clear.
    for phone, peer in ((caller, callee), (callee, caller)):
        mark = marks[phone.identity]
        phone.wait({"op": "OnPhoneEvent", "peerId": peer.identity, "code": 6}, since=mark)
        check(not [e for e in phone.process.events()[mark:]
                   if e.get("op") == "OnPhoneEvent" and e.get("code") == 7],
              phone.identity + ": the call was not sealed")
    for listener, talker in ((caller, callee), (callee, caller)):
        before = listener.frames_from(talker.identity)
        listener.wait_frames(talker.identity, before + call_lab.FRAMES_FOR_AUDIO)
    other = callee if hanger is caller else caller
    since_other = other.mark()
    check(hanger.run("hangup", "HangUp")["result"], hanger.identity + ": HangUp returned false")
    ended = other.wait({"op": "OnCallEnded", "peerId": hanger.identity}, since=since_other)
    check(ended["reason"] == 5, "OnCallEnded arguments %r" % ended)
    check(not caller.in_call() and not callee.in_call(), "a side is not idle after the hang-up")
    return connected["time_ms"] - called["time_ms"]


class WindowsLinuxCallTest(unittest.TestCase):
    def test_calls_both_ways(self):
        args = testing.ARGS
        build = args.linux_build
        linux = [os.path.join(build, p) for p in (
            "apps/host/veq-host", "apps/host/veq-chat-relay", "lab/libVEQPhone.so",
            "apps/test_components/libveq_test_components.so", "apps/rendezvous/veq-rendezvous")]
        if not build or not all(os.path.exists(p) for p in linux):
            self.skipTest("no Linux build with veq-host, the relay, the server and the lab "
                          "library")
        if shutil.which("wine") is None or not os.path.isfile(
                os.path.join(args.wineprefix or "/", "system.reg")):
            self.skipTest("no wine or no ready wine prefix")

        binaries = call_lab.Binaries(linux[0], linux[1], linux[2], linux[3], linux[4])
        self.calls(args, binaries, "port-restricted", True)
        # Two symmetric NATs: no direct path; the call goes through coturn.
        if shutil.which("turnserver") is not None:
            self.calls(args, binaries, "symmetric", "turn")

    def calls(self, args, binaries, nat_kind, with_server):
        with call_lab.CallLab(binaries, with_server=with_server) as lab_run:
            windows = WindowsPhones(lab_run, args)
            try:
                lab = lab_run.lab
                relay_bridge = lab.spawn(lab.public, [sys.executable, os.path.abspath(__file__),
                                                      "--bridge", str(BRIDGE_PORT),
                                                      lab_run.socket], name="bridge")
                relay_bridge.wait_for({"op": "Listening"}, call_lab.WAIT_S)
                w = windows.phone(lab.add_host(lab.add_nat(nat_kind)), "W")
                linux_phone = lab_run.phone(lab.add_host(lab.add_nat(nat_kind)), "L",
                                            auto_answer=1)
                w_calls = call_and_hang_up(w, linux_phone, hanger=linux_phone)
                l_calls = call_and_hang_up(linux_phone, w, hanger=w)
                print("%s NATs, set-up (call to OnCallConnected at the caller): Windows calls "
                      "%.1f ms, Linux calls %.1f ms" % (nat_kind, w_calls, l_calls), flush=True)
                if lab_run.turn is not None:
                    counts = lab_run.turn.relayed()
                    check(counts["to_relay"]["packets"] > 0 and
                          counts["from_relay"]["packets"] > 0,
                          "the symmetric pair's calls were not relayed: %r" % counts)
                lab_run.quit_all()
            finally:
                windows.close()


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe")
    parser.add_argument("--dll")
    parser.add_argument("--components-dll")
    parser.add_argument("--linux-build", default="")
    parser.add_argument("--wineprefix", default=os.environ.get("WINEPREFIX", ""))
    return parser


if __name__ == "__main__":
    if sys.argv[1:2] == ["--bridge"]:
        # The relay bridge, started by the test inside the lab: --bridge PORT SOCKET.
        bridge(int(sys.argv[2]), sys.argv[3])
        sys.exit(0)
    sys.exit(testing.main(arguments(), needs_lab=True))
