"""The demo: a call with real speech through a namespace lab, and its report.

    PYTHONPATH=apps/lab python3 apps/demo/demo_call.py --build BUILD [--conference | --echo] \
        [--symmetric] [--seconds 10] [--loss PERCENT] [--jitter MS] [--out FOLDER] [--json]
        [--echo-room DELAY,GAIN,TAIL] [--module-options TEXT]
    PYTHONPATH=apps/lab python3 apps/demo/demo_call.py --build BUILD \
        --clear-library OTHER_BUILD/lab/libVEQPhone.so [--rounds 2] [--loss PERCENT] ...

Builds a lab (a public namespace with the rendezvous server, a private
network behind a NAT for each party), starts one veq-host per party with the
audio components module, lets A call B (and C, for --conference), plays a
speech recording into each capture, records what each side renders, hangs
up after --seconds, tears the lab down and prints what was measured. The
WAV files, spectrograms and result.json stay in --out. scripts/demo.sh
builds what this needs and runs it.

With --echo, six calls instead, each side's capture hearing its own output
through a simulated room (--echo-room, by default ECHO_ROOM: 60 ms later,
-10 dB, a tail of 100 ms):
A speaking alone (single talk) with the echo canceller on and off, both
speaking (double talk) with it on and off, and both speaking without the
room with it off and on; it prints the echo A hears back, its enhancement by the canceller and
how long the canceller took to learn the room, and B's speech as A hears it
in double talk.

With --clear-library, the two-party call sealed beside the same call clear,
in one run: --rounds calls each, alternating, with this build's programs and
module throughout; the clear calls load the library given (a build whose
calls stay clear, such as the commit before sealed audio) in place of this
build's. It prints each call's set-up, what each host was told, mouth-to-ear
delay and segSNR per direction, and their medians side by side.

Exit status: 0 after a call, 1 when it failed, 2 when it cannot run here.
"""

import argparse
import copy
import json
import os
import sys
import traceback

from veqlab import audio_lab, netlab

DEFAULT_SECONDS = 10
ECHO_ROOM = "60,-10,100"
ECHO_GOAL_DB = -46
ECHO_SETTLED_GOAL_S = 2
DOUBLE_TALK_GOAL_DB = 3


def echo_calls(binaries, folder, seconds, echo_room, module_options):
    runs = {}
    for name, double_talk, room, cancel in [
            ("single-on", False, echo_room, True), ("single-off", False, echo_room, False),
            ("double-on", True, echo_room, True), ("double-off", True, echo_room, False),
            ("double-none", True, None, False), ("double-none-on", True, None, True)]:
        with audio_lab.AudioCallLab(binaries, os.path.join(folder, name)) as lab:
            lab.module_options = module_options
            runs[name] = lab.echo_call(seconds, double_talk, room, cancel)
    on, off = runs["single-on"]["echo"], runs["single-off"]["echo"]
    near = {name: runs[name]["near"] for name in ("double-on", "double-off", "double-none",
                                                      "double-none-on")}
    return {
        "room": echo_room, "module_options": module_options, "seconds": seconds,
        "folder": folder,
        "echo_on_db": on["after_2s_db"], "echo_off_db": off["after_2s_db"],
        "echo_on_settled_db": on["after_settled_db"], "settled_s": on["settled_s"],
        "erle_db": (off["after_2s_db"] - on["after_2s_db"]
                    if on["after_2s_db"] is not None and off["after_2s_db"] is not None else None),
        "near": {name: {"seg_snr_db": d["seg_snr_db"], "lsd_db": d["lsd_db"],
                        "delay_ms": d["delay_median_ms"]} for name, d in near.items()},
        "runs": runs,
    }


