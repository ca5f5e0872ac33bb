"""Three rendezvous servers behind one address, sharing registrations in a
Redis Cluster of three masters with one replica each.

    PYTHONPATH=apps/lab python3 tests/lab/rendezvous_cluster_lab_test.py --server PATH \
        --load PATH [--figures]

The lab of rendezvous_redis_lab_test.py (a router spreading the clients' flows
over three server namespaces), with six redis-server processes in the Redis
namespace made into a cluster by `redis-cli --cluster create` (node time-out
1 s, so that a replica takes over within seconds).

Checks: calls connect across servers with the registrations spread over all
three masters; slots moved to another master under load (redis-cli --cluster
reshard) cost no set-up, the servers following ASK and MOVED; a master killed under load is replaced by its replica, the
servers follow the new slot map, and the set-ups in flight still connect
thanks to their repeats (the failover gap, from the kill to the last request
the servers could not decide, and the registrations lost with the master are
printed). With --figures it also prints pairings/s, latency and CPU for one
server in memory, three with one Redis, three with a cluster of one master
and three with the cluster of three masters, side by side. Run as root; exits
77 (skipped) where namespaces or redis-server are unavailable.
"""

import argparse
import datetime
import os
import shutil
import sys
import tempfile
import time
import unittest

import rendezvous_redis_lab_test as base
from veqlab import netlab, testing
from veqlab.testing import check

PORTS = [7001, 7002, 7003, 7004, 7005, 7006]   # the first three start as masters
ALONE = 7100        # a cluster of one master, for the figures
MOVED_SLOTS = 1000  # resharded under load: a sixteenth of the calls meet them
NODE_TIMEOUT_MS = 1000
CLUSTER_TIMEOUT_S = 20.0


def cluster_url(ports):
    return "redis+cluster://" + ",".join("%s:%d" % (base.REDIS, port) for port in ports)


class Cluster:
    def __init__(self, run):
        self.run = run
        self.db = run.topology.db
        self.nodes = {}

    def cli(self, port, *command):
        return self.db.run(["redis-cli", "-h", base.REDIS, "-p", str(port)] + list(command))

    def start_node(self, port):
        folder = os.path.join(self.run.workdir, str(port))
        os.makedirs(folder, exist_ok=True)
        node = self.run.topology.lab.spawn(self.db, [
            "redis-server", "--bind", base.REDIS, "--port", str(port), "--cluster-enabled", "yes",
            "--cluster-config-file", os.path.join(folder, "nodes.conf"),
            "--cluster-node-timeout", str(NODE_TIMEOUT_MS), "--save", "", "--appendonly", "no",
            "--protected-mode", "no", "--dir", folder], name="redis %d" % port)
        node.wait_for_line("Ready to accept connections", base.START_TIMEOUT_S)
        self.nodes[port] = node

    def wait_ok(self, ports):
        base.wait_until(lambda: all("cluster_state:ok" in self.cli(port, "cluster", "info")
                                    for port in ports), CLUSTER_TIMEOUT_S, "cluster_state:ok")

    def create(self):
        for port in PORTS:
            self.start_node(port)
        self.db.run(["redis-cli", "--cluster", "create"] +
                    ["%s:%d" % (base.REDIS, port) for port in PORTS] +
                    ["--cluster-replicas", "1", "--cluster-yes"])
        self.wait_ok(PORTS)

    def create_alone(self):
        """One master holding every slot."""
        self.start_node(ALONE)
        self.cli(ALONE, "cluster", "addslotsrange", "0", "16383")
        self.wait_ok([ALONE])

    def masters(self, port):
        """{port: slot count} of the masters that serve slots, as `port` sees them."""
        found = {}
        for line in self.cli(port, "cluster", "nodes").splitlines():
            fields = line.split()
            if "master" in fields[2] and "fail" not in fields[2] and len(fields) > 8:
                served = 0
                for spread in fields[8:]:
                    first, _, last = spread.partition("-")
                    served += int(last or first) - int(first) + 1
                found[int(fields[1].split(":")[1].split("@")[0])] = served
        return found

    def node_id(self, port):
        return self.cli(port, "cluster", "myid").strip()

    def keys(self, port):
        return int(self.cli(port, "dbsize").strip())


