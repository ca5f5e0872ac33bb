"""Rendezvous instances behind the lab's one server address, sharing their
registrations in one Redis, as a service that scales out runs them.

    with netlab.Lab() as lab:
        nat_a, nat_b = lab.add_nat("symmetric"), lab.add_nat("symmetric")
        servers = ScaledRendezvous(lab, "/path/veq-rendezvous", [nat_a, nat_b])
        ... what comes from nat_a's uplink reaches servers.instances[0], what
        comes from nat_b's servers.instances[1]

Each instance runs in a namespace of its own with the server address
(netlab.SERVER_ADDRESS) on its loopback, bound to it, and a link to the
public side. The public side routes UDP to the rendezvous port from the i-th
NAT's uplink address to the i-th instance (policy rules ahead of its own local
delivery), and forwards what the instances send, which leaves each of them
from the shared address, as a router in front of such instances does: a
client hears every instance as the one server. Redis listens on the public
side, on the first instance's link; the instances reach it through their
links. Everything goes with the lab.
"""

import shutil

from veqlab import netlab
from veqlab.process import LabError

RENDEZVOUS_PORT = 6060
REDIS_PORT = 6379
START_S = 10.0
# The instances' links: beyond the LANs of the few NATs a call lab makes
# (198.19.N.0/24 for NAT N).
LINK = "198.19.%d.%d"
FIRST_LINK = 251
FIRST_TABLE = 101


class ScaledRendezvous:
    """len(nats) instances of `program`, each given `argv` besides its
    --bind and --store; the i-th serves what comes from nats[i]."""

    def __init__(self, lab, program, nats, argv=()):
        if shutil.which("redis-server") is None:
            raise LabError("redis-server is not installed")
        self.lab = lab
        self.instances = []
        public = lab.public
        for setting in ("net.ipv4.ip_forward=1", "net.ipv4.conf.all.rp_filter=0",
                        "net.ipv4.conf.default.rp_filter=0",
                        # The instances' answers come from the public side's
                        # own address.
                        "net.ipv4.conf.all.accept_local=1"):
            public.run(["sysctl", "-qw", setting])
        nodes = [self._link(k) for k in range(len(nats))]
        redis_at = LINK % (FIRST_LINK, 1)
        self.redis = lab.spawn(public, [
            "redis-server", "--bind", redis_at, "--port", str(REDIS_PORT), "--save", "",
            "--appendonly", "no", "--protected-mode", "no", "--dir", "/tmp"], name="redis")
        self.redis.wait_for_line("Ready to accept connections", START_S)
        for k, nat in enumerate(nats):
            table = str(FIRST_TABLE + k)
            public.run(["ip", "route", "add", netlab.SERVER_ADDRESS + "/32", "via",
                        LINK % (FIRST_LINK + k, 2), "table", table])
            public.run(["ip", "rule", "add", "pref", str(100 + k), "from", nat.address,
                        "to", netlab.SERVER_ADDRESS, "ipproto", "udp", "dport",
                        str(RENDEZVOUS_PORT), "lookup", table])
        # Local delivery after those rules.
        public.run(["ip", "rule", "add", "pref", "200", "lookup", "local"])
        public.run(["ip", "rule", "del", "pref", "0"])
        for k, node in enumerate(nodes):
            server = lab.spawn(node, [program, "--bind", netlab.SERVER_ADDRESS, "--store",
                                      "redis://%s:%d" % (redis_at, REDIS_PORT)] + list(argv),
                               name="rendezvous %d" % (k + 1))
            server.wait_for_line("listening on", START_S)
            self.instances.append(server)

    def _link(self, k):
        node = netlab.Node(self.lab._namespace("rv%d" % (k + 1)), "host", None, "eth0")
        outer = "rv%d" % (k + 1)
        self.lab._veth("eth0", node.name, outer, self.lab.public.name)
        node.address = LINK % (FIRST_LINK + k, 2)
        for argv in (["addr", "add", node.address + "/24", "dev", "eth0"],
                     ["link", "set", "eth0", "up"],
                     ["addr", "add", netlab.SERVER_ADDRESS + "/32", "dev", "lo"],
                     ["route", "add", "default", "via", LINK % (FIRST_LINK + k, 1)]):
            node.run(["ip"] + argv)
        self.lab.public.run(["ip", "addr", "add", LINK % (FIRST_LINK + k, 1) + "/24", "dev",
                             outer])
        self.lab.public.run(["ip", "link", "set", outer, "up"])
        return node
