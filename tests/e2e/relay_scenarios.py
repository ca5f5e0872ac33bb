"""Calls through a TURN relay (coturn on the lab's public side), one function
per scenario, each in a CallLab of its own whose rendezvous server grants the
relay's credentials (with_server "turn").

The relay's nftables counters (veqlab.turn) tell a relayed call (datagrams to
and from the relay ports) from a direct one (none).
"""

import os
import signal
import time

from veqlab.call_lab import (CONNECT_S, FRAMES_FOR_AUDIO, WAIT_S, check, notified, place_call,
                             wait_connected)
from veqlab.wire_endpoints import TraceListener

PUNCH_FAIL_S = 12 + 8
FAILURE_EVENTS = (1, 116)   # no path; the partner's audio stopped
QUIET_S = 3.0


def _figure(name, value):
    print("figure: %s %s" % (name, value), flush=True)


def _answered_call(caller, callee):
    """caller calls callee, callee accepts: seconds from the answer to both
    sides' OnCallConnected."""
    since_a, since_b = caller.mark(), callee.mark()
    check(caller.run("call " + callee.identity, "Call")["result"], "Call returned false")
    callee.wait({"op": "OnIncomingCall", "callerId": caller.identity}, WAIT_S, since_b)
    answered = time.monotonic()
    check(callee.run("answer %s 1" % caller.identity, "Answer")["result"],
          "Answer returned false")
    for phone, peer, since in ((caller, callee, since_a), (callee, caller, since_b)):
        phone.wait({"op": "OnCallConnected", "peerId": peer.identity}, CONNECT_S, since)
    return time.monotonic() - answered


def _audio_both_ways(one, other):
    for phone, peer in ((one, other), (other, one)):
        phone.wait_frames(peer.identity, phone.frames_from(peer.identity) + FRAMES_FOR_AUDIO)


def _relayed_packets(call_lab):
    counts = call_lab.turn.relayed()
    return counts["to_relay"]["packets"], counts["from_relay"]["packets"]


def _hang_up(caller, callee):
    since = callee.mark()
    check(caller.run("hangup", "HangUp")["result"], "HangUp returned false")
    callee.wait({"op": "OnCallEnded", "peerId": caller.identity}, WAIT_S, since)


def _relayed_pair(caller_nat, callee_nat):
    def run(call_lab):
        lab = call_lab.lab
        a = call_lab.phone(lab.add_host(lab.add_nat(caller_nat)), "A")
        b = call_lab.phone(lab.add_host(lab.add_nat(callee_nat)), "B")
        seconds = _answered_call(a, b)
        _figure("relayed connect after answer (%s x %s)" % (caller_nat, callee_nat),
                "%.3f s" % seconds)
        check(seconds < CONNECT_S, "connected only %.1f s after the answer" % seconds)
        _audio_both_ways(a, b)
        counts = call_lab.turn.relayed()
        # Call data both ways: the callee's to the relayed address, the
        # caller's to the server port, on a bound channel once the callee's
        # first probe came through (Send indications before).
        check(counts["data_to_relay"]["packets"] > 0 and counts["data_to_server"]["packets"] > 0
              and counts["from_relay"]["packets"] > 0,
              "no call data through the relay: %r" % counts)
        in_channel = counts["data_in_channel"]["packets"]
        check(in_channel > 0.9 * counts["data_to_server"]["packets"],
              "call data not on a channel: %r" % counts)
        failures = [e for phone in (a, b) for e in phone.events("OnPhoneEvent")
                    if e.get("code") in FAILURE_EVENTS]
        check(not failures, "a relayed call failed: %r" % failures)
        _hang_up(a, b)
        call_lab.quit_all()
    run.__doc__ = "%s caller, %s callee: relayed, audio both ways." % (caller_nat, callee_nat)
    return run