def use_servers(run, store):
    base.restart_servers(run, [1, 2, 3], store)


def across_masters(run, cluster):
    text = base.across_servers(run)
    held = dict((port, cluster.keys(port)) for port in cluster.masters(PORTS[0]))
    check(len(held) == 3 and min(held.values()) > 0, "keys per master: %s" % held)
    # Three masters answer at their own pace: decisions come back in another
    # order than asked, and each still reaches its own request.
    def out_of_order():
        return sum(base.metric(run.metrics_path(k), "veq_rendezvous_store_out_of_order_total")
                   or 0 for k in run.servers)
    base.wait_until(lambda: out_of_order() > 0, base.START_TIMEOUT_S,
                    "a decision out of order")
    return "%s; keys per master: %s; %d decisions came back out of order" % (
        text, held, out_of_order())


def moved_slots(run, cluster):
    """Slots resharded from one master to another under load: the servers
    follow ASK while the keys move and MOVED after, and lose nothing."""
    def redirects():
        return sum(base.metric(run.metrics_path(k), "veq_rendezvous_store_redirects_total") or 0
                   for k in run.servers)
    before = redirects()
    load = run.load("--mode", "open", "--rate", "300", "--seconds", "4")
    time.sleep(1)
    cluster.db.run(["redis-cli", "--cluster", "reshard", "%s:%d" % (base.REDIS, PORTS[1]),
                    "--cluster-from", cluster.node_id(PORTS[1]),
                    "--cluster-to", cluster.node_id(PORTS[2]),
                    "--cluster-slots", str(MOVED_SLOTS),
                    "--cluster-yes"])
    result = run.result(load, 60)
    check(result["failed"] == 0, "set-ups: %s" % result)
    # On a busy machine the move can outlast the load. Calls placed once it is
    # done meet the moved slots through MOVED, until a server reads the new
    # slot map (after the first MOVED, or its next periodic read).
    after_move = run.result(run.load("--mode", "open", "--rate", "300", "--seconds", "1"), 60)
    check(after_move["failed"] == 0, "set-ups after the move: %s" % after_move)
    # The metrics files are rewritten every second.
    base.wait_until(lambda: redirects() > before, base.START_TIMEOUT_S, "redirection followed")
    return ("%d of %d set-ups paired while %d slots moved, %d of %d after; "
            "%d redirections followed" % (
                result["done"], result["done"] + result["failed"], MOVED_SLOTS,
                after_move["done"], after_move["done"] + after_move["failed"],
                redirects() - before))


def refusal_times(server, since, reason):
    """When `server` refused a request for `reason` after the `since` th line
    (UTC seconds from its log's time stamps)."""
    times = []
    for line in server.lines()[since:]:
        if "reason=" + reason in line:
            stamp = datetime.datetime.strptime(line.split()[0], "%Y-%m-%dT%H:%M:%S.%fZ")
            times.append(stamp.replace(tzinfo=datetime.timezone.utc).timestamp())
    return times


