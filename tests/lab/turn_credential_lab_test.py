"""The TURN credential our rendezvous server grants is one coturn accepts.

    PYTHONPATH=apps/lab python3 tests/lab/turn_credential_lab_test.py --server PATH

In a lab: coturn (turnserver, with the shared secret of veqlab.turn) on a
public host, veq-rendezvous on the public side with --turn and the same secret
in a file, and a client built by hand on another public host. The client
registers, says hello asking for relay, and takes the grant apart; then it
allocates a relayed address at coturn with the grant's username and password
(an Allocate answered 401 with a nonce, then the same with the long-term
credential), which must succeed, and once more with the password changed,
which must fail. The server logs the grant by its username, never the
password or the secret, and counts it in its metrics file. Without the lab: the flags' errors (a secret file
others may read, --turn without a secret file). Run as root; exits 77
(skipped) where namespaces are unavailable or coturn is not installed.
"""

import argparse
import hashlib
import hmac
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from veqlab import netlab, testing, wire
from veqlab.turn import REALM, TurnServer
from veqlab.wire_endpoints import UdpEndpoint, socket_in

EXT_HELLO, EXT_GRANT = 64, 65
SEED = "11111111-1111-1111-1111-111111111111"
CHANNEL = "22222222-2222-2222-2222-222222222222"
WAIT_S = 10.0
LIFETIME_S = 600

ALLOCATE, ALLOCATE_OK, ALLOCATE_ERROR = 0x0003, 0x0103, 0x0113
MAGIC = 0x2112A442
USERNAME, MESSAGE_INTEGRITY, ERROR_CODE = 0x0006, 0x0008, 0x0009
REALM_ATTRIBUTE, NONCE, XOR_RELAYED_ADDRESS = 0x0014, 0x0015, 0x0016
REQUESTED_TRANSPORT = 0x0019
UDP_TRANSPORT = b"\x11\x00\x00\x00"


def attribute(kind, value):
    padding = b"\x00" * (-len(value) % 4)
    return struct.pack("!HH", kind, len(value)) + value + padding


def stun(kind, transaction, attributes, key=None):
    """A STUN message; with `key`, closed by MESSAGE-INTEGRITY over it."""
    body = b"".join(attributes)
    if key is not None:
        length = len(body) + 24   # the integrity attribute counts in the length it covers
        header = struct.pack("!HHI", kind, length, MAGIC) + transaction
        digest = hmac.new(key, header + body, hashlib.sha1).digest()
        body += attribute(MESSAGE_INTEGRITY, digest)
    return struct.pack("!HHI", kind, len(body), MAGIC) + transaction + body


def parse_stun(data):
    kind, length, _ = struct.unpack("!HHI", data[:8])
    attributes, position = {}, 20
    while position + 4 <= 20 + length:
        name, size = struct.unpack("!HH", data[position:position + 4])
        attributes[name] = data[position + 4:position + 4 + size]
        position += 4 + size + (-size % 4)
    return kind, attributes


