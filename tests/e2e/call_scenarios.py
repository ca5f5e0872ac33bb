"""Calls between veq-host processes in namespaces, one function per scenario.

Each scenario gets a CallLab of its own and builds its NATs and hosts in it, so
scenarios can run side by side. A scenario raises on the first failed check.
"""

import os
import signal
import time

from veqlab.call_lab import (CONNECT_S, FRAMES_FOR_AUDIO, WAIT_S, check, cut_link, notified,
                             place_call, restore_link, wait_connected)

REGISTER_EXPIRY_S = 5 + 2       # "P2P register" watch, plus a tick and slack
ACK_EXPIRY_S = 12 + 5           # "phone call" watch, after a registration
PUNCH_FAIL_S = 12 + 8           # the direct punch worker's limit, plus slack
AUDIO_EXPIRY_S = 5 + 5          # "P2P recv" watch after a renewal, plus slack
RENDER_PLACES = 10              # renderers a phone's render pool lends out
CONNECT_WATCH_S = 33 + 7        # the watch over an accepted call's path, plus slack


def two_party(call_lab):
    """A and B behind port-restricted NATs: a whole call, audio both ways."""
    lab = call_lab.lab
    a = call_lab.phone(lab.add_host(lab.add_nat("port-restricted")), "A")
    b = call_lab.phone(lab.add_host(lab.add_nat("port-restricted")), "B")

    place_call(a, b, answer=1)
    answered = a.wait({"op": "OnCallAnswered", "peerId": "B"})
    check(answered["answer"] == 1 and answered["hostChannel"] == a.channel,
          "OnCallAnswered arguments %r" % answered)
    wait_connected(a, b)
    check(a.in_call() and b.in_call(), "not in a call after connecting")
    b.wait_frames("A", FRAMES_FOR_AUDIO)
    a.wait_frames("B", FRAMES_FOR_AUDIO)

    check(a.run("hangup", "HangUp")["result"], "HangUp returned false")
    ended = b.wait({"op": "OnCallEnded", "peerId": "A"})
    check(ended["reason"] == 5 and ended["hostChannel"] == b.channel,
          "OnCallEnded arguments %r" % ended)
    check(not a.in_call() and not b.in_call(), "a side is not idle after the hang-up")
    check(not a.events("OnCallEnded"), "the side that hung up was told OnCallEnded")
    call_lab.quit_all()


def reject(call_lab):
    """B rejects: A learns answer 3 and both are idle; no path is opened."""
    lab = call_lab.lab
    a = call_lab.phone(lab.add_host(lab.add_nat("port-restricted")), "A")
    b = call_lab.phone(lab.add_host(lab.add_nat("full-cone")), "B")

    place_call(a, b, answer=3)
    answered = a.wait({"op": "OnCallAnswered", "peerId": "B"})
    check(answered["answer"] == 3, "OnCallAnswered arguments %r" % answered)
    check(not a.in_call() and not b.in_call(), "a side is not idle after the reject")
    check(not a.events("OnCallConnected") and not b.events("OnCallConnected"),
          "a rejected call was connected")
    call_lab.quit_all()


def never_acknowledged(call_lab):
    """The invitation goes to a contact who never answers it: event 101."""
    lab = call_lab.lab
    a = call_lab.phone(lab.add_host(lab.add_nat("port-restricted")), "A")

    check(a.run("call Z", "Call")["result"], "Call returned false")
    sent = a.wait({"op": "SendChatText", "toId": "Z"})
    check(sent["result"] > 0 and sent["data"].startswith("@phone message@\n1\n"),
          "the invitation did not go out: %r" % sent)
    event = notified(a, "OnPhoneEvent", code=101)(ACK_EXPIRY_S)
    check(event["peerId"] == "Z" and event["hostChannel"] == a.channel,
          "event 101 arguments %r" % event)
    call_lab.quit_all()