def relay_unused_when_punchable(call_lab):
    """Two port-restricted NATs punch: no call data goes through the relay, and
    on the lab's clean links not even a probe reaches a relay port."""
    lab = call_lab.lab
    a = call_lab.phone(lab.add_host(lab.add_nat("port-restricted")), "A")
    b = call_lab.phone(lab.add_host(lab.add_nat("port-restricted")), "B")
    seconds = _answered_call(a, b)
    _audio_both_ways(a, b)
    time.sleep(QUIET_S)
    counts = call_lab.turn.relayed()
    _figure("punchable connect after answer", "%.3f s" % seconds)
    _figure("punchable allocations", call_lab.turn.log_count("ALLOCATE processed, success"))
    check(counts["data_to_relay"]["packets"] == 0 and counts["data_to_server"]["packets"] == 0,
          "a punchable call sent call data through the relay: %r" % counts)
    # The relayed address is offered only 0.35 s after the pairing; a punch
    # slower than that (a machine overloaded far beyond the tests' own load)
    # may send probes there, never call data.
    if seconds < 0.2:
        check(_relayed_packets(call_lab) == (0, 0),
              "a punchable call used the relay: %r" % counts)
    _hang_up(a, b)
    call_lab.quit_all()


def relay_back_to_back(call_lab):
    """Three relayed calls in a row between two symmetric NATs, each with audio."""
    lab = call_lab.lab
    a = call_lab.phone(lab.add_host(lab.add_nat("symmetric")), "A")
    b = call_lab.phone(lab.add_host(lab.add_nat("symmetric")), "B")
    for number in range(3):
        before = _relayed_packets(call_lab)
        _answered_call(a, b)
        _audio_both_ways(a, b)
        after = _relayed_packets(call_lab)
        check(after[0] > before[0] and after[1] > before[1],
              "call %d was not relayed: %r to %r" % (number, before, after))
        _hang_up(a, b)
    call_lab.quit_all()


def relay_after_restart(call_lab):
    """The caller is killed in a relayed call and started again: its next call
    is relayed too (its old allocation is still held on the server)."""
    lab = call_lab.lab
    host_a = lab.add_host(lab.add_nat("symmetric"))
    a = call_lab.phone(host_a, "A")
    b = call_lab.phone(lab.add_host(lab.add_nat("symmetric")), "B")
    _answered_call(a, b)
    _audio_both_ways(a, b)
    os.killpg(a.process.pid, signal.SIGKILL)
    a.process.wait_exit(WAIT_S)
    call_lab.phones.remove(a)
    b.wait(lambda e: e.get("kind") == "notify" and e.get("op") in ("OnPhoneEvent",
                                                                    "OnCallEnded"), 30)
    check(b.run("hangup", "HangUp")["result"], "HangUp returned false")
    a = call_lab.phone(host_a, "A")
    before = _relayed_packets(call_lab)
    _answered_call(a, b)
    _audio_both_ways(a, b)
    after = _relayed_packets(call_lab)
    check(after[0] > before[0] and after[1] > before[1],
          "the call after the restart was not relayed: %r to %r" % (before, after))
    _hang_up(a, b)
    call_lab.quit_all()


def _unrelayed_symmetric_call(call_lab, quiet_s):
    """A call between two symmetric NATs that no relay can carry: both sides
    get event 1 and never OnCallConnected. The phones and A's progress lines
    until `quiet_s` after the events."""
    lab = call_lab.lab
    host_a = lab.add_host(lab.add_nat("symmetric"))
    trace = TraceListener(host_a.name)   # A's progress lines
    try:
        a = call_lab.phone(host_a, "A")
        b = call_lab.phone(lab.add_host(lab.add_nat("symmetric")), "B")
        place_call(a, b, answer=1)
        for phone, peer in ((a, b), (b, a)):
            event = notified(phone, "OnPhoneEvent", code=1)(PUNCH_FAIL_S)
            check(event["peerId"] == peer.identity, "event 1 arguments %r" % event)
        time.sleep(quiet_s)
        text = trace.text()
    finally:
        trace.close()
    check(not a.events("OnCallConnected") and not b.events("OnCallConnected"),
          "a call without a path was reported connected")
    return a, b, text


