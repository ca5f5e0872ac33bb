"""Three rendezvous servers behind one address, sharing registrations in Redis.

    PYTHONPATH=apps/lab python3 tests/lab/rendezvous_redis_lab_test.py --server PATH \
        --load PATH [--figures [--before PATH] [--seconds N]]

Built the way such services are deployed: a router namespace spreads the
clients' flows over three server namespaces by equal-cost routes with a hash
of addresses and ports; each server has the shared address on its loopback
and answers straight from it; no NAT in between. Redis runs in a namespace of
its own. The load generator sets up calls from 32 source addresses, so that
an inviter's and its invitee's registrations reach different servers.

Checks: calls connect across servers; killing one server mid-flow (and taking
its route away, as a health check would) loses at most the registrations in
flight on it and new calls still connect; a Redis restarted under load costs
only the set-ups it forgot, the servers had many requests in flight at once;
a stopped Redis makes the servers log it, count it and answer nothing, and
they serve again when it is back.
With --figures it also prints pairings/s, latency and CPU for one server in
memory, one with Redis and three with Redis (and, with --before PATH, another
build's server with Redis beside them). Run as root; exits 77 (skipped)
where namespaces or redis-server are unavailable.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

from veqlab import netlab, testing
from veqlab.testing import check

SHARED = "198.51.100.1"       # the one address every client sends to
REDIS = "198.19.9.2"
SOURCES = "198.18.78.1"         # the client's first source address
SOURCE_COUNT = 32
# Load generators side by side for the figures, each from SOURCE_COUNT
# addresses of its own: one alone cannot keep three servers busy.
FIGURE_LOADS = 3
INSTANCES = 3
START_TIMEOUT_S = 10.0
# The servers' per-source and per-/24 limits are off: here the load is the point.
NO_LIMITS = ["--source-requests-per-second", "0", "--source-answer-bytes-per-second", "0",
             "--subnet-requests-per-second", "0", "--subnet-answer-bytes-per-second", "0"]


class Topology:
    """The router, the client, the servers and Redis, in one lab."""

    def __init__(self, lab):
        self.lab = lab
        self.router = self._node("rt")
        for setting in ("net.ipv4.ip_forward=1", "net.ipv4.fib_multipath_hash_policy=1",
                        "net.ipv4.conf.all.rp_filter=0", "net.ipv4.conf.default.rp_filter=0"):
            self.router.run(["sysctl", "-qw", setting])
        self.client = self._link("cl", 0)
        for i in range(SOURCE_COUNT * FIGURE_LOADS):
            self.client.run(["ip", "addr", "add", "198.18.78.%d/32" % (i + 1), "dev", "lo"])
        self.router.run(["ip", "route", "add", "198.18.78.0/24", "via", "198.19.0.2"])
        self.instances = []
        for k in range(1, INSTANCES + 1):
            node = self._link("s%d" % k, k)
            node.run(["ip", "addr", "add", SHARED + "/32", "dev", "lo"])
            self.instances.append(node)
        self.db = self._link("db", 9)
        self.route([1, 2, 3])

    def _node(self, suffix):
        return netlab.Node(self.lab._namespace(suffix), "host", None, "eth0")

    def _link(self, suffix, index):
        """A namespace on the router's link 198.19.INDEX.0/24, routed through it."""
        node = self._node(suffix)
        outer = "%s%d" % (suffix[0], index)
        self.lab._veth("eth0", node.name, outer, self.router.name)
        node.address = "198.19.%d.2" % index
        node.run(["ip", "addr", "add", node.address + "/24", "dev", "eth0"])
        node.run(["ip", "link", "set", "eth0", "up"])
        node.run(["ip", "route", "add", "default", "via", "198.19.%d.1" % index])
        self.router.run(["ip", "addr", "add", "198.19.%d.1/24" % index, "dev", outer])
        self.router.run(["ip", "link", "set", outer, "up"])
        return node

    def route(self, instances):
        """The shared address through the given servers (1-based), hashed by flow."""
        hops = []
        for k in instances:
            hops += ["nexthop", "via", "198.19.%d.2" % k, "dev", "s%d" % k]
        self.router.run(["ip", "route", "replace", SHARED + "/32"] + hops)


