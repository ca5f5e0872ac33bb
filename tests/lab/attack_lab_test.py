"""Attacks on live calls from the public side, as an attacker would make them.

    PYTHONPATH=apps/lab python3 tests/lab/attack_lab_test.py --host ... --relay ... --library ... \
        --components ... --server ... --driver ... [case ...]

The attacker sits on a public host. It learns a client's channel id and its
NAT's public endpoint from the traffic on the public side (a tap on the
victim's NAT uplink), and forges datagrams with a raw socket: with the
rendezvous server's address as their source they pass a port-restricted NAT.
One case per fault, each in a lab of its own, side by side:

  redirect      one PAIR_INVITEE naming a connected caller: no audio reaches
                the attacker and both phones keep their frames
  amplify       300 PAIR_INVITER naming an inviter that is punching, with a
                victim's endpoint as the peer: the victim gets nothing, the
                client's threads and CPU stay those of one call
  memory        5,000 PAIR_LAN naming a connected client: its memory and
                threads stay flat
  malformed     100,000 malformed datagrams from the peer's endpoint at a
                phone in a call: the call keeps its frames
  relayed       a call relayed by coturn: 300 probes and 300 DATA from a
                stranger to the caller's relayed address and a forged
                relayed address for the callee: nothing reaches the
                attacker, the call keeps its frames

Every case prints one "figures" JSON line (what the attacker sent, what the
phone sent because of it) before it checks. Exits 0 when all pass, 1 on a
failure, 77 where the lab cannot be built.
"""

import argparse
import functools
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

from veqlab import attacker, call_lab, netlab, testing
from veqlab.call_lab import place_call, wait_connected
from veqlab.testing import check

ATTACKER_PORT = 40000
VICTIM_PORT = 41000
SEE_S = 20.0             # for the tap to see a message
WINDOW_S = 3.0           # audio counted after an attack
KEPT_FRAMES = 0.9        # of the frames sent in a window, at least this many arrive
AMPLIFY_MESSAGES = 300
AMPLIFY_WATCH_S = 8.0    # after the spoofed pairings: the inviter is still punching
MEMORY_WARM_UP = 1000   # messages before the measure: caches and logs settle
MEMORY_MESSAGES = 5000
MEMORY_GROWTH_KB = 4096  # under 1 kB a message; a worker kept per message is 8 kB
FLOOD_DATAGRAMS = 100000
FLOOD_PACE_US = 50
EXTRA_THREADS = 2        # over the client's own before the attack
REGISTER_S = 10.0
CONNECT_S = 30.0
EXIT_S = 15.0


def figures(name, **values):
    print(json.dumps(dict(values, op="figures", case=name)), flush=True)


# --- what the attacker runs -----------------------------------------------

class Attacker:
    def __init__(self, lab, script):
        self.lab = lab
        self.script = script
        self.node = lab.add_host()   # on the public side

    def tap(self, nat):
        """Watches the public side of `nat`'s uplink, from now on."""
        process = self.lab.spawn(self.lab.public, [sys.executable, self.script, "tap",
                                                   "n%d" % nat.index], name="tap")
        process.wait_for({"op": "listening"}, 10)
        return process

    def sink(self, node, port):
        process = self.lab.spawn(node, [sys.executable, self.script, "sink", node.address,
                                        str(port)], name="sink")
        process.wait_for({"op": "listening"}, 10)
        return process

    def forge(self, src, sport, dst, dport, payload, count=1, pace_us=0):
        process = self.lab.spawn(self.node, [sys.executable, self.script, "spoof", src,
                                             str(sport), dst, str(dport), str(count),
                                             payload.hex(), str(pace_us)], name="spoof")
        return process.wait_for({"op": "spoofed"}, 120)

    def flood(self, src, sport, dst, dport, count, pace_us):
        process = self.lab.spawn(self.node, [sys.executable, self.script, "flood", src,
                                             str(sport), dst, str(dport), str(count), "1",
                                             str(pace_us)], name="flood")
        return process.wait_for({"op": "spoofed"}, 300)


def sink_counts(sink):
    since = len(sink.events())
    sink.send_line("report")
    return sink.wait_for({"op": "sink"}, 10, since)


def seen(tap, predicate):
    return tap.wait_for(lambda e: e.get("op") == "seen" and predicate(e), SEE_S)