def relay_turn_down(call_lab):
    """The TURN server is down: two symmetric NATs fail with event 1 as without
    a relay, the caller says so in one trace line, and the phones sent the
    server a few requests, not a stream."""
    call_lab.turn.stop()
    a, b, text = _unrelayed_symmetric_call(call_lab, 0)
    lines = text.count(b"relay: the TURN server does not answer\n")
    check(lines == 1, "%d trace lines about the dead TURN server" % lines)
    requests = call_lab.turn.relayed()["to_server"]["packets"]
    check(0 < requests <= 8, "%d datagrams to the dead TURN server" % requests)
    for phone in (a, b):
        check(phone.run("hangup", "HangUp")["result"], "HangUp returned false")
    call_lab.quit_all()


def relay_credential_refused(call_lab):
    """The TURN server's secret is not our rendezvous server's, so it refuses
    the credential: two symmetric NATs fail with event 1 as without a relay,
    the caller says so in one trace line, asks twice (the 401 that names the
    realm, the refused login) and never again, and nothing reaches a relay
    port."""
    call_lab.turn.stop()
    call_lab.turn.secret = "not-the-rendezvous-servers-secret"
    call_lab.turn.start()
    a, b, text = _unrelayed_symmetric_call(call_lab, QUIET_S)
    lines = text.count(b"relay: the TURN server refused the credential\n")
    check(lines == 1, "%d trace lines about the refused credential" % lines)
    check(b"relay: allocated" not in text, "an allocation with a refused credential")
    counts = call_lab.turn.relayed()
    # The first Allocate's 401 and the refused login; a busy machine may add a
    # retransmission of either, never another request after the refusal.
    check(2 <= counts["to_server"]["packets"] <= 8,
          "%d datagrams to the TURN server that refused us" % counts["to_server"]["packets"])
    check(counts["to_relay"]["packets"] == 0 and counts["from_relay"]["packets"] == 0,
          "a refused credential relayed something: %r" % counts)
    for phone in (a, b):
        check(phone.run("hangup", "HangUp")["result"], "HangUp returned false")
    call_lab.quit_all()


def relay_conference(call_lab):
    """A and B punch; C, behind a symmetric NAT, reaches both through the relay."""
    lab = call_lab.lab
    a = call_lab.phone(lab.add_host(lab.add_nat("port-restricted")), "A")
    b = call_lab.phone(lab.add_host(lab.add_nat("port-restricted")), "B")
    c = call_lab.phone(lab.add_host(lab.add_nat("symmetric")), "C")
    phones = (a, b, c)
    place_call(a, b, answer=1)
    wait_connected(a, b)
    # A punch slower than the relay's offer (an overloaded machine) may send
    # probes to a relayed address, never call data.
    counts = call_lab.turn.relayed()
    check(counts["data_to_relay"]["packets"] == 0 and counts["data_to_server"]["packets"] == 0,
          "A and B sent call data through the relay: %r" % counts)
    place_call(a, c, answer=1)
    wait_connected(a, c)
    wait_connected(b, c)
    for phone in phones:
        for other in phones:
            if other is not phone:
                phone.wait_frames(other.identity, FRAMES_FOR_AUDIO)
    to_relay, from_relay = _relayed_packets(call_lab)
    check(to_relay > 0 and from_relay > 0, "C's paths were not relayed")
    check(a.run("hangup", "HangUp")["result"], "HangUp returned false")
    for phone in (b, c):
        phone.wait({"op": "OnCallEnded", "peerId": "A"})
    for phone, other in ((b, c), (c, b)):
        phone.wait_frames(other.identity, phone.frames_from(other.identity) + FRAMES_FOR_AUDIO)
    call_lab.quit_all()


SCENARIOS = {
    "relay_symmetric_pair": (_relayed_pair("symmetric", "symmetric"), "turn"),
    "relay_port_restricted_symmetric": (_relayed_pair("port-restricted", "symmetric"), "turn"),
    "relay_symmetric_port_restricted": (_relayed_pair("symmetric", "port-restricted"), "turn"),
    "relay_unused_when_punchable": (relay_unused_when_punchable, "turn"),
    "relay_back_to_back": (relay_back_to_back, "turn"),
    "relay_after_restart": (relay_after_restart, "turn"),
    "relay_turn_down": (relay_turn_down, "turn"),
    "relay_credential_refused": (relay_credential_refused, "turn"),
    "relay_conference": (relay_conference, "turn"),
}