class Run:
    def __init__(self, args, topology, workdir):
        self.args = args
        self.topology = topology
        self.workdir = workdir
        self.servers = {}
        self.redis = None

    def start_redis(self):
        self.redis = self.topology.lab.spawn(self.topology.db, [
            "redis-server", "--bind", REDIS, "--port", "6379", "--save", "", "--appendonly", "no",
            "--protected-mode", "no", "--dir", self.workdir], name="redis")
        self.redis.wait_for_line("Ready to accept connections", START_TIMEOUT_S)

    def start_server(self, k, store=True, program=None, flags=()):
        node = self.topology.instances[k - 1]
        argv = [program or self.args.server, "--bind", SHARED, "--metrics-file",
                self.metrics_path(k)]
        if store:   # True: the lab's Redis; else the URL of another store
            argv += ["--store", store if isinstance(store, str) else "redis://%s:6379" % REDIS]
        argv += NO_LIMITS + list(flags)
        server = self.topology.lab.spawn(node, argv, name="server %d" % k)
        server.wait_for_line("listening on", START_TIMEOUT_S)
        self.servers[k] = server
        return server

    def metrics_path(self, k):
        return os.path.join(self.workdir, "metrics-%d.prom" % k)

    def load(self, *flags, first=SOURCES):
        process = self.topology.lab.spawn(self.topology.client, [
            self.args.load, "--server", SHARED, "--bind-from", first,
            "--sources", str(SOURCE_COUNT)] + list(flags), name="load")
        return process

    @staticmethod
    def result(process, timeout):
        process.wait_exit(timeout)
        lines = [line for line in process.lines() if line.startswith("result ")]
        check(lines, "the load generator printed no result:\n" + process.stderr_text())
        return json.loads(lines[-1][len("result "):])


def storage_ids(lines, marker):
    found = set()
    for line in lines:
        if marker in line:
            for word in line.split():
                if word.startswith("storage="):
                    found.add(word[len("storage="):])
    return found


def metric(path, name):
    with open(path) as text:
        for line in text:
            if line.startswith(name + " "):
                return int(line.split()[-1])
    return None


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        check(time.monotonic() < deadline, "no %s within %.0f s" % (what, timeout))
        time.sleep(0.1)   # polling a file the server rewrites every second


def wait_for_new_line(process, text, since, timeout):
    """A line holding `text` among those `process` printed after its first
    `since` lines (earlier steps print the same events)."""
    wait_until(lambda: any(text in line for line in process.lines()[since:]), timeout,
               "'%s' from %s" % (text, process.name))


def across_servers(run):
    result = run.result(run.load("--mode", "closed", "--concurrency", "32", "--seconds", "3"),
                        30)
    check(result["failed"] == 0 and result["done"] > 100, "set-ups: %s" % result)
    crossed = 0
    for k, server in run.servers.items():
        made = storage_ids(server.lines(), "kind=inviter")
        paired = storage_ids(server.lines(), "event=pair ")
        check(paired, "server %d paired nothing" % k)
        crossed += len(paired - made)
    check(crossed > 0, "no pairing of a registration made on another server")
    return "%d set-ups, %d paired on another server than their inviter's" % (
        result["done"], crossed)


def killed_server(run):
    load = run.load("--mode", "open", "--rate", "100", "--seconds", "6")
    time.sleep(2)   # the flow is under way; the load runs for 6 s
    victim = run.servers.pop(INSTANCES)
    os.killpg(victim.pid, 9)
    run.topology.route(range(1, INSTANCES))
    result = run.result(load, 30)
    # At 100 set-ups a second, well under a second's worth were in flight.
    check(result["failed"] <= 20, "lost too many: %s" % result)
    check(result["done"] >= 600 - 20, "set-ups: %s" % result)
    after = run.result(run.load("--mode", "closed", "--concurrency", "8", "--seconds", "1"), 30)
    check(after["failed"] == 0 and after["done"] > 0, "after the kill: %s" % after)
    return "%d of %d set-ups through the kill, %d after" % (
        result["done"], result["done"] + result["failed"], after["done"])