def data_to(tap, nat):
    """A DATA message on its way into `nat`: its receiver's channel id and
    the NAT's public endpoint."""
    return seen(tap, lambda e: e["type"] == attacker.DATA and e["dst"] == nat.address)


def pairing(kind, peer, peer_port, invitee_channel, inviter_channel, extra=()):
    return attacker.p2p_message(kind, [(1, peer), (2, str(peer_port)),
                                       (3, "1111AAAA-2222-3333-4444-555566667777"),
                                       (4, invitee_channel), (5, inviter_channel)] + list(extra))


# --- what the test looks at -----------------------------------------------

def proc_status(pid):
    """Threads, resident memory in kB and CPU time in ms of a process."""
    values = {}
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            key, _, value = line.partition(":")
            values[key] = value.split()
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return {"threads": int(values["Threads"][0]), "rss_kb": int(values["VmRSS"][0]),
            "cpu_ms": (int(fields[11]) + int(fields[12])) * 1000.0 / ticks}


class Watch:
    """Samples a process's status every 50 ms; keeps the largest thread count."""

    def __init__(self, pid):
        self.pid = pid
        self.max_threads = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.max_threads = max(self.max_threads, proc_status(self.pid)["threads"])
            except (OSError, ValueError):
                return
            self._stop.wait(0.05)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.max_threads


def audio_window(receiver, sender, seconds=WINDOW_S):
    """(frames `sender` captured, frames of it `receiver` rendered) over a window."""
    sent0, got0 = sender.report()["frames_captured"], receiver.frames_from(sender.identity)
    time.sleep(seconds)
    sent1, got1 = sender.report()["frames_captured"], receiver.frames_from(sender.identity)
    return sent1 - sent0, got1 - got0


def check_frames(receiver, sender, window):
    sent, got = window
    check(sent > 0, "%s captured nothing" % sender.identity)
    check(got >= KEPT_FRAMES * sent, "%s rendered %d of %d frames of %s"
          % (receiver.identity, got, sent, sender.identity))


def call_between_two_nats(calls):
    lab = calls.lab
    nat_a, nat_b = lab.add_nat("port-restricted"), lab.add_nat("port-restricted")
    a = calls.phone(lab.add_host(nat_a), "A")
    b = calls.phone(lab.add_host(nat_b), "B")
    return nat_a, nat_b, a, b


def start_call(a, b):
    place_call(a, b, answer=1)
    wait_connected(a, b)
    a.wait_frames("B", call_lab.FRAMES_FOR_AUDIO)
    b.wait_frames("A", call_lab.FRAMES_FOR_AUDIO)


# --- the cases --------------------------------------------------------------

def case_redirect(binaries, args):
    """One forged PAIR_INVITEE must not take a connected call's audio."""
    with call_lab.CallLab(binaries) as calls:
        bad = Attacker(calls.lab, args.attacker)
        nat_a, nat_b, a, b = call_between_two_nats(calls)
        tap = bad.tap(nat_a)
        start_call(a, b)
        into_a = data_to(tap, nat_a)           # A's channel id and A's NAT endpoint
        tap.stop()
        sink = bad.sink(bad.node, ATTACKER_PORT)
        message = pairing(attacker.PAIR_INVITEE, bad.node.address, ATTACKER_PORT,
                          into_a["items"]["1"], "9999AAAA-2222-3333-4444-555566667777")
        sent = bad.forge(netlab.SERVER_ADDRESS, 6060, into_a["dst"], into_a["dport"], message)
        time.sleep(1.0)   # the time the fault took to show
        at_a, at_b = audio_window(a, b), audio_window(b, a)
        stolen = sink_counts(sink)
        figures("redirect", attacker_bytes=sent["bytes"], stolen_datagrams=stolen["datagrams"],
                stolen_bytes=stolen["bytes"], frames_at_a=at_a, frames_at_b=at_b,
                per_attacker_byte=round(stolen["bytes"] / sent["bytes"], 2))
        check(stolen["datagrams"] == 0, "%d datagrams reached the attacker" % stolen["datagrams"])
        check_frames(a, b, at_a)
        check_frames(b, a, at_b)
        check(a.in_call() and b.in_call(), "a side left the call")
        calls.quit_all()


