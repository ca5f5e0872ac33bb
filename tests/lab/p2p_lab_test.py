"""P2P clients through real NATs: one case per topology, run side by side.

    PYTHONPATH=apps/lab python3 tests/lab/p2p_lab_test.py --server PATH --driver PATH

Each case builds its own NATs and hosts in one lab that shares one rendezvous
server on the public side. The inviter registers, the invitee registers with the
inviter's keys, and both must then report the expected outcome; connected clients
exchange data both ways, and every client must end cleanly on "quit". Run as root;
exits 77 (skipped) where namespaces or nftables are unavailable. CaseRun and
check_stderr serve the flood test too.
"""

import argparse
import os
import sys
import tempfile
import time
import unittest

from veqlab import netlab, testing
from veqlab.testing import check

REGISTER_TIMEOUT_S = 10.0
# Long enough for the direct worker's 12 s limit to run out.
OUTCOME_TIMEOUT_S = 30.0
EXIT_TIMEOUT_S = 10.0
DATA_ATTEMPTS = 40
DATA_INTERVAL_S = 0.25   # call data is a stream: send until the peer has some


SAME_LAN = "same LAN"
PUBLIC = None


# A NAT's UDP conntrack timeouts in the late-answer case: shorter than the
# kernel's (30 s, and 120 s for a stream) so that the case is short, longer
# than the clients' 15 s keep-alive.
SHORT_UDP_TIMEOUT_S = 20
LATE_ANSWER_S = SHORT_UDP_TIMEOUT_S + 6


class Case:
    def __init__(self, name, inviter_nat, invitee_nat, loss=0, connects=True,
                 pairing="path=direct", drop_first=False, udp_timeout_s=None,
                 answer_after_s=0):
        self.name = name
        self.inviter_nat = inviter_nat   # a NAT kind, or PUBLIC: no NAT
        self.invitee_nat = invitee_nat   # a NAT kind, or SAME_LAN as the inviter
        self.loss = loss                 # % on every NAT uplink, the server's traffic included
        self.connects = connects
        self.pairing = pairing
        self.drop_first = drop_first     # each NAT loses the first datagram of each
                                         # kind to and from the server
        self.udp_timeout_s = udp_timeout_s
        self.answer_after_s = answer_after_s


CASES = [
    Case("one LAN behind one NAT", "port-restricted", SAME_LAN, pairing="path=lan"),
    Case("port-restricted with port-restricted", "port-restricted", "port-restricted"),
    Case("full cone inviter with symmetric invitee", "full-cone", "symmetric"),
    Case("symmetric inviter with full cone invitee", "symmetric", "full-cone"),
    Case("symmetric with symmetric", "symmetric", "symmetric", connects=False),
    Case("public inviter with port-restricted invitee", PUBLIC, "port-restricted"),
    Case("port-restricted pair, 20% loss on every hop, the server's traffic included",
         "port-restricted", "port-restricted", loss=20),
    Case("port-restricted pair, the first registration, reply and pairing of each side lost",
         "port-restricted", "port-restricted", drop_first=True),
    Case("port-restricted pair answered after %d s, NAT UDP timeout %d s" % (
         LATE_ANSWER_S, SHORT_UDP_TIMEOUT_S), "port-restricted", "port-restricted",
         udp_timeout_s=SHORT_UDP_TIMEOUT_S, answer_after_s=LATE_ANSWER_S),
]

# Message types as they sit in a datagram: after the engine's 8-byte frame
# header and 8 bytes of the message header, a little-endian 32-bit type; that
# is bit 192 from the start of the UDP header, read big-endian.
_TYPE_AT = "@th,192,32"
_SERVER_TYPES = {"out": ("0x00000000", "0x06000000"),            # REGISTER_INVITER, _INVITEE
                 "in": ("0x01000000", "0x03000000", "0x04000000", "0x05000000")}  # reply, pairings


def drop_first_server_datagrams(nat):
    """The NAT drops the first datagram of each type to and from the server."""
    lines = ["table ip veqdropfirst {"]
    for direction, values in _SERVER_TYPES.items():
        for value in values:
            lines.append("  set %s%s { type ipv4_addr; flags dynamic; }" % (direction, value))
    for direction, hook, priority, match, own in (
            ("in", "prerouting", -300,
             'iifname "wan" ip saddr %s udp sport 6060' % netlab.SERVER_ADDRESS, "ip daddr"),
            ("out", "postrouting", 300,
             'oifname "wan" ip daddr %s udp dport 6060' % netlab.SERVER_ADDRESS, "ip saddr")):
        lines += ["  chain %s {" % hook,
                  "    type filter hook %s priority %d; policy accept;" % (hook, priority)]
        for value in _SERVER_TYPES[direction]:
            # Once one was dropped, the set holds the NAT's own address.
            rule = "    %s %s %s" % (match, _TYPE_AT, value)
            lines.append("%s %s @%s%s accept" % (rule, own, direction, value))
            lines.append("%s add @%s%s { %s } drop" % (rule, direction, value, own))
        lines.append("  }")
    lines.append("}")
    nat.nft("\n".join(lines) + "\n")


