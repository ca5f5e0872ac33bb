"""CPU per phone in a conference of 2, 5 and 10 parties, beside the traffic it
carries. A benchmark, run by hand as root (not a CTest test):

    PYTHONPATH=apps/lab python3 apps/bench/bench_conference.py --build build/none \
        [--parties 2,5,10] [--seconds 10] [--opus] [--flat]

Each party is a veq-host behind a port-restricted NAT of its own in a
namespace lab. With --flat each size is measured a second time with each
party a host of its own on the lab's public bridge, without a NAT: a datagram
then crosses one bridge and two veth pairs instead of two NATs, three bridges
and four veth pairs, so the kernel's share of the lab path can be told apart
from the phone's own cost. A calls every other party in turn; each one that
answers calls the persons already in the call, so every pair has its own
path. Every capture sends a frame each 10 ms: 100 packets a second from each
peer to each of the others. Once every pair is connected and a settling pause
has passed, the CPU time (user and system, /proc/PID/stat) of every veq-host
is read over --seconds, with the frames each phone found missing and the
context switches of all its threads (voluntary and not,
/proc/PID/task/*/status): each is a thread that slept and was woken, a cost of the phone itself.

Printed per size: CPU per phone in % of one core (mean and the highest, and
the mean of its user part: the rest is the kernel's, mostly the lab's
namespaces, bridge and NAT carrying each datagram sent), the context
switches per second per phone, the
datagrams each phone received and sent per second, and per phone the frames
found missing in the window (gaps in the frame numbers, or frames that
Opus lost or concealed). With Opus the missing frames are also told apart:
lost, concealed, and late (arrived after they were concealed), and by
receiver and sender ("D<-F:1": D made up one frame of F's), so that one
sender whose frame came late everywhere can be told from one receiver that
missed frames of several. The
yardstick beside it is the traffic: CPU per datagram handled.

With --yardstick BUILD, each size is measured with that build's programs
first and then with --build's, one after the other, so that both meet the
same load of the machine; the figures stand side by side.

With --threads the threads of phone A are listed by their context switches
a second and how many of them were wake-ups from a wait (the rest: put off
the processor for another thread, mostly a receiver woken by what it sent),
each with the system call it waits in at the end of the window (the receive
thread in recvmmsg, clocks and queues in futex).

With --opus the phones load the Opus components module (libVEQAudio.so)
playing a speech recording in a loop and rendering to nothing; without it,
the test components module.

With --goal each size is measured with both modules, the test components
first and then Opus, --rounds times, and the Opus phone is held to the goal
for the module's own overhead: its CPU at most 1.3 times the test-components
phone's of the same round plus the codec's own cost. That cost is measured
alone right after the round, by the build's veq-audio-bench (BM_PartyFrame):
one encode and a decode from each other party per 10 ms, each stream with its
own decoder, with the settings the phones' encoders had at the end of the
window (bitrate, expected loss, redundancy). It is measured twice: at the
call's pace (a frame each 10 ms, every decode after a sleep of its own, as
the phone's threads are woken), which is the yardstick of the verdict, and
back to back in a loop, whose warm caches make the same work cheaper; the
verdict against that one is printed beside it. Beside them stands the time the
phones spent in their codec's calls during the window (the module's
encode_ns and decode_ns counters), and what is left of the Opus phone's CPU
beyond the test components' once that is taken away: the module's own
overhead.
"""

import argparse
import collections
import json
import os
import statistics
import subprocess
import sys
import threading
import time

from veqlab import call_lab, netlab

NAT_KIND = "port-restricted"
FRAME_MS = 10
SETTLE_S = 2.0
NAMES = "ABCDEFGHIJKLMNOPQRST"
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User time and user plus system time of a process so far."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / TICKS, (int(fields[11]) + int(fields[12])) / TICKS


