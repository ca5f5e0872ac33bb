"""Call set-up time and audio latency between two veq-host processes behind two
port-restricted NATs. A benchmark, run by hand as root (not a CTest test):

    PYTHONPATH=apps/lab python3 tests/e2e/bench_call.py --host ... --relay ... --library ... \
        --components ... --server ... [--calls 10] [--latency-seconds 5] \
        [--clear-library OTHER_BUILD/lab/libVEQPhone.so.0]

Set-up: from the moment "call B" is written to A's standard input to
OnCallConnected on A and on B, B answering automatically; and, when the
library seals the call's audio, to the event that says so (6) on each side,
from when on audio flows.

With --clear-library, a second pair of hosts, C calling D, uses that library
(a build whose calls stay in the clear) in the same lab, through the same
server, call for call alternating with A and B, and its figures are printed
beside theirs.

Latency: from a frame's capture at A to its arrival at B's render. Both hosts
are polled with "stats" every fraction of a millisecond; every line carries its
CLOCK_MONOTONIC time. A's capture count and B's last rendered frame number
place each frame's capture and arrival between two samples; a frame's latency
is taken between the middles of its two brackets, and the median half-width of
the brackets is printed as the figures' resolution.
"""

import argparse
import statistics
import sys
import threading
import time

import call_scenarios
from veqlab import call_lab, netlab

POLL_GAP_S = 0.0002         # between two stats commands to one host
SETTLE_S = 1.0              # after connecting, before latency sampling


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


def now_ms():
    return time.monotonic() * 1000.0  # CLOCK_MONOTONIC, as the hosts' time_ms


CLEAR = "clear library"
SEALED_EVENT = 6
NOT_SEALED_EVENT = 7


def one_setup(a, b, figures, sealing):
    """One call from a to b: the times to OnCallConnected and, with a library
    that seals, to the event that tells whether the audio is sealed, on both
    sides, into `figures`."""
    since_a, since_b = a.mark(), b.mark()
    start = now_ms()
    a.command("call " + b.identity)
    for phone, peer, since, side in ((a, b, since_a, "caller"), (b, a, since_b, "callee")):
        connected = phone.wait({"op": "OnCallConnected", "peerId": peer.identity},
                               call_lab.CONNECT_S, since)
        figures.setdefault("connected " + side, []).append(connected["time_ms"] - start)
        if not sealing:
            continue
        told = phone.wait(lambda e: e.get("op") == "OnPhoneEvent" and e.get("code") in (
            SEALED_EVENT, NOT_SEALED_EVENT), call_lab.WAIT_S, since)
        kind = "sealed" if told["code"] == SEALED_EVENT else "not sealed"
        figures.setdefault(kind + " " + side, []).append(told["time_ms"] - start)
    since_b = b.mark()
    a.run("hangup", "HangUp")
    b.wait({"op": "OnCallEnded", "peerId": a.identity}, call_lab.WAIT_S, since_b)


def measure_setup(pairs, calls):
    """{pair name: {figure: [ms, ...]}}, the pairs' calls alternating."""
    figures = {name: {} for name in pairs}
    for _ in range(calls):
        for name, (a, b) in pairs.items():
            one_setup(a, b, figures[name], name != CLEAR)
    return figures


def sample(phone, seconds, pick):
    """(time_ms, value) pairs from "stats" lines, polled for `seconds`."""
    since = phone.mark()
    end = time.monotonic() + seconds
    sent = 0
    while time.monotonic() < end:
        phone.command("stats")
        sent += 1
        time.sleep(POLL_GAP_S)
    deadline = time.monotonic() + call_lab.WAIT_S
    while (len([e for e in phone.process.events()[since:] if e.get("op") == "stats"]) < sent
           and time.monotonic() < deadline):
        time.sleep(0.05)
    samples = []
    for event in phone.process.events()[since:]:
        if event.get("op") == "stats" and isinstance(event.get("report"), dict):
            value = pick(event["report"])
            if value is not None:
                samples.append((event["time_ms"], value))
    return samples