def killed_master(run, cluster):
    victim = PORTS[0]
    seen = dict((k, len(server.lines())) for k, server in run.servers.items())
    load = run.load("--mode", "open", "--rate", "150", "--seconds", "8")
    time.sleep(2)
    killed_at = time.time()
    os.killpg(cluster.nodes.pop(victim).pid, 9)
    result = run.result(load, 60)
    survivors = [port for port in PORTS if port != victim]
    cluster.wait_ok(survivors)
    masters = cluster.masters(survivors[0])
    check(victim not in masters and len(masters) == 3 and sum(masters.values()) == 16384,
          "after the kill the masters are %s" % masters)
    unavailable = [t for k, server in run.servers.items()
                   for t in refusal_times(server, seen[k], "store_unavailable")]
    check(unavailable, "no request met the killed master")
    gap = max(unavailable) - killed_at
    # A registration lost with the master leaves its invitee unknown to the
    # replica: that set-up fails; the rest go on after their repeats.
    lost = sum(len(refusal_times(server, seen[k], "unknown_storage_id"))
               for k, server in run.servers.items())
    started = result["done"] + result["failed"]
    check(result["failed"] <= 5 and result["done"] >= started - 5, "set-ups: %s" % result)
    check(gap < 5.0, "requests undecided %.1f s after the kill" % gap)
    after = run.result(run.load("--mode", "closed", "--concurrency", "8", "--seconds", "1"), 30)
    check(after["failed"] == 0 and after["done"] > 0, "after the failover: %s" % after)
    return ("%d of %d set-ups through the kill (%d repeats); undecided for %.2f s after it "
            "(%d refusals); %d invitees found no registration; new masters %s; %d set-ups after"
            % (result["done"], started, result["repeats"], gap, len(unavailable), lost,
               sorted(masters), after["done"]))


def figures(run, cluster):
    rows = [base.figures_heading()]
    base.restart_servers(run, [1], False)
    rows.append(base.sweep(run, "1 instance, in memory"))
    cluster.create_alone()
    threads = ["--threads", str(base.THREADS)]
    for label, instances, store, pids, flags in (
            ("1 instance, Redis", [1], True, [run.redis.pid], []),
            ("1 instance, %d threads, Redis" % base.THREADS, [1], True, [run.redis.pid],
             threads),
            ("3 instances, Redis", [1, 2, 3], True, [run.redis.pid], []),
            ("3 instances, cluster of 1 master", [1, 2, 3], cluster_url([ALONE]),
             [cluster.nodes[ALONE].pid], []),
            ("3 instances, cluster of 3 masters", [1, 2, 3], cluster_url(PORTS[:2]),
             [cluster.nodes[port].pid for port in PORTS[:3]], []),
            ("1 instance, %d threads, cluster of 3 masters" % base.THREADS, [1],
             cluster_url(PORTS[:2]), [cluster.nodes[port].pid for port in PORTS[:3]],
             threads)):
        base.restart_servers(run, instances, store, flags=flags)
        rows.append(base.sweep(run, label, pids) if len(instances) == 1
                    else base.measure(run, label, pids))
    use_servers(run, cluster_url(PORTS[:2]))
    return "\n".join(rows)


class RendezvousClusterLabTest(unittest.TestCase):
    def test_servers_share_registrations_in_a_cluster(self):
        args = testing.ARGS
        if shutil.which("redis-server") is None or shutil.which("redis-cli") is None:
            self.skipTest("no redis-server")
        results = {}
        started = time.monotonic()
        with netlab.Lab() as lab, tempfile.TemporaryDirectory(prefix="veq-cluster-lab-") as workdir:
            run = base.Run(args, base.Topology(lab), workdir)
            cluster = Cluster(run)
            cluster.create()
            if args.figures:
                run.start_redis()
            use_servers(run, cluster_url(PORTS[:2]))
            steps = [("calls connect across servers and masters",
                      lambda: across_masters(run, cluster))]
            steps.append(("slots moved under load: ASK and MOVED followed",
                          lambda: moved_slots(run, cluster)))
            if args.figures:
                steps.append(("figures", lambda: figures(run, cluster)))
            steps.append(("a master killed under load: its replica takes over, calls connect",
                          lambda: killed_master(run, cluster)))
            base.run_steps(run, [(name, lambda _, step=step: step()) for name, step in steps],
                           results)
        testing.report(self, results, started)


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--load", required=True)
    parser.add_argument("--figures", action="store_true")
    parser.add_argument("--before", help=argparse.SUPPRESS)   # read by the shared lab code
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), needs_lab=True, paths=("server", "load")))