def context_switches(pid):
    """Context switches of all threads of a process so far, voluntary and not."""
    total = 0
    folder = "/proc/%d/task" % pid
    for task in os.listdir(folder):
        try:
            with open(os.path.join(folder, task, "status")) as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass        # a thread that ended meanwhile
    return total


# System calls a thread may be waiting in, by number (x86-64), to tell the
# threads of a phone apart in --threads.
WAIT_CALLS = {0: "read", 7: "poll", 23: "select", 35: "nanosleep", 45: "recvfrom",
              47: "recvmsg", 202: "futex", 230: "clock_nanosleep", 232: "epoll_wait",
              271: "ppoll", 281: "epoll_pwait", 299: "recvmmsg"}


def thread_switches(pid):
    """{tid: (voluntary, involuntary) context switches so far} of every thread
    of a process: the first a thread that slept and was woken, the second one
    that was put off its processor for another (the wake-up of a receiver of
    what it sent, often)."""
    result = {}
    folder = "/proc/%d/task" % pid
    for task in os.listdir(folder):
        try:
            counts = [0, 0]
            with open(os.path.join(folder, task, "status")) as status:
                for line in status:
                    if line.startswith("voluntary_ctxt_switches"):
                        counts[0] = int(line.split()[1])
                    elif line.startswith("nonvoluntary_ctxt_switches"):
                        counts[1] = int(line.split()[1])
            result[int(task)] = tuple(counts)
        except FileNotFoundError:
            pass        # a thread that ended meanwhile
    return result


def waiting_in(pid, tid):
    """The system call a thread is in now, by name ("running" when none)."""
    try:
        with open("/proc/%d/task/%d/syscall" % (pid, tid)) as call:
            first = call.read().split()[0]
    except (FileNotFoundError, IndexError, PermissionError):
        return "?"
    if first == "running" or not first.lstrip("-").isdigit():
        return first
    return WAIT_CALLS.get(int(first), "call %s" % first)


def udp_counts(node):
    """Datagrams received and sent by the namespace so far (its UDP counters)."""
    text = node.run(["cat", "/proc/net/snmp"])
    lines = [line.split() for line in text.splitlines() if line.startswith("Udp:")]
    values = dict(zip(lines[0][1:], (int(v) for v in lines[1][1:])))
    return values["InDatagrams"], values["OutDatagrams"]


class ConferenceLab(call_lab.CallLab):
    def __init__(self, binaries, opus_components, speech, flat):
        super().__init__(binaries)
        self.opus_components = opus_components
        self.speech = speech
        self.flat = flat

    def party(self, identity):
        node = self.lab.add_host(None if self.flat else self.lab.add_nat(NAT_KIND))
        if not self.opus_components:
            phone = self.phone(node, identity, auto_answer=1)
        else:
            channel = "chat-with-" + identity
            options = ";".join(["capture=file", "capture_file=" + self.speech, "capture_loop=on",
                                "render=null"])
            argv = [self.binaries.host, "--id", identity, "--channel", channel,
                    "--components", self.opus_components, "--components-options", options,
                    "--relay", self.socket, "--library", self.binaries.library,
                    "--auto-answer", "1"]
            folder = os.path.join(self.folder, identity)
            os.makedirs(folder, exist_ok=True)
            process = self.lab.spawn(node, argv, name=identity, cwd=folder)
            phone = call_lab.Phone(process, identity, channel)
            self.phones.append(phone)
            phone.wait({"op": "Ready", "phone": True, "relay": True})
            if not phone.wait({"op": "Start"})["result"]:
                raise AssertionError("%s: Start failed" % identity)
        phone.node = node
        return phone


def connected_to(phone, others):
    for other in others:
        phone.wait({"kind": "notify", "op": "OnCallConnected", "peerId": other.identity},
                   call_lab.CONNECT_S)


