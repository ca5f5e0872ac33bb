"""veq-rendezvous against clients built by hand from the wire formats
(veqlab.wire), on loopback addresses: every reply and pairing message is
taken apart field by field as a P2P client reads it.

    PYTHONPATH=apps/lab python3 tests/programs/rendezvous/rendezvous_wire_test.py \
        --server veq-rendezvous
"""

import argparse
import socket
import sys
import unittest

from veqlab import testing, wire
from veqlab.process import Process
from veqlab.testing import check
from veqlab.wire_endpoints import UdpEndpoint

WAIT_S = 20.0
SERVER_ADDRESS = "127.0.0.1"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind((SERVER_ADDRESS, 0))
        return probe.getsockname()[1]


def identifier(n):
    return ("%04X%04X-1111-2222-3333-4444BC0F%04X" % (0x1111 + n, 0x2222 + n, 0x3333 + n))


class Client:
    """One hand-built P2P client on a loopback address of its own."""

    def __init__(self, address, n, server):
        self.udp = UdpEndpoint((address, 0), name="client " + address)
        self.address = address
        self.port = self.udp.address[1]
        self.channel_id = identifier(2 * n)
        self.seed = identifier(2 * n + 1)
        self.server = server

    def register_inviter(self):
        self.udp.send_message(wire.REGISTER_INVITER, [(1, a) for a in self.local_addresses()]
                              + [(2, self.seed), (3, self.channel_id)], self.server)
        return self.reply()

    def local_addresses(self):
        """The addresses a client of a host with two interfaces lists."""
        return [self.address, "10.1.2.%d" % (self.port % 250 + 1)]

    def register_invitee(self, storage_id, inviter):
        self.udp.send_message(wire.REGISTER_INVITEE, [
            (1, storage_id), (2, inviter.seed), (3, inviter.channel_id), (4, self.channel_id),
            (5, self.seed)] + [(6, a) for a in self.local_addresses()] + [(7, "SC_PUB")],
            self.server)
        return self.reply()

    def reply(self):
        reply = self.message(wire.REGISTER_REPLY)
        storage_id = reply.value(1)
        check(storage_id.isdigit(), "storage id %r" % storage_id)
        check(reply.value(3) == self.address.encode(), "observed address %r" % reply.items)
        check(reply.values(4), "no tag 4 in %r" % reply.items)
        check(reply.value(5) == self.channel_id.encode(), "channel id %r" % reply.items)
        return storage_id

    def message(self, kind):
        got = self.udp.wait(lambda d: d.kind == kind or d.error, WAIT_S)
        check(got.error is None and got.kind == kind, "%s got %r" % (self.udp.name, got))
        frame_kind, length, _ = got.frame
        check(frame_kind == wire.FRAME_KIND and length == len(got.data) - wire.FRAME_HEADER,
              "frame header %r" % (got.frame,))
        check(got.header[:4] == (wire.P2P_PROTOCOL, wire.P2P_VERSION, 0, 0) and got.header[5] == 0,
              "P2P header %r" % (got.header,))
        check(all(trailer == wire.TRAILER for _, _, trailer in got.items), "trailers %r" % got.items)
        return got

    def close(self):
        self.udp.close()


def check_pairing(message, peer, inviter, invitee):
    """Tags 1 to 5 of a pairing message as the receiving client reads them."""
    check(message.value(1) == peer.address.encode() and message.value(2) == str(peer.port).encode()
          and message.value(3) == inviter.seed.encode()
          and message.value(4) == invitee.channel_id.encode()
          and message.value(5) == inviter.channel_id.encode(),
          "pairing items %r" % message.items)


class RendezvousWireTest(unittest.TestCase):
    def setUp(self):
        port = free_port()
        self.server = Process([testing.ARGS.server, "--bind", SERVER_ADDRESS, "--port", str(port)],
                              "rendezvous")
        self.addCleanup(self.server.stop)
        self.server.wait_for_line("listening on", WAIT_S)
        self.endpoint = (SERVER_ADDRESS, port)

    def clients(self, *addresses):
        made = [Client(address, n, self.endpoint) for n, address in enumerate(addresses)]
        for client in made:
            self.addCleanup(client.close)
        return made

    def test_pairing_across_addresses(self):
        inviter, invitee = self.clients("127.0.0.2", "127.0.0.3")
        storage_id = inviter.register_inviter()
        invitee.register_invitee(storage_id, inviter)
        check_pairing(inviter.message(wire.PAIR_INVITER), invitee, inviter, invitee)
        check_pairing(invitee.message(wire.PAIR_INVITEE), inviter, inviter, invitee)

    def test_pairing_behind_one_address(self):
        # Tag 6 counts for a client only after the tag 4 or 5 that finds it.
        inviter, invitee = self.clients("127.0.0.4", "127.0.0.4")
        storage_id = inviter.register_inviter()
        invitee.register_invitee(storage_id, inviter)
        for client, peer in ((inviter, invitee), (invitee, inviter)):
            lan = client.message(wire.PAIR_LAN)
            check_pairing(lan, peer, inviter, invitee)
            order = [tag for tag, _, _ in lan.items]
            check(6 in order and order.index(6) > min(order.index(4), order.index(5))
                  and lan.values(6) == [a.encode() for a in peer.local_addresses()],
                  "local addresses in %r" % lan.items)


def arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), paths=("server",)))