def sealed_beside_clear(binaries, clear_library, folder, seconds, rounds, loss, jitter):
    """The two-party call `rounds` times sealed and `rounds` times clear,
    alternating, each in a lab of its own; the figures of each call."""
    clear = copy.copy(binaries)
    clear.library = os.path.abspath(clear_library)
    calls = {"sealed": [], "clear": []}
    for round_number in range(1, rounds + 1):
        for name, programs in (("sealed", binaries), ("clear", clear)):
            call_folder = os.path.join(folder, "%s-%d" % (name, round_number))
            with audio_lab.AudioCallLab(programs, call_folder) as lab:
                result = lab.two_party(seconds, loss, jitter)
            directions = {"%s-%s" % (d["from"], d["to"]): d for d in result["directions"]}
            calls[name].append({
                "folder": call_folder,
                "setup_ms": result["setup_ms"]["A-B"],
                "sealing": result["sealing"],
                "delay_ms": {k: d["delay_median_ms"] for k, d in directions.items()},
                "seg_snr_db": {k: d["seg_snr_db"] for k, d in directions.items()},
                "lsd_db": {k: d["lsd_db"] for k, d in directions.items()},
                "received": {k: d["received"] for k, d in directions.items()},
                "concealed": {k: d["concealed"] for k, d in directions.items()},
                "late": {k: d["late"] for k, d in directions.items()},
            })
    return {"seconds": seconds, "rounds": rounds, "loss_percent": loss, "jitter_ms": jitter,
            "clear_library": clear.library, "folder": folder, "calls": calls}


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def print_sealed_beside_clear(result, out=sys.stdout):
    w = out.write
    loss = "%d %% random loss on A's NAT uplink" % result["loss_percent"] \
        if result["loss_percent"] else "no loss"
    if result["jitter_ms"]:
        loss += ", a random delay of 0 to %g ms" % result["jitter_ms"]
    w("\n== sealed beside clear: the two-party call through 2 %s NATs, %g s, %s;\n"
      "   %d calls each, alternating; the clear calls with the library given\n\n"
      % (audio_lab.NAT_KIND, result["seconds"], loss, result["rounds"]))
    rows = [("set-up A ms", lambda c: c["setup_ms"]["A"], "%.0f"),
            ("set-up B ms", lambda c: c["setup_ms"]["B"], "%.0f"),
            ("A -> B delay ms", lambda c: c["delay_ms"]["A-B"], "%.1f"),
            ("B -> A delay ms", lambda c: c["delay_ms"]["B-A"], "%.1f"),
            ("A -> B segSNR dB", lambda c: c["seg_snr_db"]["A-B"], "%.2f"),
            ("B -> A segSNR dB", lambda c: c["seg_snr_db"]["B-A"], "%.2f"),
            ("A -> B LSD dB", lambda c: c["lsd_db"]["A-B"], "%.2f"),
            ("B -> A LSD dB", lambda c: c["lsd_db"]["B-A"], "%.2f"),
            ("late frames", lambda c: c["late"]["A-B"] + c["late"]["B-A"], "%d")]
    w("  %-17s %-32s %s\n" % ("median (each call)", "sealed", "clear"))
    for label, value, form in rows:
        cells = []
        for name in ("sealed", "clear"):
            values = [value(c) for c in result["calls"][name]]
            cells.append((form % median(values)) + " (" + ", ".join(form % v for v in values) + ")")
        w("  %-17s %-32s %s\n" % (label, cells[0], cells[1]))
    for name in ("sealed", "clear"):
        told = sorted(set("; ".join("%s: %s" % (who, ", ".join(
            "%s %s" % (peer, how) for peer, how in sorted(peers.items())))
            for who, peers in sorted(c["sealing"].items()))
            for c in result["calls"][name]))
        told = [t or "neither event" for t in told]
        w("  %-17s %s: %s\n" % ("hosts were told" if name == "sealed" else "", name,
                                  " | ".join(told)))
    w("\nFiles (WAV, spectrograms, result.json) in %s\n\n" % result["folder"])


def print_echo_report(result, out=sys.stdout):
    w = out.write
    w("\n== echo: each side's capture hears its output through a room (%s: delay ms, dB, tail ms),"
      " %g s calls%s\n\n" % (result["room"], result["seconds"],
                             ", module options %s" % ";".join(result["module_options"])
                             if result["module_options"] else ""))
    w("Single talk (A speaks, B is silent), the echo A hears back against A's speech,\n"
      "from 2 s on (goal: %d dB or lower, 20 dB below the room within %g s):\n"
      % (ECHO_GOAL_DB, ECHO_SETTLED_GOAL_S))
    w("  canceller off: %6.1f dB\n" % result["echo_off_db"])
    w("  canceller on:  %6.1f dB (enhancement %.1f dB); %s\n" % (
        result["echo_on_db"], result["erle_db"],
        "below %d dB from %.1f s on, %.1f dB from then" % (
            audio_lab.ECHO_SETTLED_DB, result["settled_s"], result["echo_on_settled_db"])
        if result["settled_s"] is not None else "never below %d dB" % audio_lab.ECHO_SETTLED_DB))
    w("Double talk (both speak), B's speech as A hears it (goal: segSNR within %g dB of no echo):\n"
      % DOUBLE_TALK_GOAL_DB)
    for name, label in (("double-none", "no echo"), ("double-none-on", "no echo, canceller on"),
                        ("double-off", "echo, canceller off"), ("double-on", "echo, canceller on")):
        d = result["near"][name]
        w("  %-22s segSNR %5.2f dB, LSD %4.2f dB, delay %5.1f ms\n"
          % (label, d["seg_snr_db"], d["lsd_db"], d["delay_ms"]))
    near = result["near"]
    w("  echo, canceller on: %.2f dB of segSNR below no echo, %.2f dB below no echo with the\n"
      "  canceller on (what its own filtering costs without any echo: %.2f dB)\n" % (
          near["double-none"]["seg_snr_db"] - near["double-on"]["seg_snr_db"],
          near["double-none-on"]["seg_snr_db"] - near["double-on"]["seg_snr_db"],
          near["double-none"]["seg_snr_db"] - near["double-none-on"]["seg_snr_db"]))
    w("\nFiles in %s\n\n" % result["folder"])