def case_malformed(binaries, args):
    """A flood of malformed datagrams from the peer's endpoint leaves the call
    with all its frames, and the phone answers none of them."""
    with call_lab.CallLab(binaries) as calls:
        bad = Attacker(calls.lab, args.attacker)
        nat_a, nat_b, a, b = call_between_two_nats(calls)
        tap = bad.tap(nat_a)
        start_call(a, b)
        into_a = data_to(tap, nat_a)           # B's endpoint is its source
        tap.stop()
        result = {}
        flooding = threading.Thread(target=lambda: result.update(bad.flood(
            into_a["src"], into_a["sport"], into_a["dst"], into_a["dport"], FLOOD_DATAGRAMS,
            FLOOD_PACE_US)))
        before = proc_status(a.process.pid)
        flooding.start()
        windows = []
        while flooding.is_alive():
            windows.append(audio_window(a, b, 1.0))
        flooding.join()
        after = proc_status(a.process.pid)
        sent = sum(w[0] for w in windows)
        got = sum(w[1] for w in windows)
        figures("malformed", attacker_datagrams=result.get("count"),
                attacker_bytes=result.get("bytes"), frames_sent=sent, frames_rendered=got,
                cpu_ms=round(after["cpu_ms"] - before["cpu_ms"]),
                rss_growth_kb=after["rss_kb"] - before["rss_kb"])
        check(result.get("count", 0) >= FLOOD_DATAGRAMS - 1, "the flood did not go out: %r" % result)
        check_frames(a, b, (sent, got))
        check_frames(b, a, audio_window(b, a))
        check(a.in_call() and b.in_call(), "a side left the call")
        calls.quit_all()


def case_relayed(binaries, args):
    """A call relayed by coturn between two symmetric NATs: probes and call
    data sent to the caller's relayed address by a stranger are dropped by the
    relay (its permission is for B's address alone), a forged relayed address
    (from the server's address) does not re-point B, and the call keeps its
    frames; nothing reaches the attacker."""
    with call_lab.CallLab(binaries, with_server="turn") as calls:
        bad = Attacker(calls.lab, args.attacker)
        lab = calls.lab
        nat_a, nat_b = lab.add_nat("symmetric"), lab.add_nat("symmetric")
        a = calls.phone(lab.add_host(nat_a), "A")
        b = calls.phone(lab.add_host(nat_b), "B")
        tap = bad.tap(nat_b)
        start_call(a, b)
        # B's call data goes to A's relayed address, and A's comes from it.
        to_relay = seen(tap, lambda e: e["type"] == attacker.DATA and e["src"] == nat_b.address)
        into_b = data_to(tap, nat_b)
        tap.stop()
        relayed, relayed_port = to_relay["dst"], to_relay["dport"]
        check(relayed == calls.turn.address, "B's data goes to %s, not the relay" % relayed)
        sink = bad.sink(bad.node, ATTACKER_PORT)
        probe = attacker.p2p_message(attacker.HOLE_PROBE, [
            (1, "1111AAAA-2222-3333-4444-555566667777"), (2, to_relay["items"]["1"])])
        data = attacker.p2p_message(attacker.DATA, [
            (1, to_relay["items"]["1"]), (2, "S"), (3, "not audio")])
        sent = bad.forge(bad.node.address, ATTACKER_PORT, relayed, relayed_port, probe,
                         count=AMPLIFY_MESSAGES, pace_us=1000)
        sent_data = bad.forge(bad.node.address, ATTACKER_PORT, relayed, relayed_port,
                              data, count=AMPLIFY_MESSAGES, pace_us=1000)
        forged = attacker.p2p_message(67, [(1, into_b["items"]["1"]),
                                           (2, "%s:%d" % (bad.node.address, ATTACKER_PORT))])
        sent_forged = bad.forge(netlab.SERVER_ADDRESS, 6060, into_b["dst"], into_b["dport"],
                                forged)
        time.sleep(1.0)
        at_a, at_b = audio_window(a, b), audio_window(b, a)
        stolen = sink_counts(sink)
        figures("relayed", attacker_bytes=sent["bytes"] + sent_data["bytes"] + sent_forged["bytes"],
                stolen_datagrams=stolen["datagrams"], stolen_bytes=stolen["bytes"],
                frames_at_a=at_a, frames_at_b=at_b)
        check(stolen["datagrams"] == 0, "%d datagrams reached the attacker" % stolen["datagrams"])
        check_frames(a, b, at_a)
        check_frames(b, a, at_b)
        check(a.in_call() and b.in_call(), "a side left the call")
        calls.quit_all()


