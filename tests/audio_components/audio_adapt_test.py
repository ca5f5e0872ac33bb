"""The Opus module follows the link during a call: A and B behind
port-restricted NATs talk while the loss on A's NAT uplink (both ways) goes
from none to 10 %, to 30 % and back to none, and each side's encoder, as its
components report tells, must follow what the other side reports of its
stream: expected loss 0 and the base rate on a clean link, the higher rate
from a few per cent on, in-band redundancy on a very lossy link, and back.
Each step must be reached within a bounded time, which leaves room for a busy
machine; the loss the encoder expects must be near the loss set.

    PYTHONPATH=apps/lab python3 tests/audio_components/audio_adapt_test.py --host ... \
        --relay ... --library ... --components ... --server ... --compare ... --speech FOLDER

As root only: exits 77 (skipped) when the lab cannot be built here.
"""

import argparse
import shutil
import sys
import tempfile
import time
import unittest

from veqlab import audio_lab, netlab, testing
from veqlab.testing import check

BASE_BITRATE = 24000
LOSSY_BITRATE = 40000
POLL_S = 0.2
# Reports cover half a second of frames; the estimate rises within a second
# or two and falls back within about five.
RISE_S = 6
FALL_S = 12
HOLD_S = 2               # blocks go out every 200 ms, three in a row after a switch


def encoder(party):
    return party.phone.report()["codec"]["encoder"]


def wait_for(parties, want, within_s, what):
    """Polls both sides' encoders until `want` holds for both; their last
    settings. Fails with what each side had at the deadline."""
    deadline = time.monotonic() + within_s
    while True:
        seen = {p.identity: encoder(p) for p in parties}
        if all(want(e) for e in seen.values()):
            return seen
        if time.monotonic() > deadline:
            raise AssertionError("%s not reached within %g s: %r" % (what, within_s, seen))
        time.sleep(POLL_S)


def wait_held(parties, within_s):
    """Polls both sides' render queues until each aims at two frames at
    least: the one it plays and the one held for redundancy."""
    deadline = time.monotonic() + within_s
    while True:
        channels = {p.identity: p.phone.report()["render"]["channels"] for p in parties}
        if all(c and c[0]["target_ms"] >= 20 for c in channels.values()):
            return
        if time.monotonic() > deadline:
            raise AssertionError("no frame held for redundancy within %g s: %r"
                                 % (within_s, channels))
        time.sleep(POLL_S)


class AudioAdaptTest(unittest.TestCase):
    def test_settings_follow_the_loss(self):
        args = testing.ARGS
        binaries = audio_lab.Binaries(args.host, args.relay, args.library, args.components,
                                      args.server, args.compare, args.speech)
        folder = tempfile.mkdtemp(prefix="veq-audio-adapt-")
        try:
            with audio_lab.AudioCallLab(binaries, folder) as lab:
                a, b = lab.add_parties(["A", "B"], loop=True, split=False)
                lab.call(a, b)
                parties = (a, b)
                steps = [
                    (0, RISE_S, "clean",
                     lambda e: e["loss_percent"] == 0 and e["bitrate"] == BASE_BITRATE
                     and not e["fec"] and e["reported_loss_percent"] >= 0),
                    (10, RISE_S, "10 % loss",
                     lambda e: 4 <= e["loss_percent"] <= 20 and e["bitrate"] == LOSSY_BITRATE
                     and not e["fec"]),
                    (30, RISE_S, "30 % loss",
                     lambda e: 20 <= e["loss_percent"] <= 45 and e["bitrate"] == LOSSY_BITRATE
                     and e["fec"]),
                    (0, FALL_S, "recovered",
                     lambda e: e["loss_percent"] == 0 and e["bitrate"] == BASE_BITRATE
                     and not e["fec"]),
                ]
                for loss, within, name, want in steps:
                    lab.lab.set_loss(a.nat, loss, spare=netlab.SERVER_ADDRESS)
                    started = time.monotonic()
                    seen = wait_for(parties, want, within, name)
                    if any(e["fec"] for e in seen.values()):
                        # A receiver of redundancy holds a frame more for it,
                        # once the sender's next blocks came (some are lost).
                        wait_held(parties, HOLD_S)
                    print("%-10s after %.1f s: %s" % (name, time.monotonic() - started, ", ".join(
                        "%s %d b/s, expects %d %%, fec %s" % (who, e["bitrate"], e["loss_percent"],
                                                             e["fec"])
                        for who, e in sorted(seen.items()))))
                # Each side heard the other's reports and followed them.
                for party in parties:
                    codec = party.phone.report()["codec"]
                    check(codec["link_reports_received"] > 0 and codec["encoder_changes"] >= 3,
                          "%s: %r" % (party.identity, codec))
                lab.hang_up([a])
                b.phone.wait({"op": "OnCallEnded", "peerId": "A"})
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def arguments():
    parser = argparse.ArgumentParser()
    for name in ("host", "relay", "library", "components", "server", "compare", "speech"):
        parser.add_argument("--" + name, required=True)
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), needs_lab=True))
