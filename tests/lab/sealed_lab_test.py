"""Sealed audio between two of our phones, as an observer on a NAT sees it.

    PYTHONPATH=apps/lab python3 tests/lab/sealed_lab_test.py --host ... --relay ... \
        --library ... --components ... --server ... [case ...]

A and B call through two port-restricted NATs with our rendezvous server,
which vouches for each as one of ours. An observer taps the public side of
A's NAT uplink (a packet socket: every frame, both ways). One case per
property, each in a lab of its own, side by side:

  observed   both hosts are told the partner's audio is sealed (event 6, never
             7); every DATA seen either way carries call data 24 bytes longer
             than an audio packet and none of it reads as one
  relayed    the same through two symmetric NATs, relayed by a TURN server
             that our server grants: no datagram on A's uplink, whatever its
             framing, holds an audio packet's marker
  replayed   DATA that the observer saw on its way into A, sent again from B's
             own endpoint (the NAT lets it in), and the same altered in one
             byte: A renders none of it (no frame beyond what B captured, no
             frame out of order)
  scaled     the relayed call with A's and B's registrations on two
             rendezvous instances behind the one server address, sharing
             one Redis: both hosts are told the audio is sealed and it goes
             through the relay (skipped without redis-server)

Prints one "figures" JSON line per case. Exits 0 when all pass, 1 on a
failure, 77 where the lab cannot be built.
"""

import argparse
import json
import os
import struct
import sys
import time
import unittest

from veqlab import attacker, call_lab, testing
from veqlab.call_lab import place_call, wait_connected
from veqlab.process import LabError, sanitizer_reports
from veqlab.scaled_rendezvous import ScaledRendezvous
from veqlab.turn import TurnServer
from veqlab.testing import check

SEE_S = 20.0              # for the tap to see a message
OBSERVE_S = 2.0           # DATA counted after the call carries audio
MIN_DATA = 100            # DATA of both directions in that window (100 a second each way)
REPLAYED = 150            # captured DATA sent again
ALTERED = 150             # and as many with one byte changed
REPLAY_PACE_US = 2000
SLACK_FRAMES = 15         # frames in flight at the edges of a counting window
SLACK_GAPS = 3            # frames a busy machine may lose; each replay rendered makes two
AUDIO_HEADER = 20         # the audio packet's header: marker ... encoded length
SEAL_OVERHEAD = 24        # counter and tag of a sealed call data
DATA_PAYLOAD_TAG = "3"


def figures(name, **values):
    print(json.dumps(dict(values, op="figures", case=name)), flush=True)


AUDIO_MARKER = struct.pack("<I", 0xFFFFFFFE)
RELAYED_MIN = 100         # datagrams of the call through the relay in the window


def reads_as_audio_packet(payload):
    """The receiver's own test: the marker, and an encoded length that fits."""
    if len(payload) < AUDIO_HEADER:
        return False
    marker = struct.unpack_from("<I", payload, 0)[0]
    length = struct.unpack_from("<I", payload, 16)[0]
    return marker == 0xFFFFFFFE or length == len(payload) - AUDIO_HEADER


def tap(lab, nat):
    process = lab.spawn(lab.public, [sys.executable, attacker.__file__, "tap",
                                     "n%d" % nat.index], name="tap")
    process.wait_for({"op": "listening"}, 10)
    return process


def data_seen(process, since=0):
    return [e for e in process.events()[since:]
            if e.get("op") == "seen" and e["type"] == attacker.DATA]


def call_between_two_nats(calls, kind="port-restricted"):
    lab = calls.lab
    nat_a, nat_b = lab.add_nat(kind), lab.add_nat(kind)
    a = calls.phone(lab.add_host(nat_a), "A")
    b = calls.phone(lab.add_host(nat_b), "B")
    return nat_a, a, b


def start_sealed_call(a, b):
    marks = {a.identity: a.mark(), b.identity: b.mark()}
    place_call(a, b, answer=1)
    wait_connected(a, b)
    for phone, peer in ((a, b), (b, a)):
        since = marks[phone.identity]
        phone.wait({"op": "OnPhoneEvent", "peerId": peer.identity, "code": 6}, since=since)
        clear = [e for e in phone.process.events()[since:]
                 if e.get("op") == "OnPhoneEvent" and e.get("code") == 7]
        check(not clear, "%s was told the call is not sealed: %r" % (phone.identity, clear))
    a.wait_frames(b.identity, call_lab.FRAMES_FOR_AUDIO)
    b.wait_frames(a.identity, call_lab.FRAMES_FOR_AUDIO)