def p2p_pair(lab, driver, workdir, nat_i, nat_e, reuse_freed=False):
    """An inviter behind `nat_i` and an invitee behind `nat_e` (veq-p2p-driver),
    registered one after the other as in a call. With `reuse_freed`, an
    address sanitizer build hands freed memory out again at once instead of
    holding it back, so that its resident size shows what is kept."""
    prefix = []
    if reuse_freed:
        options = os.environ.get("ASAN_OPTIONS", "")
        prefix = ["env", "ASAN_OPTIONS=%s%squarantine_size_mb=0" % (options, ":" if options else "")]

    def spawn(nat, role, extra):
        cwd = os.path.join(workdir, role)
        os.makedirs(cwd, exist_ok=True)
        return lab.spawn(lab.add_host(nat), prefix + [driver] + extra, name=role, cwd=cwd)

    inviter = spawn(nat_i, "inviter", ["--inviter", "--peer-user", "invitee-user"])
    keys = inviter.wait_for({"op": "registered"}, REGISTER_S)
    invitee = spawn(nat_e, "invitee", [
        "--invitee", "--storage-id", str(keys["storage_id"]), "--seed", keys["seed"],
        "--channel-id", keys["channel_id"], "--peer-user", "inviter-user"])
    return inviter, invitee


def server_lab(binaries):
    lab = netlab.Lab()
    try:
        server = lab.spawn(lab.public, [binaries.server, "--bind", netlab.SERVER_ADDRESS],
                           name="rendezvous")
        call_lab.wait_line(server, "listening on", call_lab.SERVER_START_S)
    except BaseException:
        lab.close()
        raise
    return lab, server


def stats(driver):
    since = len(driver.events())
    driver.send_line("stats")
    return driver.wait_for({"op": "stats"}, 10, since)


def quit_drivers(*drivers):
    for driver in drivers:
        driver.send_line("quit")
    for driver in drivers:
        check(driver.wait_exit(EXIT_S) == 0, "%s did not exit cleanly" % driver.name)
        for marker in ("Sanitizer", "runtime error:"):
            check(marker not in driver.stderr_text(), "%s: sanitizer report" % driver.name)


def case_amplify(binaries, args, workdir):
    """300 forged PAIR_INVITER at a punching inviter, naming a victim."""
    lab, server = server_lab(binaries)
    with lab:
        bad = Attacker(lab, args.attacker)
        victim = lab.add_host()
        sink = bad.sink(victim, VICTIM_PORT)
        # Two symmetric NATs: both sides punch for the whole limit in vain.
        nat_i, nat_e = lab.add_nat("symmetric"), lab.add_nat("symmetric")
        tap = bad.tap(nat_i)
        inviter, invitee = p2p_pair(lab, args.driver, workdir, nat_i, nat_e)
        registration = seen(tap, lambda e: e["type"] == attacker.REGISTER_INVITER)
        tap.stop()
        server.wait_for_line(lambda line: "event=pair " in line, REGISTER_S)
        time.sleep(0.5)   # the pairing has reached the inviter: it punches
        before, sent_before = proc_status(inviter.pid), stats(inviter)["datagrams_sent"]
        watch = Watch(inviter.pid)
        message = pairing(attacker.PAIR_INVITER, victim.address, VICTIM_PORT,
                          "8888BBBB-2222-3333-4444-555566667777", registration["items"]["3"])
        sent = bad.forge(netlab.SERVER_ADDRESS, 6060, registration["src"],
                         registration["sport"], message, AMPLIFY_MESSAGES, 1000)
        time.sleep(AMPLIFY_WATCH_S)
        max_threads = watch.stop()
        after, sent_after = proc_status(inviter.pid), stats(inviter)["datagrams_sent"]
        at_victim = sink_counts(sink)
        figures("amplify", attacker_datagrams=sent["count"], attacker_bytes=sent["bytes"],
                victim_datagrams=at_victim["datagrams"], victim_bytes=at_victim["bytes"],
                per_attacker_byte=round(at_victim["bytes"] / sent["bytes"], 2),
                threads_before=before["threads"], threads_max=max_threads,
                cpu_ms=round(after["cpu_ms"] - before["cpu_ms"]),
                client_datagrams=sent_after - sent_before, window_s=AMPLIFY_WATCH_S)
        check(at_victim["datagrams"] == 0,
              "%d datagrams reached the victim" % at_victim["datagrams"])
        check(max_threads <= before["threads"] + EXTRA_THREADS,
              "threads rose from %d to %d" % (before["threads"], max_threads))
        # One call's punching: at most a pass every 10 ms, one datagram in each.
        one_call = int(AMPLIFY_WATCH_S * 1000 / 10)
        check(sent_after - sent_before <= one_call, "the inviter sent %d datagrams in %.0f s"
              % (sent_after - sent_before, AMPLIFY_WATCH_S))
        quit_drivers(inviter, invitee)


