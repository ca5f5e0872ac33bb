"""Checks that the lab's NATs behave as their kinds say, with plain UDP agents.

Run as root; exits 77 (skipped) where namespaces or nftables are unavailable.
"""

import argparse
import itertools
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

from veqlab import netlab, testing, udp_agent

AGENT = udp_agent.__file__
EVENT_TIMEOUT_S = 10.0
PUNCH_SECONDS = 4.0        # both sides must overlap, even on a busy machine
SILENCE_S = 0.3            # how long an unsolicited datagram is given to arrive
LOSS_PERCENT = 10
LOSS_DATAGRAMS = 500
LOSS_QUIET_S = 1.0         # no datagram at either end for this long ends the loss count


def start_agent(lab, node, port, address="0.0.0.0", echo=False):
    argv = [sys.executable, AGENT, "--bind", "%s:%d" % (address, port)]
    if echo:
        argv.append("--echo")
    agent = lab.spawn(node, argv, name="agent %s:%d" % (node.name, port))
    agent.wait_for({"event": "ready"}, EVENT_TIMEOUT_S)
    return agent


def send(agent, address, port, text):
    agent.send_line('{"send": ["%s", %d, "%s"]}' % (address, port, text))


def received(agent, text, timeout=EVENT_TIMEOUT_S):
    return agent.wait_for(lambda e: e.get("event") == "recv" and e.get("text") == text, timeout)


def running(pid):
    # A killed process that no one has reaped yet counts as gone.
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def punch_should_connect(kind_a, kind_b):
    # A symmetric NAT gives the peer a port it never saw from the server; only a
    # side that takes packets from that new port (full cone, restricted) gets through.
    for one, other in ((kind_a, kind_b), (kind_b, kind_a)):
        if one == "symmetric" and other in ("symmetric", "port-restricted"):
            return False
    return True


class LabSelfTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.lab = netlab.Lab()
        lab = cls.lab
        try:
            cls.nats = {kind: [lab.add_nat(kind), lab.add_nat(kind)] for kind in netlab.NAT_KINDS}
            cls.hosts = {kind: [lab.add_host(nat) for nat in nats]
                         for kind, nats in cls.nats.items()}
            cls.lossy_nat = lab.add_nat("port-restricted")
            cls.lossy_host = lab.add_host(cls.lossy_nat)
            cls.lan_nat = lab.add_nat("port-restricted")
            cls.lan_hosts = [lab.add_host(cls.lan_nat), lab.add_host(cls.lan_nat)]
            cls.outside = lab.add_host()
            cls.server1 = start_agent(lab, lab.public, 7001, netlab.SERVER_ADDRESS)
            cls.server2 = start_agent(lab, lab.public, 7002, netlab.SERVER_ADDRESS)
            cls.server3 = start_agent(lab, lab.public, 7005, netlab.SERVER_ADDRESS)
            cls.stranger = start_agent(lab, cls.outside, 7003, cls.outside.address)
            cls.echo = start_agent(lab, lab.public, 7004, netlab.SERVER_ADDRESS, echo=True)
        except BaseException:
            lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.lab.close()

    def test_mapping_and_filtering_per_kind(self):
        # kind: (same port towards two destinations, delivered from another port
        # of a contacted address, delivered from an address never contacted)
        cases = {
            "port-restricted": (True, False, False),
            "full-cone": (True, True, True),
            "symmetric": (False, False, False),
            "restricted": (True, True, False),
        }
        server = netlab.SERVER_ADDRESS
        for kind, (same_port, other_port_in, other_address_in) in cases.items():
            with self.subTest(kind=kind):
                host = start_agent(self.lab, self.hosts[kind][0], 4000)
                send(host, server, 7001, "map1-" + kind)
                send(host, server, 7002, "map2-" + kind)
                seen1 = received(self.server1, "map1-" + kind)["from"]
                seen2 = received(self.server2, "map2-" + kind)["from"]
                self.assertEqual(seen1[0], self.nats[kind][0].address)
                self.assertEqual(seen1[1] == seen2[1], same_port, (seen1, seen2))

                address, port = seen1
                send(self.server3, address, port, "other-port")
                send(self.stranger, address, port, "other-address")
                send(self.server1, address, port, "reply")
                received(host, "reply")
                time.sleep(SILENCE_S)
                texts = {e.get("text") for e in host.events()}
                self.assertEqual("other-port" in texts, other_port_in)
                self.assertEqual("other-address" in texts, other_address_in)
                host.stop()

    def test_punch_between_every_pair_of_kinds(self):
        pairs = list(itertools.combinations_with_replacement(netlab.NAT_KINDS, 2))
        outcomes = {}

        def run_pair(number, kind_a, kind_b):
            port = 5000 + number
            a = start_agent(self.lab, self.hosts[kind_a][0], port)
            b = start_agent(self.lab, self.hosts[kind_b][1], port)
            send(a, netlab.SERVER_ADDRESS, 7001, "reg-a%d" % number)
            send(b, netlab.SERVER_ADDRESS, 7001, "reg-b%d" % number)
            seen_a = received(self.server1, "reg-a%d" % number)["from"]
            seen_b = received(self.server1, "reg-b%d" % number)["from"]
            for agent, target in ((a, seen_b), (b, seen_a)):
                agent.send_line('{"punch": ["%s", %d], "seconds": %.1f}'
                                % (target[0], target[1], PUNCH_SECONDS))
            ends = [agent.wait_for(lambda e: e.get("event") in ("connected", "punch_failed"),
                                   PUNCH_SECONDS + EVENT_TIMEOUT_S) for agent in (a, b)]
            outcomes[(kind_a, kind_b)] = all(e["event"] == "connected" for e in ends)

        threads = [threading.Thread(target=run_pair, args=(i, *pair))
                   for i, pair in enumerate(pairs)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for kind_a, kind_b in pairs:
            with self.subTest(a=kind_a, b=kind_b):
                self.assertEqual(outcomes.get((kind_a, kind_b)),
                                 punch_should_connect(kind_a, kind_b))

    def test_two_hosts_on_one_lan(self):
        a = start_agent(self.lab, self.lan_hosts[0], 3030)
        b = start_agent(self.lab, self.lan_hosts[1], 3030)
        # One after the other: two new flows from the same port through one NAT
        # at the same moment can both be given that port, and the kernel then
        # drops the second flow's first datagram when it enters it in the
        # connection table (a clash that a busy machine makes likely).
        send(a, netlab.SERVER_ADDRESS, 7001, "lan-a")
        seen_a = received(self.server1, "lan-a")["from"]
        send(b, netlab.SERVER_ADDRESS, 7001, "lan-b")
        seen_b = received(self.server1, "lan-b")["from"]
        self.assertEqual(seen_a[0], seen_b[0])
        self.assertNotEqual(seen_a[1], seen_b[1])
        send(a, self.lan_hosts[1].address, 3030, "direct")
        self.assertEqual(received(b, "direct")["from"], [self.lan_hosts[0].address, 3030])

    def test_random_loss_on_the_uplink(self):
        self.lab.set_loss(self.lossy_nat, LOSS_PERCENT)
        host = start_agent(self.lab, self.lossy_host, 4100)
        host.send_line('{"burst": ["%s", 7004], "count": %d, "interval_ms": 1, "prefix": "l"}'
                       % (netlab.SERVER_ADDRESS, LOSS_DATAGRAMS))
        # A busy machine stretches the burst well beyond its nominal half second.
        host.wait_for({"event": "burst_sent", "prefix": "l"},
                      LOSS_DATAGRAMS / 1000.0 + EVENT_TIMEOUT_S)

        def counts():
            echoed = sum(1 for e in self.echo.events()
                         if e.get("event") == "recv" and re.fullmatch(r"l\d+", e.get("text", "")))
            back = sum(1 for e in host.events() if e.get("event") == "recv")
            return echoed, back

        # Then the count ends once neither end has taken a datagram for a while.
        deadline = time.monotonic() + EVENT_TIMEOUT_S
        seen = counts()
        while time.monotonic() < deadline:
            time.sleep(LOSS_QUIET_S)
            before, seen = seen, counts()
            if seen == before:
                break
        count = seen[1]
        # Each datagram crosses the lossy uplink twice (out and back): 81 % expected.
        self.assertGreater(count, LOSS_DATAGRAMS * 0.70)
        self.assertLess(count, LOSS_DATAGRAMS * 0.90)
        self.lab.set_loss(self.lossy_nat, 0)


CHILD = r"""
import time
from veqlab import netlab
lab = netlab.Lab()
host = lab.add_host(lab.add_nat("symmetric"))
sleeper = lab.spawn(host, ["sleep", "60"])
print(lab.prefix, sleeper.pid, flush=True)
time.sleep(60)
"""


class TeardownTest(unittest.TestCase):
    def start_child(self):
        child = subprocess.Popen([sys.executable, "-c", CHILD], stdout=subprocess.PIPE,
                                 text=True)
        prefix, pid = child.stdout.readline().split()
        return child, prefix, int(pid)

    def assert_gone(self, prefix, pid):
        names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        self.assertNotIn(prefix, names)
        self.assertFalse(running(pid))

    def test_terminated_lab_removes_its_namespaces_and_processes(self):
        child, prefix, pid = self.start_child()
        child.send_signal(signal.SIGTERM)
        child.wait(EVENT_TIMEOUT_S)
        child.stdout.close()
        self.assert_gone(prefix, pid)

    def test_killed_lab_is_cleaned_up_by_the_next(self):
        child, prefix, pid = self.start_child()
        child.kill()
        child.wait(EVENT_TIMEOUT_S)
        child.stdout.close()
        netlab.cleanup_stale()
        self.assert_gone(prefix, pid)


if __name__ == "__main__":
    sys.exit(testing.main(argparse.ArgumentParser(description=__doc__), needs_lab=True))
