"""A call with real Opus audio through the namespace lab: A and B behind
port-restricted NATs each play a speech recording into their capture; what
each side renders must be the other's speech, with a bounded mouth-to-ear
delay and a quality near the codec's own (tests/audio_components'
round trip), and every audio packet that was sent must have arrived.
With --flow-only (the sanitizer builds, whose speed says nothing of the
product) only the flow is checked: the packets were sent, arrived, in order,
and none had to be left out (one that came after its time was concealed in
its place); how it sounds is for the plain build.

    PYTHONPATH=apps/lab python3 tests/audio_components/audio_call_test.py --host ... \
        --relay ... --library ... --components ... --server ... --compare ... --speech FOLDER

As root only: exits 77 (skipped) when the lab cannot be built here.
"""

import argparse
import shutil
import sys
import tempfile
import unittest

from veqlab import audio_lab, testing
from veqlab.testing import check

CALL_SECONDS = 5
MAX_SETUP_MS = 5000            # the lab has no delay; sanitizer builds are slow
MIN_DELAY_MS = 10              # one frame of capture at least
MAX_DELAY_MS = 250             # codec, queue and pacing, with room for a busy machine
MIN_CORRELATION = 0.8
MIN_SEG_SNR_DB = 5.0           # the codec alone: about 8 dB; speech missing: about 0
MAX_LSD_DB = 3.0               # the codec alone: about 2.0 to 2.2 dB; missing: 5 or more


class AudioCallTest(unittest.TestCase):
    def test_two_party_call(self):
        args = testing.ARGS
        binaries = audio_lab.Binaries(args.host, args.relay, args.library, args.components,
                                      args.server, args.compare, args.speech)
        folder = tempfile.mkdtemp(prefix="veq-audio-call-")
        try:
            with audio_lab.AudioCallLab(binaries, folder) as lab:
                result = lab.two_party(CALL_SECONDS)
            for path, times in result["setup_ms"].items():
                for who, ms in times.items():
                    check(0 < ms < MAX_SETUP_MS, "%s set-up of %s took %.0f ms" % (path, who, ms))
            for d in result["directions"]:
                name = "%s -> %s" % (d["from"], d["to"])
                check(d["sent"] >= CALL_SECONDS * 90,
                      "%s: only %d packets sent" % (name, d["sent"]))
                # Packets still on their way at the hang-up may be missing.
                check(d["received"] >= d["sent"] - 5, "%s: %d of %d packets arrived"
                      % (name, d["received"], d["sent"]))
                # A packet that comes after its time (a busy machine) was stood in
                # for by concealment when it was due; none may be left out.
                check(d["not_concealed"] == 0 and d["late"] <= d["concealed"], "%s: %r" % (name, d))
                if args.flow_only:
                    print("%s: %d packets sent, %d arrived in order"
                          % (name, d["sent"], d["received"]))
                    continue
                # Each quarter second at its own delay: a queue that ran dry once on a
                # busy machine plays a frame later, which is no fault.
                check(d["tracked_correlation"] >= MIN_CORRELATION,
                      "%s: correlation %.2f, not the speech" % (name, d["tracked_correlation"]))
                check(d["speech_seconds"] >= CALL_SECONDS - 2,
                      "%s: the speech matched in %.2f s only" % (name, d["speech_seconds"]))
                for key in ("delay_min_ms", "delay_max_ms"):
                    check(MIN_DELAY_MS <= d[key] <= MAX_DELAY_MS, "%s: mouth-to-ear delay %.1f ms"
                          % (name, d[key]))
                check(d["seg_snr_db"] >= MIN_SEG_SNR_DB, "%s: segmental SNR %.2f dB"
                      % (name, d["seg_snr_db"]))
                check(d["lsd_db"] <= MAX_LSD_DB, "%s: log-spectral distance %.2f dB"
                      % (name, d["lsd_db"]))
                print("%s: %d packets, delay %.1f ms, segSNR %.2f dB, LSD %.2f dB"
                      % (name, d["sent"], d["delay_median_ms"], d["seg_snr_db"], d["lsd_db"]))
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def arguments():
    parser = argparse.ArgumentParser()
    for name in ("host", "relay", "library", "components", "server", "compare", "speech"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--flow-only", action="store_true")
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), needs_lab=True))
