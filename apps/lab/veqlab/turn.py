"""A TURN server (coturn's turnserver) on a lab's public side.

    with netlab.Lab() as lab:
        turn = TurnServer(lab)            # a public host of its own, port 3478
        ... veq-rendezvous --turn turn.endpoint --turn-secret-file turn.secret_file
        counts = turn.relayed()           # packets and bytes through the relay ports
        turn.stop()                       # also done by lab.close()

The server runs in the foreground in its own namespace, with no configuration
file and no daemon: stop() ends it, and the lab's close() ends whatever is
still running in its namespaces. Its relay ports (RELAY_PORTS) are counted by
nftables in that namespace, so a test can tell a relayed call (packets to and
from the relay ports) from a direct one (none).
"""

import json
import os
import secrets
import shutil
import tempfile
import time

from veqlab.process import LabError

TURN_PORT = 3478
RELAY_PORTS = (49152, 65535)
REALM = "veqlab"
# The P2P type DATA in a UDP payload: at byte 16 of a P2P frame, at byte 52 of
# a Send indication (type 0x0016) that carries one (header 20,
# XOR-PEER-ADDRESS 12, DATA's own header 4), and at byte 20 of a ChannelData
# frame (first two bits 01, then the channel's 4-byte header).
DATA_AT_16 = "@th,192,32 0x09000000"
DATA_IN_SEND = "@th,64,16 0x0016 @th,480,32 0x09000000"
DATA_IN_CHANNEL = "@th,64,2 1 @th,224,32 0x09000000"
START_S = 10.0


class TurnServer:
    def __init__(self, lab, secret=None, node=None):
        if shutil.which("turnserver") is None:
            raise LabError("turnserver (Debian's coturn) is not installed")
        self.lab = lab
        self.node = node or lab.add_host()
        self.address = self.node.address
        self.endpoint = "%s:%d" % (self.address, TURN_PORT)
        # A fresh secret for each lab unless one is given: none is built in.
        self.secret = secret or secrets.token_hex(16)
        self.folder = tempfile.mkdtemp(prefix="veq-turn-")
        self.secret_file = os.path.join(self.folder, "secret")
        # Readable by its owner only: veq-rendezvous refuses a secret others may read.
        with open(os.open(self.secret_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600),
                  "w") as out:
            out.write(self.secret + "\n")
        self.log_file = os.path.join(self.folder, "turnserver.log")
        self.process = None
        try:
            self._count_relay_ports()
            self.start()
        except BaseException:
            self.close()
            raise

    def start(self):
        """Starts turnserver and waits until it listens on its port."""
        argv = ["turnserver", "-n", "-v", "--pidfile", os.path.join(self.folder, "turn.pid"),
                "--log-file", self.log_file, "--simple-log", "--no-stdout-log",
                "-L", self.address, "-E", self.address, "-p", str(TURN_PORT),
                "--min-port", str(RELAY_PORTS[0]), "--max-port", str(RELAY_PORTS[1]),
                "--no-tcp", "--no-tls", "--no-dtls", "--no-cli", "--no-tcp-relay",
                "--use-auth-secret", "--static-auth-secret=" + self.secret,
                "--realm=" + REALM, "--userdb", os.path.join(self.folder, "turndb")]
        self.process = self.lab.spawn(self.node, argv, name="turnserver")
        deadline = time.monotonic() + START_S
        while not self.listening():
            if self.process.returncode is not None or time.monotonic() > deadline:
                raise LabError("turnserver did not start: %s\n%s"
                               % (self.process.stderr_text()[-2000:], self.log_tail()))
            time.sleep(0.05)

    def listening(self):
        out = self.node.run(["ss", "-Hnul", "sport", "=", ":%d" % TURN_PORT], check=False)
        return bool(out.strip())

    def stop(self):
        """Ends turnserver (SIGTERM, then SIGKILL); nothing when it is not running."""
        if self.process is not None:
            self.process.stop()
            self.process = None

    def log_tail(self, lines=40):
        try:
            with open(self.log_file, errors="replace") as log:
                return "".join(log.readlines()[-lines:])
        except OSError:
            return ""

    def log_count(self, text):
        """Lines of turnserver's log that contain `text`."""
        try:
            with open(self.log_file, errors="replace") as log:
                return sum(1 for line in log if text in line)
        except OSError:
            return 0

    def _count_relay_ports(self):
        low, high = RELAY_PORTS
        self.node.nft("\n".join([
            "table ip veqturn {",
            "  counter to_relay { }",
            "  counter from_relay { }",
            "  counter to_server { }",
            "  counter data_to_relay { }",
            "  counter data_to_server { }",
            "  counter data_in_channel { }",
            "  chain input {",
            "    type filter hook input priority 0; policy accept;",
            "    udp dport %d-%d %s counter name data_to_relay" % (low, high, DATA_AT_16),
            "    udp dport %d %s counter name data_to_server" % (TURN_PORT, DATA_IN_SEND),
            "    udp dport %d %s counter name data_to_server" % (TURN_PORT, DATA_IN_CHANNEL),
            "    udp dport %d %s counter name data_in_channel" % (TURN_PORT, DATA_IN_CHANNEL),
            "    udp dport %d-%d counter name to_relay" % (low, high),
            "    udp dport %d counter name to_server" % TURN_PORT,
            "  }",
            "  chain output {",
            "    type filter hook output priority 0; policy accept;",
            "    udp sport %d-%d counter name from_relay" % (low, high),
            "  }",
            "}"]) + "\n")

    def relayed(self):
        """{"to_relay", "from_relay", "to_server", "data_to_relay",
        "data_to_server", "data_in_channel"}: each {"packets", "bytes"} so
        far. to_relay counts what peers sent to relayed addresses, from_relay
        what the relay sent on to peers, to_server what clients sent to the
        server port (allocations, permissions, refreshes and relayed sends);
        data_to_relay and data_to_server the call data (P2P DATA) among
        to_relay and to_server, data_in_channel the call data among
        data_to_server that went as ChannelData (not in Send indications)."""
        out = json.loads(self.node.run(["nft", "-j", "list", "counters", "table", "ip",
                                        "veqturn"]))
        counts = {}
        for entry in out.get("nftables", []):
            counter = entry.get("counter")
            if counter:
                counts[counter["name"]] = {"packets": counter["packets"],
                                           "bytes": counter["bytes"]}
        return counts

    def close(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)
