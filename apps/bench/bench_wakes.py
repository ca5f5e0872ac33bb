"""Wakes a second of a veq-host before, during and after a call, thread by
thread. A benchmark, run by hand as root (not a CTest test):

    PYTHONPATH=apps/lab python3 apps/bench/bench_wakes.py --build build/none \
        [--yardstick OTHER-BUILD] [--seconds 10] [--rounds 1] [--opus]

Two veq-hosts, each behind a port-restricted NAT of its own in a namespace
lab, with the chat relay and the rendezvous server on the public side. Each
phone is started and left alone (before), then A calls B and the call runs
(during), then A hangs up and both are left alone again (after; from 6 s
after the hang-up, once the call's last sent datagrams have left the UDP
engine's table of unacknowledged ones, which keeps its worker sweeping). In each window the
context switches of every thread of both hosts are read from
/proc/PID/task/TID/status (voluntary and not): each is a thread that slept
and was woken. A host that only waits wakes only when it has work or must
stop; the figures say how often it wakes for neither.

Printed per window: the wakes a second of each host, and with --threads the
threads that woke more than once in the window, by name and id. With
--yardstick BUILD each round measures that build and then --build's, one
after the other, so that both meet the same load; the median and the spread
over the rounds are printed side by side.

With --opus the hosts load the Opus components module (libVEQAudio.so)
playing a speech recording and rendering to nothing; without it, the test
components module.
"""

import argparse
import os
import statistics
import sys
import time

from veqlab import call_lab, netlab

# The same programs as the conference benchmark, from the same build folder.
from bench_conference import build_binaries

NAT_KIND = "port-restricted"
SETTLE_S = 2.0          # after start and after connecting
# After hanging up: the call's last sent datagrams stay pending in the engine
# for 5 s (its worker sweeps them until then), and the call's last steps end.
SETTLE_AFTER_S = 6.0
WINDOWS = ("before", "during", "after")


def thread_switches(pid):
    """{tid: (name, context switches so far)} of every thread of a process."""
    result = {}
    folder = "/proc/%d/task" % pid
    for task in os.listdir(folder):
        try:
            with open(os.path.join(folder, task, "comm")) as comm:
                name = comm.read().strip()
            total = 0
            with open(os.path.join(folder, task, "status")) as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
            result[int(task)] = (name, total)
        except (FileNotFoundError, ProcessLookupError):
            pass        # a thread that ended meanwhile
    return result


class WakesLab(call_lab.CallLab):
    def __init__(self, binaries, opus_components, speech):
        super().__init__(binaries)
        self.opus_components = opus_components
        self.speech = speech

    def party(self, identity, auto_answer):
        node = self.lab.add_host(self.lab.add_nat(NAT_KIND))
        if not self.opus_components:
            return self.phone(node, identity, auto_answer=auto_answer)
        channel = "chat-with-" + identity
        options = ";".join(["capture=file", "capture_file=" + self.speech, "capture_loop=on",
                            "render=null"])
        argv = [self.binaries.host, "--id", identity, "--channel", channel,
                "--components", self.opus_components, "--components-options", options,
                "--relay", self.socket, "--library", self.binaries.library]
        if auto_answer:
            argv += ["--auto-answer", str(auto_answer)]
        folder = os.path.join(self.folder, identity)
        os.makedirs(folder, exist_ok=True)
        process = self.lab.spawn(node, argv, name=identity, cwd=folder)
        phone = call_lab.Phone(process, identity, channel)
        self.phones.append(phone)
        phone.wait({"op": "Ready", "phone": True, "relay": True})
        if not phone.wait({"op": "Start"})["result"]:
            raise AssertionError("%s: Start failed" % identity)
        return phone


def window(phones, seconds):
    """Per phone: (wakes a second in all, {tid: (name, wakes a second)})."""
    before = {p.identity: thread_switches(p.process.pid) for p in phones}
    start = time.monotonic()
    time.sleep(seconds)
    after = {p.identity: thread_switches(p.process.pid) for p in phones}
    elapsed = time.monotonic() - start
    result = {}
    for phone in phones:
        me = phone.identity
        threads = {}
        for tid, (name, count) in after[me].items():
            # A thread born in the window counts from zero.
            first = before[me].get(tid, (name, 0))[1]
            threads[tid] = (name, (count - first) / elapsed)
        result[me] = (sum(rate for _, rate in threads.values()), threads)
    return result


def measure(binaries, seconds, opus_components, speech):
    with WakesLab(binaries, opus_components, speech) as lab:
        a = lab.party("A", None)
        b = lab.party("B", 1)
        phones = [a, b]
        time.sleep(SETTLE_S)
        figures = {"before": window(phones, seconds)}
        a.command("call B")
        call_lab.wait_connected(a, b)
        time.sleep(SETTLE_S)
        figures["during"] = window(phones, seconds)
        since = b.mark()
        a.command("hangup")
        b.wait({"kind": "notify", "op": "OnCallEnded"}, call_lab.WAIT_S, since)
        time.sleep(SETTLE_AFTER_S)
        figures["after"] = window(phones, seconds)
        lab.quit_all()
        return figures


def summary(values):
    if len(values) == 1:
        return "%7.1f" % values[0]
    return "%7.1f (%.1f-%.1f)" % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--yardstick", help="another build folder, measured alternately beside it")
    parser.add_argument("--seconds", type=float, default=10.0, help="each window")
    parser.add_argument("--rounds", type=int, default=1, help="rounds of every build")
    parser.add_argument("--opus", action="store_true", help="the Opus components module")
    parser.add_argument("--threads", action="store_true", help="also print the busy threads")
    args = parser.parse_args()
    ok, why = netlab.available()
    if not ok:
        sys.stderr.write("the benchmark builds network namespaces: %s (run it as root)\n" % why)
        return 2
    if args.rounds < 1 or args.seconds <= 0:
        parser.error("--rounds and --seconds take positive values")
    builds = [("yardstick", args.yardstick)] if args.yardstick else []
    builds.append(("this build", args.build))
    # figures[label][window][phone] = [wakes a second, one per round]
    figures = {label: {w: {} for w in WINDOWS} for label, _ in builds}
    for round_index in range(args.rounds):
        for label, build in builds:
            binaries, opus_components, speech = build_binaries(build, args.opus)
            result = measure(binaries, args.seconds, opus_components, speech)
            for name in WINDOWS:
                for phone, (total, threads) in result[name].items():
                    figures[label][name].setdefault(phone, []).append(total)
                    if args.threads:
                        busy = ", ".join("%s/%d %.1f" % (n, tid, rate)
                                         for tid, (n, rate) in sorted(threads.items())
                                         if rate * args.seconds > 1)
                        print("round %d, %s, %s, %s: %.1f wakes/s: %s"
                              % (round_index + 1, label, name, phone, total, busy), flush=True)
    components = "Opus" if args.opus else "test components"
    print("wakes a second per veq-host (%s; %d round(s) of %.0f s; median (lowest-highest)):"
          % (components, args.rounds, args.seconds))
    for name in WINDOWS:
        for label, _ in builds:
            row = ", ".join("%s %s" % (phone, summary(values))
                            for phone, values in sorted(figures[label][name].items()))
            print("  %-6s %-10s %s" % (name, label, row), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