def missing(phone, opus):
    """Frames found missing so far, over all sources of one phone: gaps in the
    frame numbers (test components) or frames lost or concealed (Opus), with
    Opus's lost, concealed and late apart."""
    report = phone.report()
    if opus:
        streams = report["codec"]["streams"]
        parts = tuple(sum(s[key] for s in streams) for key in ("lost", "concealed", "late"))
        by_stream = {s["id"]: s["lost"] + s["concealed"] for s in streams}
        return parts[0] + parts[1], parts, by_stream
    return (sum(s["gaps"] + s["damaged"] for s in report.get("sources", {}).values()), (0, 0, 0),
            {})


def codec_seconds(phone):
    """The time an Opus phone has spent in its codec's calls so far; None from a
    module that does not count it."""
    codec = phone.report()["codec"]
    if "encode_ns" not in codec:
        return None
    return (codec["encode_ns"] + codec["decode_ns"]) / 1e9


def encoder_settings(phone):
    """The settings of a phone's Opus encoder now, as the audio bench takes them."""
    encoder = phone.report()["codec"]["encoder"]
    return "bitrate=%d;loss_percent=%d;fec=%s" % (encoder["bitrate"], encoder["loss_percent"],
                                                  "on" if encoder["fec"] else "off")


def measure(binaries, parties, seconds, opus_components, speech, flat, threads=False):
    with ConferenceLab(binaries, opus_components, speech, flat) as lab:
        opus = bool(opus_components)
        phones = [lab.party(NAMES[i]) for i in range(parties)]
        first = phones[0]
        for index, callee in enumerate(phones[1:], start=1):
            first.command("call " + callee.identity)
            # The callee calls the ones already in the call on its own.
            waits = [threading.Thread(target=connected_to, args=(callee, phones[:index]))]
            for thread in waits:
                thread.start()
            for thread in waits:
                thread.join()
        for phone in phones:
            connected_to(phone, [p for p in phones if p is not phone])
        time.sleep(SETTLE_S)

        def snapshot():
            return {
                "cpu": {p.identity: cpu_seconds(p.process.pid) for p in phones},
                "switches": {p.identity: context_switches(p.process.pid) for p in phones},
                "udp": {p.identity: udp_counts(p.node) for p in phones},
                "missing": {p.identity: missing(p, opus) for p in phones},
                "codec": {p.identity: codec_seconds(p) if opus else 0 for p in phones},
                "time": time.monotonic(),
            }

        senders = ({p.report()["codec"]["encoder_stream"]: p.identity for p in phones}
                   if opus else {})
        before = snapshot()
        first_threads = thread_switches(first.process.pid) if threads else {}
        time.sleep(seconds)
        after = snapshot()
        last_threads = thread_switches(first.process.pid) if threads else {}
        elapsed = after["time"] - before["time"]
        result = {"parties": parties, "seconds": elapsed, "phones": {}, "threads": []}
        for tid, (voluntary, involuntary) in sorted(last_threads.items()):
            was = first_threads.get(tid, (0, 0))
            woken = (voluntary - was[0]) / elapsed
            put_off = (involuntary - was[1]) / elapsed
            if (woken + put_off) * seconds > 1:
                result["threads"].append((tid, woken + put_off, woken,
                                          waiting_in(first.process.pid, tid)))
        for phone in phones:
            me = phone.identity
            user = (after["cpu"][me][0] - before["cpu"][me][0]) / elapsed
            cpu = (after["cpu"][me][1] - before["cpu"][me][1]) / elapsed
            received = (after["udp"][me][0] - before["udp"][me][0]) / elapsed
            sent = (after["udp"][me][1] - before["udp"][me][1]) / elapsed
            short = after["missing"][me][0] - before["missing"][me][0]
            parts = tuple(a - b for a, b in zip(after["missing"][me][1], before["missing"][me][1]))
            was = before["missing"][me][2]
            sources = {senders.get(stream, "?"): count - was.get(stream, 0)
                       for stream, count in after["missing"][me][2].items()
                       if count > was.get(stream, 0)}
            switches = (after["switches"][me] - before["switches"][me]) / elapsed
            codec = (None if after["codec"][me] is None
                     else (after["codec"][me] - before["codec"][me]) / elapsed)
            result["phones"][me] = {"cpu": cpu, "user": user, "received": received, "sent": sent,
                                    "short": short, "parts": parts, "sources": sources,
                                    "switches": switches, "codec": codec}
        result["encoders"] = [encoder_settings(p) for p in phones] if opus else []
        lab.quit_all()
        return result