def allocate(node, turn_address, username, password):
    """Allocates at coturn from a fresh socket of `node`; the final answer's
    type and attributes."""
    sock = socket_in(node.name, socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(WAIT_S)
    try:
        sock.bind((node.address, 0))
        host, port = turn_address.split(":")
        server = (host, int(port))
        sock.sendto(stun(ALLOCATE, os.urandom(12),
                         [attribute(REQUESTED_TRANSPORT, UDP_TRANSPORT)]), server)
        kind, attributes = parse_stun(sock.recv(2048))
        testing.check(kind == ALLOCATE_ERROR and NONCE in attributes,
                      "the first Allocate got %#x %r" % (kind, attributes))
        realm, nonce = attributes[REALM_ATTRIBUTE], attributes[NONCE]
        key = hashlib.md5(username.encode() + b":" + realm + b":" + password.encode()).digest()
        sock.sendto(stun(ALLOCATE, os.urandom(12), [
            attribute(REQUESTED_TRANSPORT, UDP_TRANSPORT), attribute(USERNAME, username.encode()),
            attribute(REALM_ATTRIBUTE, realm), attribute(NONCE, nonce)], key), server)
        return parse_stun(sock.recv(2048))
    finally:
        sock.close()


def grant(lab, client):
    """Registers from `client` and says hello asking for relay; the EXT_GRANT."""
    udp = UdpEndpoint((client.address, 3030), namespace=client.name)
    try:
        to = (netlab.SERVER_ADDRESS, 6060)
        udp.send_message(wire.REGISTER_INVITER, [(1, client.address), (2, SEED), (3, CHANNEL)],
                         to)
        udp.wait(lambda d: d.kind == wire.REGISTER_REPLY, WAIT_S)
        udp.send_message(EXT_HELLO, [(1, CHANNEL), (2, "3")], to)
        return udp.wait(lambda d: d.kind == EXT_GRANT, WAIT_S)
    finally:
        udp.close()


class TurnCredentialLabTest(unittest.TestCase):
    def test_coturn_takes_the_granted_credential(self):
        server_path = testing.ARGS.server
        with netlab.Lab() as lab, tempfile.TemporaryDirectory(prefix="veq-turn-lab-") as folder:
            metrics_file = os.path.join(folder, "metrics.prom")
            try:
                turn = TurnServer(lab)
            except netlab.LabError as error:
                raise unittest.SkipTest(str(error))
            self.addCleanup(turn.close)  # also when a check fails
            server = lab.spawn(lab.public, [
                server_path, "--bind", netlab.SERVER_ADDRESS, "--turn", turn.endpoint,
                "--turn-secret-file", turn.secret_file, "--turn-lifetime", str(LIFETIME_S),
                "--metrics-file", metrics_file],
                name="rendezvous")
            server.wait_for_line("listening on", WAIT_S)
            client = lab.add_host()
            got = grant(lab, client)
            self.assertEqual([item[0] for item in got.items], [1, 2, 3, 4, 5, 6])
            self.assertEqual(got.value(1), CHANNEL.encode())
            self.assertEqual(got.value(2), b"3")
            self.assertEqual(got.value(3), turn.endpoint.encode())
            self.assertEqual(got.value(6), str(LIFETIME_S).encode())
            username, password = got.value(4).decode(), got.value(5).decode()
            expiry, name = username.split(":", 1)
            self.assertLessEqual(abs(int(expiry) - LIFETIME_S - time.time()), 5)
            for secret_part in (CHANNEL, SEED, client.address):
                self.assertNotIn(secret_part, name)

            kind, attributes = allocate(client, turn.endpoint, username, password)
            self.assertEqual(kind, ALLOCATE_OK, "coturn refused the credential: %r\n%s"
                             % (attributes, turn.log_tail()))
            self.assertIn(XOR_RELAYED_ADDRESS, attributes)
            wrong = password[:-2] + ("A=" if password[-2:] != "A=" else "B=")
            kind, attributes = allocate(client, turn.endpoint, username, wrong)
            self.assertEqual(kind, ALLOCATE_ERROR, "a wrong password was taken")

            server.stop()   # writes the metrics file a last time
            with open(metrics_file) as text:
                metrics = dict(line.rsplit(" ", 1) for line in text.read().splitlines()
                               if line and not line.startswith("#"))
            self.assertEqual(metrics.get("veq_rendezvous_extension_grants_total"), "1")
            self.assertEqual(metrics.get("veq_rendezvous_extension_credentials_total"), "1")
            log = "\n".join(server.lines())
            self.assertIn("turn_username=" + username, log)
            self.assertNotIn(password, log)
            self.assertNotIn(turn.secret, log)

    def test_the_flags_refuse_a_secret_others_may_read(self):
        server_path = testing.ARGS.server
        with tempfile.TemporaryDirectory(prefix="veq-turn-flags-") as folder:
            secret = os.path.join(folder, "secret")
            with open(secret, "w") as out:
                out.write("do-not-print-me\n")
            os.chmod(secret, 0o644)
            cases = [
                (["--turn", "198.18.2.1:3478"], 2, "go together"),
                (["--turn-secret-file", secret], 2, "go together"),
                (["--turn", "198.18.2.1", "--turn-secret-file", secret], 2, "ADDRESS:PORT"),
                (["--turn", "198.18.2.1:3478", "--turn-secret-file", secret,
                  "--turn-lifetime", "10"], 2, "60 to 86400"),
                (["--turn", "198.18.2.1:3478", "--turn-secret-file", secret], 1, "others may"),
                (["--turn", "198.18.2.1:3478", "--turn-secret-file", folder + "/none"], 1,
                 "cannot open"),
            ]
            for flags, status, text in cases:
                result = subprocess.run([server_path, "--port", "1"] + flags,
                                        capture_output=True, text=True, timeout=WAIT_S)
                self.assertEqual(result.returncode, status, (flags, result.stderr))
                self.assertIn(text, result.stderr, flags)
                self.assertNotIn("do-not-print-me", result.stdout + result.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    sys.exit(testing.main(parser, needs_lab=True, paths=("server",)))