def print_report(result, out=sys.stdout):
    form = "conference of three" if result["parties"] == 3 else "two-party call"
    nats = "%d %s NATs" % (result["parties"], result.get("nat_kind", audio_lab.NAT_KIND))
    loss = ("%d %% random loss on A's NAT uplink (both ways)" % result["loss_percent"]
            if result["loss_percent"] else "no loss")
    if result.get("jitter_ms"):
        loss += ", a random delay of 0 to %g ms on A's NAT uplink (both ways)" % result["jitter_ms"]
    w = out.write
    w("\n== %s through %s, %d s, %s\n\n" % (form, nats, result["seconds"], loss))
    w("Set-up, from `call` to OnCallConnected:\n")
    for path, times in result["setup_ms"].items():
        w("  %-4s %s\n" % (path, ", ".join("%s %.0f ms" % (who, ms)
                                           for who, ms in sorted(times.items()))))
    w("Audio, as each host was told (events 6 and 7):\n")
    for who, peers in sorted(result.get("sealing", {}).items()):
        w("  %s: %s\n" % (who, ", ".join("%s %s" % (peer, how)
                                          for peer, how in sorted(peers.items()))))
    when = "while punching" if result["parties"] == 2 else "during the call (every path)"
    w("Datagrams %s, besides audio (nftables on each host's link):\n" % when)
    for who, counts in sorted(result["punch"].items()):
        in_call = counts.get("to_peer_in_call")
        w("  %s: %d to the rendezvous server, %d to peers%s\n"
          % (who, counts["to_server"], counts["to_peer"],
             "" if in_call is None else " (%d in the whole call)" % in_call))
    relay = result.get("relay")
    if relay is not None:
        through = relay["to_relay"]["packets"] + relay["from_relay"]["packets"]
        w("Relayed through the TURN server: %s; %d datagrams (%d bytes) into its relay ports,\n"
          "  %d datagrams (%d bytes) out of them to the peers, %d datagrams to its server port\n"
          % ("yes" if through else "no", relay["to_relay"]["packets"], relay["to_relay"]["bytes"],
             relay["from_relay"]["packets"], relay["from_relay"]["bytes"],
             relay["to_server"]["packets"]))
    direct = result.get("direct_delay_ms")
    if direct:
        w("The relay's added delay, mouth-to-ear, beside the same call made direct through two\n"
          "  port-restricted NATs in a lab of its own just after: %s\n" % ", ".join(
              "%s -> %s %+.1f ms" % (d["from"], d["to"], d["delay_median_ms"] -
                                    direct["%s-%s" % (d["from"], d["to"])])
              for d in result["directions"]))
    w("\nAudio per direction: packets; mouth-to-ear delay by cross-correlation (the median\n"
      "of the seconds with speech, and their range); quality of the aligned signals:\n")
    w("  %-7s %5s %8s %11s %9s %8s %8s %11s %9s %6s\n" % (
        "", "sent", "received", "late", "concealed", "left out", "delay ms", "range",
        "segSNR dB", "LSD dB"))
    for d in result["directions"]:
        late = "%d (%.1f%%)" % (d["late"], 100.0 * d["late"] / d["received"] if d["received"] else 0)
        w("  %-7s %5d %8d %11s %9d %8d %8.1f %11s %9.2f %6.2f\n" % (
            "%s -> %s" % (d["from"], d["to"]), d["sent"], d["received"], late, d["concealed"],
            d["not_concealed"], d["delay_median_ms"],
            "%.0f-%.0f" % (d["delay_min_ms"], d["delay_max_ms"]), d["seg_snr_db"], d["lsd_db"]))
    w("\nFiles in %s:\n" % result["folder"])
    for d in result["directions"]:
        w("  %s -> %s: heard %s, sent (aligned) %s, spectrogram %s\n" % (
            d["from"], d["to"], os.path.basename(d["heard"]), os.path.basename(d["aligned"]),
            os.path.basename(d["spectrogram"]) if d["spectrogram"] else "(sox failed)"))
    w("  result.json: every figure above, and more\n\n")