def print_result(result, components):
    phones = result["phones"].values()
    cpus = [p["cpu"] for p in phones]
    user = statistics.mean(p["user"] for p in phones)
    received = statistics.mean(p["received"] for p in phones)
    sent = statistics.mean(p["sent"] for p in phones)
    per_datagram_us = statistics.mean(cpus) / (received + sent) * 1e6 if received + sent else 0
    short = sum(p["short"] for p in phones)
    parts = [sum(p["parts"][i] for p in phones) for i in range(3)]
    switches = statistics.mean(p["switches"] for p in phones)
    print("%2d parties (%s): CPU per phone %5.2f %% of a core (highest %5.2f %%, user %4.2f %%), "
          "%5.0f context switches/s; "
          "per phone %5.0f datagrams/s in, %5.0f out: %4.1f us CPU per datagram; "
          "frames missing in %.1f s: %d%s"
          % (result["parties"], components, 100 * statistics.mean(cpus), 100 * max(cpus), 100 * user,
             switches, received, sent, per_datagram_us, result["seconds"], short,
             " (lost %d, concealed %d, late %d; receiver<-sender: %s)"
             % (parts[0], parts[1], parts[2],
                " ".join("%s<-%s:%d" % (me, sender, count)
                         for me, p in result["phones"].items()
                         for sender, count in sorted(p["sources"].items())))
             if any(parts) else ""), flush=True)
    if result["threads"]:
        print("    threads of A by context switches/s (of them woken from a wait; the call it"
              " waits in): " + ", ".join("%d: %.0f (%.0f; %s)" % t
                                         for t in sorted(result["threads"], key=lambda t: -t[1])),
              flush=True)


def codec_alone(build, parties, settings):
    """The codec's CPU per 10 ms frame of one party, measured alone: microseconds
    at the call's pace and back to back (veq-audio-bench's BM_PartyFrame)."""
    program = os.path.join(os.path.abspath(build), "apps", "demo", "veq-audio-bench")
    environment = dict(os.environ, VEQ_AUDIO_BENCH_OPTIONS=settings)
    output = subprocess.run(
        [program, "--benchmark_filter=^BM_PartyFrame/%d/[01]/" % (parties - 1),
         "--benchmark_format=json"], env=environment, check=True, capture_output=True,
        text=True).stdout
    figures = {}
    for entry in json.loads(output)["benchmarks"]:
        paced = entry["name"].split("/")[2] == "1"
        figures["paced" if paced else "loop"] = entry["codec_us"]
    return figures["paced"], figures["loop"]


def print_goal(parties, label, test, opus, build):
    """The goal's formula and verdict for one round: Opus at most 1.3 times the
    test components plus the codec alone."""
    test_cpu = 100 * statistics.mean(p["cpu"] for p in test["phones"].values())
    opus_cpu = 100 * statistics.mean(p["cpu"] for p in opus["phones"].values())
    settings, phones = collections.Counter(opus["encoders"]).most_common(1)[0]
    paced_us, loop_us = codec_alone(build, parties, settings)

    def verdict(codec_us):
        # Microseconds per 10 ms frame are hundredths of a percent of a core.
        goal = 1.3 * test_cpu + codec_us / 100
        margin = goal - opus_cpu
        return goal, ("met, %.2f points to spare" % margin if margin >= 0
                      else "missed by %.2f points" % -margin)

    goal, said = verdict(paced_us)
    loop_goal, loop_said = verdict(loop_us)
    codecs = [p["codec"] for p in opus["phones"].values()]
    in_place = ""
    if None not in codecs:
        in_place_cpu = 100 * statistics.mean(codecs)
        in_place = (". In the phones the codec's calls took %.2f %% of a core (%.1f us per "
                    "10 ms), the rest of Opus beyond the test components %.2f points"
                    % (in_place_cpu, in_place_cpu * 100, opus_cpu - test_cpu - in_place_cpu))
    print("    goal (%s): Opus %.2f %% <= 1.3 x test components %.2f %% + codec alone %.2f %% "
          "= %.2f %%: %s. The codec alone: 1 encode and %d decodes per 10 ms (%s, the encoder "
          "of %d of %d phones) %.1f us at the call's pace; %.1f us back to back, with which the "
          "goal is %.2f %%: %s%s"
          % (label, opus_cpu, test_cpu, paced_us / 100, goal, said, parties - 1, settings,
             phones, len(opus["encoders"]), paced_us, loop_us, loop_goal, loop_said, in_place),
          flush=True)