class CaseRun:
    """One case's hosts and driver processes; run() raises on a failed check."""

    def __init__(self, lab, case, driver, server, workdir):
        self.lab = lab
        self.case = case
        self.driver = driver
        self.server = server
        self.workdir = workdir
        nat = None if case.inviter_nat is PUBLIC else lab.add_nat(case.inviter_nat)
        self.inviter_host = lab.add_host(nat)
        other = nat if case.invitee_nat == SAME_LAN else lab.add_nat(case.invitee_nat)
        self.invitee_host = lab.add_host(other)
        for each in {nat, other} - {None}:
            lab.set_loss(each, case.loss)
            if case.drop_first:
                drop_first_server_datagrams(each)
            if case.udp_timeout_s is not None:
                for name in ("nf_conntrack_udp_timeout", "nf_conntrack_udp_timeout_stream"):
                    each.run(["sysctl", "-qw", "net.netfilter.%s=%d" % (name, case.udp_timeout_s)])

    def spawn(self, host, role, args):
        cwd = os.path.join(self.workdir, role)   # the client's log files go here
        os.makedirs(cwd, exist_ok=True)
        return self.lab.spawn(host, [self.driver] + args,
                              name="%s (%s)" % (self.case.name, role), cwd=cwd)

    def run(self):
        inviter = self.spawn(self.inviter_host, "inviter",
                             ["--inviter", "--peer-user", "invitee-user"])
        keys = inviter.wait_for({"op": "registered"}, REGISTER_TIMEOUT_S)
        public = self.case.inviter_nat is PUBLIC
        check(keys["public"] == public, "inviter's public flag is %s" % keys["public"])
        if self.case.answer_after_s:
            time.sleep(self.case.answer_after_s)   # the callee lets it ring
        invitee = self.spawn(self.invitee_host, "invitee", [
            "--invitee", "--storage-id", str(keys["storage_id"]), "--seed", keys["seed"],
            "--channel-id", keys["channel_id"], "--peer-user", "inviter-user"] +
            (["--peer-public"] if public else []))
        # The answering side's phone does nothing with its own registration,
        # and an invitee stops repeating once connected: under loss its
        # replies may all be lost.
        if not self.case.loss:
            invitee.wait_for({"op": "registered"}, REGISTER_TIMEOUT_S)
        tag = " storage=%d " % keys["storage_id"]
        pairing = self.server.wait_for_line(lambda line: "event=pair " in line and tag in line,
                                            REGISTER_TIMEOUT_S)
        check(self.case.pairing in pairing, "server paired with %r" % pairing)

        sides = {"inviter": inviter, "invitee": invitee}
        for role, process in sides.items():
            outcome = process.wait_for(
                lambda e: e.get("op") in ("connected", "connect_failed"), OUTCOME_TIMEOUT_S)
            expected = "connected" if self.case.connects else "connect_failed"
            check(outcome["op"] == expected, "%s reported %s" % (role, outcome["op"]))
        for registered in (e for e in invitee.events() if e.get("op") == "registered"):
            check(registered["storage_id"] == keys["storage_id"], "invitee got another storage id")
            check(registered["public"] == public, "invitee's public flag is %s" % registered["public"])
        if self.case.connects:
            self.exchange("inviter", inviter, invitee, self.inviter_host)
            self.exchange("invitee", invitee, inviter, self.invitee_host)
        for role, process in sides.items():
            process.send_line("quit")
            check(process.wait_exit(EXIT_TIMEOUT_S) == 0, "%s did not exit cleanly" % role)
            check(any(e.get("op") == "exit" for e in process.events()), "%s: no exit" % role)
            if self.case.connects:
                check(not any(e.get("op") == "connect_failed" for e in process.events()),
                      "%s reported a failure after connecting" % role)
            check_stderr(process)
        for host in (self.inviter_host, self.invitee_host):
            left = host.pids()
            check(not left, "processes left in %s: %s" % (host.name, left))

    def exchange(self, role, sender, receiver, sender_host):
        prefix = "from-%s-" % role
        # On one LAN, or from a public host, the peer sees the sender's own
        # address, else the sender's NAT.
        direct = self.case.invitee_nat == SAME_LAN or sender_host.nat is None
        expected_from = sender_host.address if direct else sender_host.nat.address
        for attempt in range(DATA_ATTEMPTS):
            sender.send_line("send %s%d" % (prefix, attempt))
            try:
                data = receiver.wait_for(
                    lambda e: e.get("op") == "data" and e.get("text", "").startswith(prefix),
                    DATA_INTERVAL_S)
            except netlab.LabTimeout:
                continue
            check(data["from"] == expected_from, "data came from %s" % data["from"])
            return
        raise AssertionError("no data reached %s" % receiver.name)


def check_stderr(process):
    # Sanitizer reports do not always change the exit code.
    text = process.stderr_text()
    for marker in ("Sanitizer", "runtime error:"):
        check(marker not in text, "%s wrote a sanitizer report:\n%s" % (process.name, text))


class P2PLabTest(unittest.TestCase):
    def test_topologies_side_by_side(self):
        args = testing.ARGS
        results = {}
        started = time.monotonic()
        with netlab.Lab() as lab, tempfile.TemporaryDirectory(prefix="veq-p2p-lab-") as workdir:
            server = lab.spawn(lab.public, [args.server, "--bind", netlab.SERVER_ADDRESS],
                               name="rendezvous")
            server.wait_for_line("listening on", REGISTER_TIMEOUT_S)
            runs = [CaseRun(lab, case, args.driver, server, os.path.join(workdir, str(i)))
                    for i, case in enumerate(CASES)]
            results.update(testing.side_by_side({run.case.name: run.run for run in runs}))

            server.stop()
            server_lines = server.lines()
            try:
                check_stderr(server)
            except AssertionError as error:
                results["rendezvous server has no sanitizer report"] = str(error)
            if server.returncode != 0 or not any("stopping" in line for line in server_lines):
                results["rendezvous server stops cleanly"] = "exit code %s" % server.returncode
            else:
                counters = server_lines[-1]
                clean = all(" %s=0" % name in counters for name in (
                    "bad_frame", "bad_message", "unhandled_type", "unknown_storage_id",
                    "key_mismatch", "already_paired", "table_full"))
                results["rendezvous server stops cleanly"] = None if clean else counters
        testing.report(self, results, started)


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--driver", required=True)
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), needs_lab=True, paths=("server", "driver")))