def save_and_print(result, folder, as_json, report):
    """Writes result.json into `folder` and prints the result, as JSON or as
    `report` prints it; the exit status of a run that measured."""
    with open(os.path.join(folder, "result.json"), "w") as out:
        json.dump(result, out, indent=2)
    if as_json:
        json.dump(result, sys.stdout, indent=2)
        sys.stdout.write("\n")
    else:
        report(result)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--conference", action="store_true", help="three parties")
    parser.add_argument("--symmetric", action="store_true",
                        help="symmetric NATs: no direct path, the call goes through coturn")
    parser.add_argument("--echo", action="store_true",
                        help="echo through a simulated room: six calls")
    parser.add_argument("--seconds", type=float, default=DEFAULT_SECONDS,
                        help="how long the call runs once connected")
    parser.add_argument("--loss", type=int, default=0, metavar="PERCENT",
                        help="random loss on A's NAT uplink, 0 to 100")
    parser.add_argument("--jitter", type=float, default=0, metavar="MS",
                        help="a random delay of 0 to MS on A's NAT uplink, 0 to 200")
    parser.add_argument("--clear-library", metavar="PATH",
                        help="the call sealed beside the same call with this library"
                             " (a lab libVEQPhone.so whose calls stay clear), alternating")
    parser.add_argument("--rounds", type=int, default=2,
                        help="with --clear-library: calls of each kind")
    parser.add_argument("--echo-room", metavar="DELAY,GAIN,TAIL", default=ECHO_ROOM,
                        help="with --echo: the room (capture_room), default " + ECHO_ROOM)
    parser.add_argument("--module-options", metavar="TEXT", default="",
                        help="components options for both parties' audio modules, "
                             "e.g. 'adapt=off;fec=on;bitrate=40000'")
    parser.add_argument("--out", help="folder for the files (default: BUILD/demo-output/...)")
    parser.add_argument("--json", action="store_true", help="print result.json only")
    args = parser.parse_args()
    if not 0 <= args.loss <= 100 or args.seconds <= 0 or not 0 <= args.jitter <= 200:
        parser.error("--loss takes 0 to 100, --jitter 0 to 200, --seconds a positive number")

    ok, why = netlab.available()
    if not ok:
        sys.stderr.write("the demo builds network namespaces: %s (run it as root)\n" % why)
        return 2
    binaries = audio_lab.Binaries.from_build(args.build)
    missing = binaries.missing()
    if missing:
        sys.stderr.write("not built: %s\n" % ", ".join(missing))
        return 2
    if args.echo and (args.conference or args.loss or args.jitter or args.symmetric):
        parser.error("--echo takes neither --conference, --symmetric, --loss nor --jitter")
    if args.clear_library and (args.conference or args.echo or args.symmetric):
        parser.error("--clear-library takes neither --conference, --echo nor --symmetric")
    if args.rounds < 1:
        parser.error("--rounds takes a positive number")
    if args.clear_library and not os.path.exists(args.clear_library):
        sys.stderr.write("not found: %s\n" % args.clear_library)
        return 2
    form = ("conference" if args.conference else "echo" if args.echo else
            "sealed-beside-clear" if args.clear_library else "two-party") + (
        "-symmetric" if args.symmetric else "")
    folder = args.out or os.path.join(os.path.abspath(args.build), "demo-output",
                                      "%s-loss%d%s" % (form, args.loss,
                                                       "-jitter%g" % args.jitter
                                                       if args.jitter else ""))

    try:
        if args.clear_library:
            result = sealed_beside_clear(binaries, args.clear_library, folder, args.seconds,
                                         args.rounds, args.loss, args.jitter)
            return save_and_print(result, folder, args.json, print_sealed_beside_clear)
        if args.echo:
            result = echo_calls(binaries, folder, args.seconds, args.echo_room,
                                [o for o in args.module_options.split(";") if o])
            return save_and_print(result, folder, args.json, print_echo_report)
        nat_kind = "symmetric" if args.symmetric else audio_lab.NAT_KIND
        with audio_lab.AudioCallLab(binaries, folder, nat_kind) as lab:
            lab.module_options = [o for o in args.module_options.split(";") if o]
            if args.conference:
                result = lab.conference(args.seconds, args.loss, args.jitter)
            else:
                result = lab.two_party(args.seconds, args.loss, args.jitter)
        if args.symmetric and not args.conference:
            # The yardstick for the relay's added delay: the same call, direct,
            # through two port-restricted NATs, in a lab of its own.
            with audio_lab.AudioCallLab(binaries, os.path.join(folder, "direct")) as lab:
                direct = lab.two_party(args.seconds, args.loss, args.jitter)
            result["direct_delay_ms"] = {"%s-%s" % (d["from"], d["to"]): d["delay_median_ms"]
                                         for d in direct["directions"]}
    except BaseException:  # the lab is gone by now; say what failed
        traceback.print_exc()
        return 1
    return save_and_print(result, folder, args.json, print_report)


if __name__ == "__main__":
    sys.exit(main())