def restarted_redis(run):
    """Redis restarted under load: the servers connect again, load the scripts
    again and pair again; what is lost is what Redis held (no persistence here):
    the registrations made before the restart whose invitees had not come."""
    load = run.load("--mode", "open", "--rate", "200", "--seconds", "5")
    time.sleep(1.5)
    seen = dict((k, len(server.lines())) for k, server in run.servers.items())
    run.redis.stop()
    run.start_redis()
    result = run.result(load, 30)
    for k, server in run.servers.items():
        wait_for_new_line(server, "event=store_recovered", seen[k], START_TIMEOUT_S)
    # Set-ups in flight across the restart whose inviter registered before it
    # fail; those that started while Redis was away connect on their repeats.
    check(result["done"] >= 1000 - 40 and result["failed"] <= 40, "set-ups: %s" % result)
    after = run.result(run.load("--mode", "closed", "--concurrency", "8", "--seconds", "1"), 30)
    check(after["failed"] == 0 and after["done"] > 0, "after the restart: %s" % after)
    # The Redis started anew had the scripts loaded and called by their SHA1.
    stats = redis_cli(run, "info", "commandstats")
    calls = dict((line.split(":")[0], line.split("calls=")[1].split(",")[0])
                 for line in stats.splitlines() if "calls=" in line)
    check(int(calls.get("cmdstat_script|load", 0)) > 0 and
          int(calls.get("cmdstat_evalsha", 0)) > int(calls.get("cmdstat_eval", 0)),
          "scripts not loaded again and called by EVALSHA: %s" % calls)
    peaks = [metric(run.metrics_path(k), "veq_rendezvous_store_in_flight_peak")
             for k in run.servers]
    check(max(peaks) > 1, "never more than one request in flight: %s" % peaks)
    return "%d of %d set-ups through the restart (%d failed), %d after; in flight at most %s" % (
        result["done"], result["done"] + result["failed"], result["failed"], after["done"],
        "/".join(str(peak) for peak in peaks))


def stopped_redis(run):
    seen = dict((k, len(server.lines())) for k, server in run.servers.items())
    run.redis.stop()
    result = run.result(run.load("--mode", "closed", "--concurrency", "4", "--seconds", "1.5"),
                        30)
    check(result["done"] == 0 and result["answers"] == 0,
          "answers while Redis was down: %s" % result)
    for k, server in run.servers.items():
        wait_for_new_line(server, "event=error what=store", seen[k], START_TIMEOUT_S)
    for k in run.servers:
        wait_until(lambda: metric(run.metrics_path(k), "veq_rendezvous_store_up") == 0,
                   START_TIMEOUT_S, "store_up 0 from server %d" % k)
    seen = dict((k, len(server.lines())) for k, server in run.servers.items())
    run.start_redis()
    for k, server in run.servers.items():
        wait_for_new_line(server, "event=store_recovered", seen[k], START_TIMEOUT_S)
    again = run.result(run.load("--mode", "closed", "--concurrency", "8", "--seconds", "1"), 30)
    check(again["failed"] == 0 and again["done"] > 0, "after Redis came back: %s" % again)
    return "no answers while down; %d set-ups after it came back" % again["done"]


THREADS = 3


def threaded_server(run):
    """One instance whose loops run on THREADS threads: a source's datagrams
    reach one loop, an invitee's loop finds its inviter's registration in
    Redis, and the counters add up over the loops."""
    restart_servers(run, [1], True, flags=["--threads", str(THREADS)])
    server = run.servers[1]
    check(any("threads=%d" % THREADS in line for line in server.lines()),
          "the server did not start %d loops" % THREADS)
    result = run.result(run.load("--mode", "closed", "--concurrency", "32", "--seconds", "3"),
                        30)
    check(result["failed"] == 0 and result["done"] > 100, "set-ups: %s" % result)
    paired = storage_ids(server.lines(), "event=pair ")
    wait_until(lambda: metric(run.metrics_path(1), "veq_rendezvous_pairings_total")
               == len(paired), 5, "the metrics to count every loop's pairings")
    return "%d set-ups on %d threads, %d pairings counted" % (
        result["done"], THREADS, len(paired))


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open("/proc/%d/stat" % pid) as text:
        fields = text.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(run, label, stores=(), seconds=5, concurrency=128):
    """One figure row: FIGURE_LOADS load generators side by side in closed loop,
    with the CPU the servers and the stores' processes (`stores`) used."""
    return row(label, load_figures(run, stores, seconds, concurrency))