def no_server(call_lab):
    """No rendezvous server answers: event 118 and no invitation is sent."""
    lab = call_lab.lab
    a = call_lab.phone(lab.add_host(lab.add_nat("port-restricted")), "A")
    b = call_lab.phone(lab.add_host(lab.add_nat("port-restricted")), "B")

    check(a.run("call B", "Call")["result"], "Call returned false")
    event = notified(a, "OnPhoneEvent", code=118)(REGISTER_EXPIRY_S + WAIT_S)
    check(event["peerId"] == "B" and event["hostChannel"] in ("", None),
          "event 118 arguments %r" % event)
    check(not b.events("OnIncomingCall"), "B was invited without a registration")
    call_lab.quit_all()


KEY_MESSAGE = "@phone message@\n32\n"


def seal_timeline(phone, peers):
    """When, after the path to each partner opened (ms), the phone sent its key
    (our server had named the partner ours), took the partner's key and was
    told events 6 and 7: which wait a failed seal missed."""
    lines = []
    for peer in sorted(peers):
        steps = []
        for e in phone.events():
            op, name = e.get("op"), None
            if op == "OnCallConnected" and e.get("peerId") == peer:
                name = "open"
            elif op == "SendChatText" and e.get("toId") == peer and \
                    e.get("data", "").startswith(KEY_MESSAGE):
                name = "key sent"
            elif op == "OnMessage" and e.get("fromId") == peer and \
                    e.get("text", "").startswith(KEY_MESSAGE):
                name = "key taken"
            elif op == "OnPhoneEvent" and e.get("peerId") == peer and e.get("code") in (6, 7):
                name = "event %d" % e["code"]
            if name:
                steps.append((e["time_ms"], name))
        opened = next((t for t, name in steps if name == "open"), None)
        if opened is None:
            lines.append("%s: path never opened" % peer)
            continue
        lines.append("%s: %s" % (peer, ", ".join("%s %+.0f ms" % (name, t - opened)
                                                  for t, name in steps)))
    return "; ".join(lines)


def conference(call_lab):
    """A calls B, then C; C joins B by itself; then A leaves and B and C go on."""
    lab = call_lab.lab
    a = call_lab.phone(lab.add_host(lab.add_nat("port-restricted")), "A")
    b = call_lab.phone(lab.add_host(lab.add_nat("full-cone")), "B")
    c = call_lab.phone(lab.add_host(lab.add_nat("restricted")), "C")
    phones = (a, b, c)

    place_call(a, b, answer=1)
    wait_connected(a, b)
    place_call(a, c, answer=1)
    wait_connected(a, c)
    # C, answering while idle, calls the other persons of A's invitation; B
    # takes C's invitation on its own as it carries the running call's seed.
    wait_connected(b, c)
    check(not b.events("OnIncomingCall")[1:], "B was asked about C's invitation")
    for phone in phones:
        for other in phones:
            if other is not phone:
                phone.wait_frames(other.identity, FRAMES_FOR_AUDIO)
    # Every pair seals its audio with keys of its own, the pair that C's
    # joining made too.
    for phone in phones:
        for other in phones:
            if other is not phone:
                phone.wait({"op": "OnPhoneEvent", "peerId": other.identity, "code": 6})
        clear = [e for e in phone.events("OnPhoneEvent") if e.get("code") == 7]
        check(not clear, "%s was told audio is not sealed: %r; %s"
              % (phone.identity, clear, seal_timeline(phone, {e["peerId"] for e in clear})))

    check(a.run("hangup", "HangUp")["result"], "HangUp returned false")
    for phone in (b, c):
        ended = phone.wait({"op": "OnCallEnded", "peerId": "A"})
        check(ended["reason"] == 5, "OnCallEnded arguments %r" % ended)
    # B and C still talk: their counts of each other go on growing.
    for phone, other in ((b, c), (c, b)):
        before = phone.frames_from(other.identity)
        phone.wait_frames(other.identity, before + FRAMES_FOR_AUDIO)
        check(phone.in_call(), "%s left the call with A" % phone.identity)
    check(not b.events("OnCallEnded")[1:] and not c.events("OnCallEnded")[1:],
          "B or C was told the other hung up")
    call_lab.quit_all()