def case_memory(binaries, args, workdir):
    """5,000 forged PAIR_LAN at a connected client."""
    lab, server = server_lab(binaries)
    with lab:
        bad = Attacker(lab, args.attacker)
        nat_i, nat_e = lab.add_nat("port-restricted"), lab.add_nat("port-restricted")
        tap = bad.tap(nat_i)
        inviter, invitee = p2p_pair(lab, args.driver, workdir, nat_i, nat_e, reuse_freed=True)
        registration = seen(tap, lambda e: e["type"] == attacker.REGISTER_INVITER)
        tap.stop()
        for driver in (inviter, invitee):
            driver.wait_for({"op": "connected"}, CONNECT_S)
        message = pairing(attacker.PAIR_LAN, bad.node.address, ATTACKER_PORT,
                          registration["items"]["3"], "9999AAAA-2222-3333-4444-555566667777",
                          [(6, "10.66.0.1")])
        bad.forge(netlab.SERVER_ADDRESS, 6060, registration["src"], registration["sport"],
                  message, MEMORY_WARM_UP, 200)
        time.sleep(0.5)
        before, sent_before = proc_status(inviter.pid), stats(inviter)["datagrams_sent"]
        watch = Watch(inviter.pid)
        sent = bad.forge(netlab.SERVER_ADDRESS, 6060, registration["src"],
                         registration["sport"], message, MEMORY_MESSAGES, 200)
        time.sleep(1.0)
        max_threads = watch.stop()
        after, sent_after = proc_status(inviter.pid), stats(inviter)["datagrams_sent"]
        figures("memory", attacker_datagrams=sent["count"], attacker_bytes=sent["bytes"],
                rss_before_kb=before["rss_kb"], rss_after_kb=after["rss_kb"],
                threads_before=before["threads"], threads_max=max_threads,
                client_datagrams=sent_after - sent_before)
        check(after["rss_kb"] - before["rss_kb"] <= MEMORY_GROWTH_KB,
              "memory grew by %d kB" % (after["rss_kb"] - before["rss_kb"]))
        check(max_threads <= before["threads"] + EXTRA_THREADS,
              "threads rose from %d to %d" % (before["threads"], max_threads))
        quit_drivers(inviter, invitee)


CASES = {
    "redirect": lambda binaries, args, workdir: case_redirect(binaries, args),
    "amplify": case_amplify,
    "memory": case_memory,
    "malformed": lambda binaries, args, workdir: case_malformed(binaries, args),
    "relayed": lambda binaries, args, workdir: case_relayed(binaries, args),
}


class AttackLabTest(unittest.TestCase):
    def test_attacks_side_by_side(self):
        args = testing.ARGS
        args.attacker = attacker.__file__
        binaries = call_lab.Binaries.from_arguments(args)
        started = time.monotonic()
        workdir = tempfile.mkdtemp(prefix="veq-attack-")
        try:
            results = testing.side_by_side({
                name: functools.partial(CASES[name], binaries, args, os.path.join(workdir, name))
                for name in args.cases})
        finally:
            shutil.rmtree(workdir, ignore_errors=True)
        testing.report(self, results, started)


def arguments():
    parser = argparse.ArgumentParser()
    call_lab.Binaries.add_arguments(parser)
    parser.add_argument("--driver", required=True, help="veq-p2p-driver")
    parser.add_argument("cases", nargs="*", default=sorted(CASES))
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), needs_lab=True, paths=("driver",)))