def case_observed(binaries):
    with call_lab.CallLab(binaries) as calls:
        nat_a, a, b = call_between_two_nats(calls)
        observer = tap(calls.lab, nat_a)
        start_sealed_call(a, b)
        since = len(observer.events())
        time.sleep(OBSERVE_S)
        seen = data_seen(observer, since)
        observer.stop()
        into_a = [e for e in seen if e["dst"] == nat_a.address]
        lengths = sorted({len(e["items"].get(DATA_PAYLOAD_TAG, "")) for e in seen})
        readable = [e for e in seen
                    if reads_as_audio_packet(e["items"].get(DATA_PAYLOAD_TAG, "").encode("latin-1"))
                    or AUDIO_MARKER in bytes.fromhex(e["payload"])]
        figures("observed", data_seen=len(seen), into_a=len(into_a), call_data_lengths=lengths,
                read_as_audio=len(readable))
        check(len(seen) >= MIN_DATA and 0 < len(into_a) < len(seen),
              "the observer saw %d DATA, %d into A" % (len(seen), len(into_a)))
        check(not readable, "%d call data read as audio packets, e.g. %r"
              % (len(readable), readable[:1]))
        check(all(n >= AUDIO_HEADER + SEAL_OVERHEAD for n in lengths),
              "call data of %r bytes" % lengths)
        calls.quit_all()


def case_relayed(binaries):
    with call_lab.CallLab(binaries, with_server="turn") as calls:
        nat_a, a, b = call_between_two_nats(calls, "symmetric")
        observer = tap(calls.lab, nat_a)
        start_sealed_call(a, b)
        since = len(observer.events())
        time.sleep(OBSERVE_S)
        seen = [e for e in observer.events()[since:] if e.get("op") in ("seen", "udp")]
        observer.stop()
        turn = calls.turn.endpoint.split(":")[0]
        relayed = [e for e in seen if turn in (e["src"], e["dst"])]
        marked = [e for e in seen if AUDIO_MARKER in bytes.fromhex(e["payload"])]
        figures("relayed", datagrams_seen=len(seen), through_the_relay=len(relayed),
                holding_the_marker=len(marked))
        check(len(relayed) >= RELAYED_MIN, "%d datagrams through the relay in %.0f s"
              % (len(relayed), OBSERVE_S))
        check(not marked, "%d datagrams hold an audio packet, e.g. %r" % (len(marked), marked[:1]))
        calls.quit_all()


def case_scaled(binaries):
    with call_lab.CallLab(binaries, with_server=False) as calls:
        lab = calls.lab
        nat_a, nat_b = lab.add_nat("symmetric"), lab.add_nat("symmetric")
        calls.turn = TurnServer(lab)
        try:
            servers = ScaledRendezvous(lab, binaries.server, [nat_a, nat_b], [
                "--turn", calls.turn.endpoint, "--turn-secret-file", calls.turn.secret_file])
        except LabError as missing:
            if "redis-server" not in str(missing):
                raise
            print("scaled: skipped: %s" % missing)
            return
        a = calls.phone(lab.add_host(nat_a), "A")
        b = calls.phone(lab.add_host(nat_b), "B")
        start_sealed_call(a, b)
        relayed = calls.turn.relayed()["data_to_relay"]
        lines = [server.lines() for server in servers.instances]
        registered = [(any("kind=inviter" in line for line in mine),
                       any("kind=invitee" in line for line in mine)) for mine in lines]
        figures("scaled", relayed=relayed, registered=registered)
        # Each side's registrations reached its own instance only.
        check(registered == [(True, False), (False, True)],
              "(inviter, invitee) registered on each instance: %r" % registered)
        check(relayed["packets"] > 0, "no call data through the relay: %r" % relayed)
        calls.quit_all()
        for server in servers.instances:
            server.stop()
            reports = sanitizer_reports(server.stderr_text())
            check(not reports, "%s: %s" % (server.name, reports[:5]))