def busy_cores():
    """Busy and all jiffies of the cores this process may run on (those the
    lab's processes share), from /proc/stat."""
    mine = os.sched_getaffinity(0)
    busy = total = 0
    with open("/proc/stat") as text:
        for line in text:
            name = line.split()[0]
            if name.startswith("cpu") and name != "cpu" and int(name[3:]) in mine:
                values = [int(v) for v in line.split()[1:]]
                idle = values[3] + values[4]   # idle and iowait
                busy += sum(values[:8]) - idle
                total += sum(values[:8])
    return busy, total


def redis_cli(run, *command):
    return run.topology.db.run(["redis-cli", "-h", REDIS] + list(command))


def script_stats(run):
    """Redis's own count of the scripts it ran (EVALSHA, and EVAL after a
    reload) since its statistics were reset: (calls, µs spent in them)."""
    calls = usec = 0
    for line in redis_cli(run, "info", "commandstats").splitlines():
        if line.startswith(("cmdstat_evalsha:", "cmdstat_eval:")):
            fields = dict(item.split("=") for item in line.split(":", 1)[1].split(","))
            calls += int(fields["calls"])
            usec += int(fields["usec"])
    return calls, usec


def load_figures(run, stores, seconds, concurrency):
    """FIGURE_LOADS load generators side by side, `concurrency` set-ups in
    flight each: pairings/s in all, the worst p50/p99, the CPU used, and when
    the lab's one Redis is among `stores`, what its scripts cost it."""
    servers = [server.pid for server in run.servers.values()]
    scripts = run.redis is not None and run.redis.pid in stores
    if scripts:
        redis_cli(run, "config", "resetstat")
    cores_before = busy_cores()
    before = [cpu_seconds(pid) for pid in servers + list(stores)]
    loads = [run.load("--mode", "closed", "--concurrency", str(concurrency),
                      "--seconds", str(seconds),
                      first="198.18.78.%d" % (1 + SOURCE_COUNT * i))
             for i in range(FIGURE_LOADS)]
    results = [run.result(load, seconds + 60) for load in loads]
    after = [cpu_seconds(pid) for pid in servers + list(stores)]
    cores_after = busy_cores()
    share = [(b - a) / seconds for a, b in zip(before, after)]
    rate = sum(r["pairings_per_second"] for r in results)
    calls, usec = script_stats(run) if scripts else (0, 0)
    return {"rate": rate, "script_calls": calls, "script_usec": usec,
            "pairings": sum(r["done"] for r in results),
            "p50": max(r["p50_ms"] for r in results), "p99": max(r["p99_ms"] for r in results),
            "failed": sum(r["failed"] for r in results), "in_flight": concurrency * FIGURE_LOADS,
            "servers": share[:len(servers)], "stores": share[len(servers):],
            "cores": (len(os.sched_getaffinity(0)) * (cores_after[0] - cores_before[0]) /
                      max(cores_after[1] - cores_before[1], 1)),
            "of_cores": len(os.sched_getaffinity(0))}


def row(label, f):
    """A figure row; the CPU as shares of one core and as µs per pairing."""
    def cpu(shares, what):
        return "%s %s (%.1f us/pairing)" % ("/".join("%.0f%%" % (100 * x) for x in shares), what,
                                            1e6 * sum(shares) / max(f["rate"], 1))
    scripts = ""
    if f["script_calls"]:
        scripts = "; scripts %.2f us/call, %.2f calls and %.1f us a pairing" % (
            f["script_usec"] / f["script_calls"], f["script_calls"] / max(f["pairings"], 1),
            f["script_usec"] / max(f["pairings"], 1))
    return ("%-30s %8.0f pairings/s  p50 %6.2f ms  p99 %6.2f ms  failed %d  CPU: %s%s; "
            "%.1f of %d cores busy%s") % (
        label, f["rate"], f["p50"], f["p99"], f["failed"], cpu(f["servers"], "servers"),
        (", " + cpu(f["stores"], "Redis")) if f["stores"] else "", f["cores"], f["of_cores"],
        scripts)


# Set-ups in flight per load generator for the latency sweep. In closed loop
# the mean latency is the set-ups in flight over the rate (Little's law), so a
# p99 goal holds only below some number in flight: the sweep finds the rate
# there beside the peak rate.
SWEEP = (8, 16, 32, 48, 64, 128)
P99_GOAL_MS = 10.0


