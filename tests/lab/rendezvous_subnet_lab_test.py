"""A flood spread over one /24 is held to that /24's aggregate limits.

    PYTHONPATH=apps/lab python3 tests/lab/rendezvous_subnet_lab_test.py --server PATH \
        --load PATH

A router namespace joins three: the rendezvous server, honest callers (32
addresses of one /24) and a flooder with 64 addresses of another /24, each
sending below the server's per-source request rate, together far above the
/24's. Checks: with the default limits the honest set-ups all pair while the
flood is cut to the /24's rate (counted as subnet_rate_limited, none as
rate_limited) and gets back less than it sends; with the /24 limits off the
same flood is answered in full, so the aggregate limit is what held it.
Run as root; exits 77 (skipped) where namespaces are unavailable.
"""

import argparse
import json
import os
import sys
import tempfile
import time
import unittest

from veqlab import netlab, testing
from veqlab.testing import check

SERVER = "198.19.1.2"
HONEST_FROM = "198.18.88.1"
HONEST_SOURCES = 32
FLOOD_FROM = "198.18.89.1"
FLOOD_SOURCES = 64
FLOOD_RATE = 2560          # 40 a second from each address: below the per-source 50
SUBNET_RATE = 1000         # the server's default per /24
SECONDS = 4
START_TIMEOUT_S = 10.0


class Topology:
    def __init__(self, lab):
        self.lab = lab
        self.router = netlab.Node(lab._namespace("rt"), "host", None, "eth0")
        self.router.run(["sysctl", "-qw", "net.ipv4.ip_forward=1"])
        self.server = self._link("sv", 1)
        self.honest = self._link("hc", 2, HONEST_FROM, HONEST_SOURCES, "198.18.88.0/24")
        self.flooder = self._link("fl", 3, FLOOD_FROM, FLOOD_SOURCES, "198.18.89.0/24")

    def _link(self, suffix, index, first=None, count=0, routed=None):
        """A namespace on the router's link 198.19.INDEX.0/24 with `count`
        addresses from `first` on its loopback, routed through it."""
        node = netlab.Node(self.lab._namespace(suffix), "host", None, "eth0")
        outer = "%s%d" % (suffix[0], index)
        self.lab._veth("eth0", node.name, outer, self.router.name)
        node.address = "198.19.%d.2" % index
        node.run(["ip", "addr", "add", node.address + "/24", "dev", "eth0"])
        node.run(["ip", "link", "set", "eth0", "up"])
        node.run(["ip", "route", "add", "default", "via", "198.19.%d.1" % index])
        self.router.run(["ip", "addr", "add", "198.19.%d.1/24" % index, "dev", outer])
        self.router.run(["ip", "link", "set", outer, "up"])
        prefix = first.rsplit(".", 1)[0] if first else None
        for i in range(count):
            node.run(["ip", "addr", "add", "%s.%d/32" % (prefix, i + 1), "dev", "lo"])
        if routed:
            self.router.run(["ip", "route", "add", routed, "via", node.address])
        return node


def metrics(path):
    values = {}
    with open(path) as text:
        for line in text:
            if not line.startswith("#") and " " in line:
                name, value = line.rsplit(" ", 1)
                values[name] = int(value)
    return values


def result(process, timeout):
    process.wait_exit(timeout)
    lines = [line for line in process.lines() if line.startswith("result ")]
    check(lines, "%s printed no result:\n%s" % (process.name, process.stderr_text()))
    return json.loads(lines[-1][len("result "):])


def flood_beside_calls(args, topology, workdir, flags):
    """Honest set-ups and the flood at once against a server with `flags`;
    the honest and the flood's results and the server's counters."""
    path = os.path.join(workdir, "metrics.prom")
    server = topology.lab.spawn(topology.server, [
        args.server, "--bind", SERVER, "--metrics-file", path] + flags, name="server")
    server.wait_for_line("listening on", START_TIMEOUT_S)
    honest = topology.lab.spawn(topology.honest, [
        args.load, "--server", SERVER, "--bind-from", HONEST_FROM,
        "--sources", str(HONEST_SOURCES), "--mode", "open", "--rate", "100",
        "--seconds", str(SECONDS)], name="honest")
    flood = topology.lab.spawn(topology.flooder, [
        args.load, "--server", SERVER, "--mode", "flood", "--flood-rate", str(FLOOD_RATE),
        "--flood-from", FLOOD_FROM, "--flood-sources", str(FLOOD_SOURCES),
        "--seconds", str(SECONDS)], name="flood")
    calls = result(honest, 30)
    flooded = result(flood, 30)
    server.stop()
    text = server.stderr_text()
    check("Sanitizer" not in text and "runtime error:" not in text, text)
    return calls, flooded, metrics(path)


def with_default_limits(args, topology, workdir):
    calls, flood, counters = flood_beside_calls(args, topology, workdir, [])
    check(calls["failed"] == 0 and calls["done"] == 100 * SECONDS, "honest set-ups: %s" % calls)
    limited = counters.get('veq_rendezvous_dropped_total{reason="subnet_rate_limited"}', 0)
    check(limited > 0, "no request was held by the /24 limit: %s" % counters)
    check(counters.get('veq_rendezvous_dropped_total{reason="rate_limited"}', 0) == 0,
          "a flood address was over its own limit: %s" % counters)
    # The /24 is answered at no more than its rate, plus its burst of two
    # seconds' worth and a second for the answers still on their way.
    bound = SUBNET_RATE * (flood["seconds"] + 3)
    check(flood["flood_received"] <= bound < flood["flood_sent"] and
          flood["flood_received_bytes"] <= flood["flood_sent_bytes"],
          "flood: %s (at most %d answers)" % (flood, bound))
    return "%d of %d set-ups paired; the flood's /24 sent %d requests, %d were answered, %d " \
           "refused as over its rate" % (calls["done"], calls["done"] + calls["failed"],
                                         flood["flood_sent"], flood["flood_received"], limited)


def without_subnet_limits(args, topology, workdir):
    calls, flood, counters = flood_beside_calls(args, topology, workdir, [
        "--subnet-requests-per-second", "0", "--subnet-answer-bytes-per-second", "0"])
    check(calls["failed"] == 0, "honest set-ups: %s" % calls)
    check(flood["flood_received"] >= 0.9 * flood["flood_sent"], "flood: %s" % flood)
    return "the same flood was answered %d times for %d requests" % (
        flood["flood_received"], flood["flood_sent"])


class RendezvousSubnetLabTest(unittest.TestCase):
    def test_a_flood_over_one_subnet_is_held_to_its_aggregate(self):
        args = testing.ARGS
        results = {}
        started = time.monotonic()
        with netlab.Lab() as lab, tempfile.TemporaryDirectory(prefix="veq-subnet-lab-") as workdir:
            topology = Topology(lab)
            for name, step in (("default limits: the flood's /24 is held to its rate",
                                with_default_limits),
                               ("the /24 limits off: the same flood is answered in full",
                                without_subnet_limits)):
                try:
                    print("%s: %s" % (name, step(args, topology, workdir)))
                    results[name] = None
                except Exception as error:   # a failed check or a time-out
                    results[name] = str(error)
        testing.report(self, results, started)


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--load", required=True)
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), needs_lab=True, paths=("server", "load")))