def rendered(receiver, source):
    stats = receiver.report().get("sources", {}).get(source, {})
    return stats.get("frames", 0), stats.get("gaps", 0)


def case_replayed(binaries):
    with call_lab.CallLab(binaries) as calls:
        nat_a, a, b = call_between_two_nats(calls)
        observer = tap(calls.lab, nat_a)
        start_sealed_call(a, b)
        since = len(observer.events())
        deadline = time.monotonic() + SEE_S
        while len([e for e in data_seen(observer, since) if e["dst"] == nat_a.address]) \
                < REPLAYED and time.monotonic() < deadline:
            time.sleep(0.1)
        observer.stop()
        into_a = [e for e in data_seen(observer, since) if e["dst"] == nat_a.address][:REPLAYED]
        check(len(into_a) == REPLAYED, "the observer saw %d DATA into A" % len(into_a))
        replays = [bytes.fromhex(e["payload"]) for e in into_a]
        altered = []
        for payload in replays[:ALTERED]:
            changed = bytearray(payload)
            changed[-5] ^= 0x20      # inside the tag of the call data, the last item
            altered.append(bytes(changed))
        source = into_a[0]
        bad = calls.lab.add_host()

        captured0 = b.report()["frames_captured"]
        frames0, gaps0 = rendered(a, b.identity)
        # A raw socket writes the datagrams with B's NAT endpoint as their source.
        lines = "\n".join(p.hex() for p in replays + altered)
        package = os.path.dirname(os.path.dirname(os.path.abspath(attacker.__file__)))
        forger = calls.lab.spawn(bad, [sys.executable, "-c", FORGE, package, source["src"],
                                       str(source["sport"]), source["dst"], str(source["dport"]),
                                       str(REPLAY_PACE_US)], name="forger")
        forger.send_line(lines)
        forger.send_line("end")
        sent = forger.wait_for({"op": "spoofed"}, 60)
        time.sleep(0.5)
        captured1 = b.report()["frames_captured"]
        frames1, gaps1 = rendered(a, b.identity)
        extra = (frames1 - frames0) - (captured1 - captured0)
        figures("replayed", sent_datagrams=sent["count"], frames_captured_by_b=captured1 - captured0,
                frames_rendered_at_a=frames1 - frames0, gaps_before=gaps0, gaps_after=gaps1)
        check(sent["count"] == REPLAYED + ALTERED, "the forger sent %r" % sent)
        check(extra <= SLACK_FRAMES, "A rendered %d frames more than B captured" % extra)
        check(gaps1 - gaps0 <= SLACK_GAPS,
              "frames out of order at A: gaps %d -> %d" % (gaps0, gaps1))
        check(frames1 - frames0 > 0, "A rendered nothing of B's own audio meanwhile")
        check(a.in_call() and b.in_call(), "a side left the call")
        calls.quit_all()


# Sends the hex payloads read one a line from standard input (until "end")
# from the forged source given on its command line.
FORGE = """
import json, sys
sys.path.insert(0, sys.argv[1])
from veqlab import attacker
src, sport, dst, dport, pace = sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), int(sys.argv[6])
payloads = []
for line in sys.stdin:
    if line.strip() == "end":
        break
    payloads.extend(bytes.fromhex(h) for h in line.split())
count, sent = attacker.send_forged(src, sport, dst, dport, payloads, pace)
print(json.dumps({"op": "spoofed", "count": count, "bytes": sent}), flush=True)
"""

CASES = {"observed": case_observed, "relayed": case_relayed, "replayed": case_replayed,
         "scaled": case_scaled}


class SealedLabTest(unittest.TestCase):
    def test_cases_side_by_side(self):
        binaries = call_lab.Binaries.from_arguments(testing.ARGS)
        started = time.monotonic()
        results = testing.side_by_side({name: (lambda n=name: CASES[n](binaries))
                                        for name in testing.ARGS.cases})
        testing.report(self, results, started)


def arguments():
    parser = argparse.ArgumentParser()
    call_lab.Binaries.add_arguments(parser)
    parser.add_argument("cases", nargs="*", default=sorted(CASES))
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), needs_lab=True))