def build_binaries(build, opus):
    build = os.path.abspath(build)
    binaries = call_lab.Binaries(
        host=os.path.join(build, "apps", "host", "veq-host"),
        relay=os.path.join(build, "apps", "host", "veq-chat-relay"),
        library=os.path.join(build, "lab", "libVEQPhone.so"),
        components=os.path.join(build, "apps", "test_components", "libveq_test_components.so"),
        server=os.path.join(build, "apps", "rendezvous", "veq-rendezvous"))
    opus_components = speech = None
    if opus:
        opus_components = os.path.join(build, "apps", "audio_components", "libVEQAudio.so")
        speech = os.path.join(build, "speech", "speech-a.wav")
    return binaries, opus_components, speech


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--yardstick", help="another build folder, measured alternately beside it")
    parser.add_argument("--parties", default="2,5,10", help="sizes, comma-separated")
    parser.add_argument("--seconds", type=float, default=10.0, help="measuring window")
    parser.add_argument("--opus", action="store_true", help="the Opus components module")
    parser.add_argument("--threads", action="store_true",
                        help="also print the threads of phone A by their context switches")
    parser.add_argument("--flat", action="store_true",
                        help="also measure each size with every party on the public bridge, no NATs")
    parser.add_argument("--goal", action="store_true",
                        help="both modules in each round, and the Opus phone held to its goal")
    parser.add_argument("--rounds", type=int, default=1, help="rounds of each measurement")
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds takes 1 or more")
    ok, why = netlab.available()
    if not ok:
        sys.stderr.write("the benchmark builds network namespaces: %s (run it as root)\n" % why)
        return 2
    builds = [("yardstick", args.yardstick)] if args.yardstick else []
    builds.append(("this build", args.build))
    modules = (False, True) if args.goal else (args.opus,)
    for parties in (int(n) for n in args.parties.split(",")):
        if not 2 <= parties <= len(NAMES):
            parser.error("--parties takes sizes of 2 to %d" % len(NAMES))
        for flat in ((False, True) if args.flat else (False,)):
            for round_number in range(1, args.rounds + 1):
                for label, build in builds:
                    results = {}
                    for opus in modules:
                        binaries, opus_components, speech = build_binaries(build, opus)
                        results[opus] = measure(binaries, parties, args.seconds, opus_components,
                                                speech, flat, args.threads)
                        names = ["Opus" if opus else "test components"]
                        names += ["flat"] if flat else ([] if not args.flat else ["NATs"])
                        if args.yardstick:
                            names.append(label)
                        if args.rounds > 1:
                            names.append("round %d" % round_number)
                        print_result(results[opus], ", ".join(names))
                    if args.goal:
                        where = ["flat" if flat else "NATs"]
                        if args.yardstick:
                            where.append(label)
                        if args.rounds > 1:
                            where.append("round %d" % round_number)
                        # The codec is measured by this build's bench for either build.
                        print_goal(parties, ", ".join(where), results[False], results[True],
                                   args.build)
    return 0


if __name__ == "__main__":
    sys.exit(main())