def sweep(run, label, stores=(), seconds=5):
    """Rows for SWEEP set-ups in flight, then the best rate whose p99 is at
    most P99_GOAL_MS and the peak rate."""
    rows = []
    figures = []
    for concurrency in SWEEP:
        f = load_figures(run, stores, seconds, concurrency)
        figures.append(f)
        rows.append(row("%s, %d in flight" % (label, f["in_flight"]), f))
    within = [f for f in figures if f["p99"] <= P99_GOAL_MS and f["failed"] == 0]
    best = max(within, key=lambda f: f["rate"]) if within else None
    peak = max(figures, key=lambda f: f["rate"])
    rows.append("%s: with p99 <= %.0f ms %s; peak %.0f pairings/s at %d in flight (p99 %.2f ms)"
                % (label, P99_GOAL_MS,
                   "%.0f pairings/s at %d in flight (p99 %.2f ms)" % (
                       best["rate"], best["in_flight"], best["p99"]) if best else "never",
                   peak["rate"], peak["in_flight"], peak["p99"]))
    return "\n".join(rows)


def restart_servers(run, instances, store, program=None, flags=()):
    for server in run.servers.values():
        server.stop()
    run.servers.clear()
    for k in instances:
        run.start_server(k, store, program, flags)
    run.topology.route(instances)


def figures(run):
    """Pairings/s, latency and CPU: one server in memory, one and three with Redis
    (one server swept over set-ups in flight)."""
    rows = [figures_heading()]
    setups = [("1 instance, in memory", [1], False, None),
              ("1 instance, Redis", [1], True, None),
              ("3 instances, Redis", [1, 2, 3], True, None)]
    if run.args.before:
        setups += [("1 instance, Redis, before", [1], True, run.args.before),
                   ("3 instances, Redis, before", [1, 2, 3], True, run.args.before)]
    for label, instances, store, program in setups:
        restart_servers(run, instances, store, program)
        redis_cli(run, "flushall")   # each set-up starts on an empty Redis, as the first did
        stores = [run.redis.pid] if store else []
        rows.append(sweep(run, label, stores) if len(instances) == 1 and program is None
                    else measure(run, label, stores, seconds=run.args.seconds))
    return "\n".join(rows)


def figures_heading():
    return ("%d load generators side by side, %d set-ups in flight each unless a row says "
            "how many in all; p50/p99: the worst of them; CPU: share of one core"
            % (FIGURE_LOADS, 128))


class RendezvousRedisLabTest(unittest.TestCase):
    def test_servers_share_registrations(self):
        args = testing.ARGS
        if shutil.which("redis-server") is None:
            self.skipTest("no redis-server")
        results = {}
        started = time.monotonic()
        with netlab.Lab() as lab, tempfile.TemporaryDirectory(prefix="veq-redis-lab-") as workdir:
            run = Run(args, Topology(lab), workdir)
            run.start_redis()
            for k in range(1, INSTANCES + 1):
                run.start_server(k)
            steps = [("calls connect across servers", across_servers),
                     ("a killed server loses at most what was in flight on it", killed_server),
                     ("a Redis restarted under load: scripts loaded again, calls pair again",
                      restarted_redis),
                     ("a stopped Redis: logged, counted, no answers; served again after",
                      stopped_redis),
                     ("one instance on %d threads pairs calls through Redis" % THREADS,
                      threaded_server)]
            if args.figures:
                steps.append(("figures", figures))
            run_steps(run, steps, results)
        testing.report(self, results, started)


def run_steps(run, steps, results):
    """Runs (name, step) in order until one fails, each given `run`; then stops
    the servers and adds any sanitizer report of theirs to `results`."""
    for name, step in steps:
        try:
            print("%s: %s" % (name, step(run)))
            results[name] = None
        except Exception as error:   # a failed check or a time-out
            results[name] = str(error)
            break   # later steps build on this one
    for server in run.servers.values():
        server.stop()
        text = server.stderr_text()
        if "Sanitizer" in text or "runtime error:" in text:
            results["%s has no sanitizer report" % server.name] = text


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--load", required=True)
    parser.add_argument("--figures", action="store_true")
    parser.add_argument("--before", help="with --figures: another build's server beside")
    parser.add_argument("--seconds", type=float, default=5,
                        help="with --figures: how long each row that is not swept lasts (a "
                        "long one lets Redis fill up as it does in service)")
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), needs_lab=True, paths=("server", "load", "before")))
