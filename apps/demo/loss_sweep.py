"""The demo's call at several loss rates, for one build or beside another, in
one run: per build and loss, the mean over both directions of mouth-to-ear
delay, segmental SNR, log-spectral distance and concealed frames, and the
bitrate, expected loss and redundancy each side's encoder had at the end.

    PYTHONPATH=apps/lab python3 apps/demo/loss_sweep.py --build BUILD \
        [--baseline OTHER_BUILD] [--loss 0,5,10,20] [--seconds 10] [--json]

Each call is the demo's two-party call (demo_call.py), with the loss on A's
NAT uplink both ways. Exit status: 0 after every call, 1 when one failed, 2
when it cannot run here.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import traceback

from veqlab import audio_lab, netlab


def one_call(build, loss, seconds, folder):
    binaries = audio_lab.Binaries.from_build(build)
    with audio_lab.AudioCallLab(binaries, folder) as lab:
        result = lab.two_party(seconds, loss)
    directions = result["directions"]
    mean = lambda key: sum(d[key] for d in directions) / len(directions)
    encoders = [r["codec"].get("encoder") for r in result["reports"].values()]
    return {
        "loss_percent": loss,
        "delay_ms": mean("delay_median_ms"),
        "seg_snr_db": mean("seg_snr_db"),
        "lsd_db": mean("lsd_db"),
        "concealed": mean("concealed"),
        "received": mean("received"),
        "encoders": [e for e in encoders if e],
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--baseline", help="another build folder, measured beside it")
    parser.add_argument("--loss", default="0,5,10,20", help="loss rates in per cent, 0 to 50")
    parser.add_argument("--seconds", type=float, default=10, help="how long each call runs")
    parser.add_argument("--json", action="store_true", help="print the figures as JSON only")
    args = parser.parse_args()
    try:
        losses = [int(p) for p in args.loss.split(",")]
    except ValueError:
        parser.error("--loss takes a list of whole numbers")
    if not losses or any(not 0 <= p <= 50 for p in losses) or args.seconds <= 0:
        parser.error("--loss takes 0 to 50, --seconds a positive number")
    ok, why = netlab.available()
    if not ok:
        sys.stderr.write("the sweep builds network namespaces: %s (run it as root)\n" % why)
        return 2
    builds = [("this", args.build)] + ([("baseline", args.baseline)] if args.baseline else [])
    for name, build in builds:
        missing = audio_lab.Binaries.from_build(build).missing()
        if missing:
            sys.stderr.write("%s build: not built: %s\n" % (name, ", ".join(missing)))
            return 2
    rows = []
    folder = tempfile.mkdtemp(prefix="veq-loss-sweep-")
    try:
        for loss in losses:
            for name, build in builds:
                row = one_call(build, loss, args.seconds, os.path.join(folder, "%s-%d" % (name, loss)))
                row["build"] = name
                rows.append(row)
    except BaseException:
        traceback.print_exc()
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if args.json:
        json.dump(rows, sys.stdout, indent=2)
        sys.stdout.write("\n")
        return 0
    out = sys.stdout.write
    out("\nTwo-party call through two NATs, %g s each, loss on A's NAT uplink both ways;\n"
        "means over both directions:\n\n" % args.seconds)
    out("  %5s  %-8s %8s %9s %6s %9s  %s\n" % ("loss", "build", "delay ms", "segSNR dB",
                                             "LSD dB", "concealed", "encoders at the end"))
    for row in rows:
        encoders = ", ".join("%d kb/s %d %%%s" % (e["bitrate"] // 1000, e["loss_percent"],
                                                 " fec" if e["fec"] else "")
                             for e in row["encoders"]) or "(fixed)"
        out("  %4d%%  %-8s %8.1f %9.2f %6.2f %9.0f  %s\n" % (
            row["loss_percent"], row["build"], row["delay_ms"], row["seg_snr_db"], row["lsd_db"],
            row["concealed"], encoders))
    out("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