def repeated_calls(call_lab):
    """More calls in a row than the render pool has places, each ended by the
    caller: the callee still plays the last call's audio."""
    lab = call_lab.lab
    a = call_lab.phone(lab.add_host(lab.add_nat("port-restricted")), "A")
    b = call_lab.phone(lab.add_host(lab.add_nat("full-cone")), "B", auto_answer=1)

    for number in range(RENDER_PLACES + 1):
        since_a, since_b = a.mark(), b.mark()
        check(a.run("call B", "Call")["result"], "call %d: Call returned false" % number)
        a.wait({"op": "OnCallConnected", "peerId": "B"}, CONNECT_S, since_a)
        b.wait({"op": "OnCallConnected", "peerId": "A"}, CONNECT_S, since_b)
        if number == RENDER_PLACES:
            b.wait_frames("A", FRAMES_FOR_AUDIO)
            before = a.frames_from("B")
            a.wait_frames("B", before + FRAMES_FOR_AUDIO)
        since_b = b.mark()
        check(a.run("hangup", "HangUp")["result"], "call %d: HangUp returned false" % number)
        b.wait({"op": "OnCallEnded", "peerId": "A"}, WAIT_S, since_b)
    call_lab.quit_all()


def no_path(call_lab):
    """Both behind symmetric NATs: the hole cannot be made; event 1 on both sides."""
    lab = call_lab.lab
    a = call_lab.phone(lab.add_host(lab.add_nat("symmetric")), "A")
    b = call_lab.phone(lab.add_host(lab.add_nat("symmetric")), "B")

    place_call(a, b, answer=1)
    for phone, peer in ((a, b), (b, a)):
        event = notified(phone, "OnPhoneEvent", code=1)(PUNCH_FAIL_S)
        check(event["peerId"] == peer.identity and event["hostChannel"] == phone.channel,
              "event 1 arguments %r" % event)
    check(not a.events("OnCallConnected") and not b.events("OnCallConnected"),
          "a call without a path was reported connected")
    for phone in (a, b):
        check(phone.run("hangup", "HangUp")["result"], "HangUp returned false")
        check(not phone.in_call(), "%s not idle after hanging up" % phone.identity)
    call_lab.quit_all()


def audio_stops(call_lab):
    """A connected call whose link is cut: event 116 on both sides."""
    lab = call_lab.lab
    nat_b = lab.add_nat("port-restricted")
    a = call_lab.phone(lab.add_host(lab.add_nat("port-restricted")), "A")
    b = call_lab.phone(lab.add_host(nat_b), "B")

    place_call(a, b, answer=1)
    wait_connected(a, b)
    b.wait_frames("A", FRAMES_FOR_AUDIO)
    a.wait_frames("B", FRAMES_FOR_AUDIO)
    cut = time.monotonic()
    cut_link(nat_b)
    for phone in (a, b):
        event = notified(phone, "OnPhoneEvent", code=116)(AUDIO_EXPIRY_S + WAIT_S)
        check(event["peerId"] == phone.identity and event["hostChannel"] in ("", None),
              "event 116 arguments %r" % event)
    check(time.monotonic() - cut >= 2.0, "event 116 came before the audio could be missed")
    call_lab.quit_all()


# Every call reaches an outcome, whatever the peer does. A calls B behind
# port-restricted NATs; B behaves as the table says; each side still running
# must then end in the outcome named, within the time given. Afterwards both
# hang up (a killed B is started again) and a new call connects with audio.


def _answer(phone, caller, answer):
    check(phone.run("answer %s %d" % (caller.identity, answer), "Answer")["result"],
          "%s: Answer %d returned false" % (phone.identity, answer))


def _kill(call_lab, phone):
    os.killpg(phone.process.pid, signal.SIGKILL)
    phone.process.wait_exit(WAIT_S)
    call_lab.phones.remove(phone)


def accepts_and_goes_silent(call_lab, a, b, nat_b):
    """B accepts with its link cut: the server never pairs the two."""
    place_call(a, b)
    cut_link(nat_b)
    _answer(b, a, 1)


def accepts_and_dies(call_lab, a, b, nat_b):
    place_call(a, b, answer=1)
    _kill(call_lab, b)


def rejects(call_lab, a, b, nat_b):
    place_call(a, b, answer=3)


def hangs_up_while_punching(call_lab, a, b, nat_b):
    place_call(a, b, answer=1)
    check(b.run("hangup", "HangUp")["result"], "HangUp returned false")