def bracket(samples, first, last):
    """{frame: (time before, time after)} for each frame that changed state
    between two samples; `first` and `last` give the frames that did, from the
    values of the two samples."""
    times = {}
    for (t_before, v_before), (t_after, v_after) in zip(samples, samples[1:]):
        for frame in range(first(v_before), last(v_after) + 1):
            times[frame] = (t_before, t_after)
    return times


def measure_latency(a, b, seconds):
    source = a.identity
    captured, rendered = [], []
    threads = [
        threading.Thread(target=lambda: captured.extend(
            sample(a, seconds, lambda r: r.get("frames_captured")))),
        threading.Thread(target=lambda: rendered.extend(
            sample(b, seconds, lambda r: r.get("sources", {}).get(source, {}).get("last_seq")))),
    ]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    # Frame s has been captured once the count exceeds s, and has arrived once
    # the render's last frame number reaches s (frames arrive in order).
    capture = bracket(captured, lambda count: count, lambda count: count - 1)
    arrival = bracket(rendered, lambda last: last + 1, lambda last: last)
    latencies, widths = [], []
    for frame, (arrived_lo, arrived_hi) in arrival.items():
        if frame not in capture:
            continue
        captured_lo, captured_hi = capture[frame]
        latencies.append(((arrived_lo + arrived_hi) - (captured_lo + captured_hi)) / 2.0)
        widths.append((arrived_hi - arrived_lo + captured_hi - captured_lo) / 2.0)
    return latencies, statistics.median(widths)


def main():
    parser = argparse.ArgumentParser()
    call_lab.Binaries.add_arguments(parser)
    parser.add_argument("--calls", type=int, default=10)
    parser.add_argument("--latency-seconds", type=float, default=5.0)
    parser.add_argument("--clear-library", help="a phone library whose calls stay clear, "
                        "measured beside --library")
    args = parser.parse_args()
    ok, why = netlab.available()
    if not ok:
        print("cannot run: %s" % why)
        return 1
    with call_lab.CallLab(call_lab.Binaries.from_arguments(args)) as lab:
        def pair(caller, callee, library=None):
            one = lab.phone(lab.lab.add_host(lab.lab.add_nat("port-restricted")), caller,
                            library=library)
            other = lab.phone(lab.lab.add_host(lab.lab.add_nat("port-restricted")), callee,
                              auto_answer=1, library=library)
            return one, other

        pairs = {"library": pair("A", "B")}
        if args.clear_library:
            pairs[CLEAR] = pair("C", "D", args.clear_library)
        # Latency on the first call: a callee's render pool has ten places.
        latency = {}
        for name, (a, b) in pairs.items():
            a.command("call " + b.identity)
            call_scenarios.wait_connected(a, b)
            b.wait_frames(a.identity, call_lab.FRAMES_FOR_AUDIO)
            time.sleep(SETTLE_S)
            latency[name] = measure_latency(a, b, args.latency_seconds)
            since_b = b.mark()
            a.run("hangup", "HangUp")
            b.wait({"op": "OnCallEnded", "peerId": a.identity}, call_lab.WAIT_S, since_b)
        setups = measure_setup(pairs, args.calls)

        for name in pairs:
            print("%s: set-up from the call, %d calls (ms):" % (name, args.calls))
            for figure, values in sorted(setups[name].items()):
                print("  %-20s median %7.1f  min %7.1f  max %7.1f"
                      % (figure, statistics.median(values), min(values), max(values)))
            latencies, resolution = latency[name]
            print("  capture to far render, %d frames (ms): median %.2f  p99 %.2f  max %.2f"
                  % (len(latencies), statistics.median(latencies), percentile(latencies, 0.99),
                     max(latencies)))
            print("  (each figure within +-%.2f ms, the median half-width of its sampling "
                  "brackets)" % resolution)
        lab.quit_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
