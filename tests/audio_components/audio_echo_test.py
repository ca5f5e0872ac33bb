"""Echo through a simulated room during a call: each side's capture hears its
own output 60 ms later, 10 dB down, with a tail of 100 ms (capture_room), and
the echo canceller is on. In single talk (A speaks, B is silent) the echo A
hears back must be 46 dB or more below its speech from 2 s on, and 20 dB
below the room within 2 s; in double talk (both speak) B's speech as A
hears it must keep within 3 dB of the segmental SNR it has in a call
without the room and without the canceller.
With --flow-only (the sanitizer builds) only single talk runs and only the
flow is checked: every captured frame went through the canceller, with the
output's frames as its reference.

    PYTHONPATH=apps/lab python3 tests/audio_components/audio_echo_test.py --host ... \\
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

CALL_SECONDS = 6
ROOM = "60,-10,100"
MAX_ECHO_DB = -46          # measured: about -66 dB from 2 s on (the room alone: -11)
MAX_SETTLED_S = 2.0        # measured: 1.0 s (1.5 s once in 12) to stay 20 dB below the room
MAX_DOUBLE_TALK_LOSS_DB = 3.0   # measured: 1.6 to 2.5 dB of segmental SNR below, on a busy machine


class AudioEchoTest(unittest.TestCase):
    def call(self, double_talk, room, cancel):
        args = testing.ARGS
        binaries = audio_lab.Binaries(args.host, args.relay, args.library, args.components,
                                      args.server, args.compare, args.speech)
        folder = tempfile.mkdtemp(prefix="veq-audio-echo-")
        try:
            with audio_lab.AudioCallLab(binaries, folder) as lab:
                return lab.echo_call(CALL_SECONDS, double_talk, room, cancel)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_single_talk_echo_is_cancelled(self):
        result = self.call(False, ROOM, True)
        for who, report in result["reports"].items():
            capture = report["capture"]
            check(capture["echo_cancel"] and
                  capture["echo_frames_cancelled"] >= capture["frames"] - 1,
                  "%s: not every frame went through the canceller: %r" % (who, capture))
            # Before the output runs there is nothing to take; after, nearly always.
            check(capture["echo_reference_missing"] <= capture["frames"] // 4,
                  "%s: the canceller went without reference: %r" % (who, capture))
        if testing.ARGS.flow_only:
            return
        echo = result["echo"]
        print("single talk: echo %.1f dB from 2 s on, below %d dB from %s s on"
              % (echo["after_2s_db"], audio_lab.ECHO_SETTLED_DB, echo["settled_s"]))
        check(echo["after_2s_db"] is not None and echo["after_2s_db"] <= MAX_ECHO_DB,
              "the echo heard back: %r" % echo)
        check(echo["settled_s"] is not None and echo["settled_s"] <= MAX_SETTLED_S,
              "the canceller took too long: %r" % echo)

    def test_double_talk_keeps_the_near_speech(self):
        if testing.ARGS.flow_only:
            self.skipTest("how it sounds is for the plain build")
        cancelled = self.call(True, ROOM, True)["near"]
        alone = self.call(True, None, False)["near"]
        print("double talk: B at A segSNR %.2f dB with echo cancelled, %.2f dB without room"
              % (cancelled["seg_snr_db"], alone["seg_snr_db"]))
        check(cancelled["tracked_correlation"] >= 0.7, "not B's speech: %r" % cancelled)
        check(cancelled["seg_snr_db"] >= alone["seg_snr_db"] - MAX_DOUBLE_TALK_LOSS_DB,
              "segSNR %.2f dB against %.2f without echo"
              % (cancelled["seg_snr_db"], alone["seg_snr_db"]))


def arguments():
    parser = argparse.ArgumentParser()
    for name in ("host", "relay", "library", "components", "server", "compare", "speech"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--flow-only", action="store_true")
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), needs_lab=True))