def killed_mid_call(call_lab, a, b, nat_b):
    place_call(a, b, answer=1)
    wait_connected(a, b)
    a.wait_frames("B", FRAMES_FOR_AUDIO)
    _kill(call_lab, b)


NO_PATH = ("OnPhoneEvent", 1)
NO_AUDIO = ("OnPhoneEvent", 116)

# What B does; the outcomes A's call may end in (a notification and its code
# or answer); B's ("self": B ended it itself; None: B is gone); within how
# long. A peer killed right after its accept may still have opened the path:
# then no audio ever comes.
OUTCOMES = [
    (accepts_and_goes_silent, [NO_PATH], [NO_PATH], CONNECT_WATCH_S),
    (accepts_and_dies, [NO_PATH, NO_AUDIO], None, CONNECT_WATCH_S),
    (rejects, [("OnCallAnswered", 3)], "self", WAIT_S),
    (hangs_up_while_punching, [("OnCallEnded", 5)], "self", WAIT_S),
    (killed_mid_call, [NO_AUDIO], None, AUDIO_EXPIRY_S + WAIT_S),
]


def wait_outcome(phone, peer, expected, since, within):
    """The first notification after `since` that ends `phone`'s call with
    `peer`; it must be one of `expected` (op, value)."""
    def ends(event):
        if event.get("kind") != "notify":
            return False
        op = event.get("op")
        if op == "OnCallAnswered":
            return event.get("answer") == 3
        if op == "OnPhoneEvent":
            # Whether the partner's audio is sealed (6, 7) ends nothing.
            return event.get("code") not in (6, 7)
        return op == "OnCallEnded"
    event = phone.wait(ends, within, since)
    value = event.get("answer", event.get("reason", event.get("code")))
    check((event["op"], value) in expected,
          "%s ended in %r, not %r" % (phone.identity, event, expected))
    # An event about the phone itself (116) names the local identity.
    names = (peer.identity, phone.identity) if event["op"] == "OnPhoneEvent" else (peer.identity,)
    check(event.get("peerId") in names, "%s: outcome about another peer: %r"
          % (phone.identity, event))


def outcome_scenario(behaviour, expected_a, expected_b, within):
    def run(call_lab):
        lab = call_lab.lab
        nat_b = lab.add_nat("port-restricted")
        host_b = lab.add_host(nat_b)
        a = call_lab.phone(lab.add_host(lab.add_nat("port-restricted")), "A")
        b = call_lab.phone(host_b, "B")
        since_a, since_b = a.mark(), b.mark()
        behaviour(call_lab, a, b, nat_b)
        wait_outcome(a, b, expected_a, since_a, within)
        if expected_b not in (None, "self"):
            wait_outcome(b, a, expected_b, since_b, within)

        # Afterwards: the hosts hang up, and the next call connects.
        restore_link(nat_b)
        if b not in call_lab.phones:
            b = call_lab.phone(host_b, "B")
        for phone in (a, b):
            check(phone.run("hangup", "HangUp")["result"], "HangUp returned false")
            check(not phone.in_call(), "%s not idle after hanging up" % phone.identity)
        since_a, since_b = a.mark(), b.mark()
        check(a.run("call B", "Call")["result"], "the next Call returned false")
        b.wait({"op": "OnIncomingCall", "callerId": "A"}, WAIT_S, since_b)
        _answer(b, a, 1)
        for phone, peer, since in ((a, b, since_a), (b, a, since_b)):
            phone.wait({"op": "OnCallConnected", "peerId": peer.identity}, CONNECT_S, since)
        b.wait_frames("A", b.frames_from("A") + FRAMES_FOR_AUDIO)
        a.wait_frames("B", a.frames_from("B") + FRAMES_FOR_AUDIO)
        call_lab.quit_all()
    run.__doc__ = behaviour.__doc__
    return run


SCENARIOS = {
    "two_party": (two_party, True),
    "reject": (reject, True),
    "never_acknowledged": (never_acknowledged, True),
    "no_server": (no_server, False),
    "conference": (conference, True),
    "repeated_calls": (repeated_calls, True),
    "no_path": (no_path, True),
    "audio_stops": (audio_stops, True),
}
for _row in OUTCOMES:
    SCENARIOS["outcome_" + _row[0].__name__] = (outcome_scenario(*_row), True)
