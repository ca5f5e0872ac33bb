"""netlab: a NAT lab made of Linux network namespaces, for tests run as root.

A lab is an "internet" namespace (the public side, holding the rendezvous server
address 198.18.0.1) plus NAT namespaces and host namespaces behind them. Every
namespace of a lab is named with a prefix unique to the run ("veqlab<pid>-<n>-"),
and the lab deletes all of them, and ends every process it started, when it is
closed: on leaving a `with` block, at interpreter exit, and on SIGTERM/SIGINT.
Namespaces left by a run that was killed outright are removed by the next lab
that is opened (their prefix names a process that no longer exists).

    from veqlab import netlab
    ok, why = netlab.available()          # root, `ip netns`, nft
    with netlab.Lab() as lab:
        a = lab.add_host(lab.add_nat("port-restricted"))
        b = lab.add_host(lab.add_nat("symmetric"))
        lan = lab.add_nat("port-restricted")
        c, d = lab.add_host(lan), lab.add_host(lan)     # two hosts on one LAN
        p = lab.add_host()                               # a host on the public side
        lab.set_loss(lan, 10)                            # 10 % each way on its uplink
        server = lab.spawn(lab.public, ["/path/server", "--bind", netlab.SERVER_ADDRESS])
        proc = lab.spawn(a, ["/path/client", "--flag"], name="a")
        event = proc.wait_for({"op": "connected"}, timeout=10)   # a JSON line
        proc.send_line("quit")
        proc.wait_exit(5)

API
  available() -> (bool, reason)       whether a lab can be built here.
  cleanup_stale()                     deletes what labs of dead processes left (every
                                      Lab() does this first).
  SERVER_ADDRESS                      "198.18.0.1", on the public namespace.
  NAT_KINDS                           "port-restricted", "full-cone", "symmetric",
                                      "restricted" (RFC 4787 cone types and symmetric).
  Lab()                               an empty lab: only the public namespace.
    .public                           the public Node.
    .add_nat(kind) -> Node            a NAT with its uplink on the public side. A
                                      full-cone or restricted NAT forwards unsolicited
                                      packets to one host, so it takes one host only.
    .add_host(nat=None) -> Node       a host behind `nat` (several hosts behind one
                                      NAT share its LAN), or on the public side.
    .set_loss(node, percent, spare=None)
                                      random loss on the uplink of a NAT or host, in
                                      each direction; traffic to and from the address
                                      `spare` is not dropped; 0 removes it.
    .set_delay(nat, ms, spread_ms=0)  delays every packet on a NAT's uplink, each way,
                                      by ms plus a random 0 to spread_ms (vde2's
                                      wirefilter between two taps; once per NAT).
    .spawn(node, argv, name=None, cwd=None) -> Process
                                      runs argv inside the node's namespace.
    .close()                          ends processes, deletes namespaces (idempotent).
  Node                                .name (namespace), .address, .kind ("public",
                                      "host" or a NAT kind), .nat (a host's NAT),
                                      .run(argv) -> stdout text, .nft(ruleset text),
                                      .pids() -> processes running in the namespace.
  Process                             veqlab.process.Process, run in the node's
                                      namespace: .send_line(text), .wait_for(match,
                                      timeout, since=0), .wait_for_line(match, timeout),
                                      .events(), .lines(), .stderr_text(),
                                      .wait_exit(timeout), .returncode, .pid, .name,
                                      .stop(); see that module.
  LabError, LabTimeout                raised on a failed command and on a time-out.

Addresses: the public side is 198.18.0.0/16 on one bridge (server 198.18.0.1, NAT
uplinks 198.18.1.N, public hosts 198.18.2.N); the LAN of NAT N is 198.19.N.0/24 with
the NAT at .1 and its hosts from .2 on. Nothing is routed between two LANs except
through both NATs. A Unix socket shared by processes in different namespaces must
be a path in the file system: abstract socket names are per network namespace.
"""

import atexit
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from veqlab.process import LabError, LabTimeout, Process

__all__ = ["available", "cleanup_stale", "SERVER_ADDRESS", "NAT_KINDS", "Lab", "Node",
           "Closing", "Process", "LabError", "LabTimeout"]

SERVER_ADDRESS = "198.18.0.1"
NAT_KINDS = ("port-restricted", "full-cone", "symmetric", "restricted")

_PUBLIC_PREFIX_LENGTH = 16        # 198.18.0.0/16 on the public bridge
_LAN_PREFIX_LENGTH = 24           # 198.19.N.0/24 behind NAT N
_MAX_NATS = 254
_MAX_HOSTS_PER_LAN = 250
_MAX_PUBLIC_HOSTS = 254
_RESTRICTED_TIMEOUT_S = 120       # how long a restricted NAT remembers a contacted address
_COMMAND_TIMEOUT_S = 20.0
_PREFIX_PATTERN = re.compile(r"^veqlab(\d+)-")


def _run(argv, input_text=None, check=True):
    result = subprocess.run(argv, input=input_text, capture_output=True, text=True,
                            timeout=_COMMAND_TIMEOUT_S)
    if check and result.returncode != 0:
        raise LabError("%s failed (%d): %s" % (" ".join(argv), result.returncode,
                                               result.stderr.strip()))
    return result.stdout


def available():
    """(True, "") when namespaces and nftables can be used here, else (False, why)."""
    if os.geteuid() != 0:
        return False, "not root"
    for argv in (["ip", "netns", "list"], ["nft", "--version"]):
        try:
            _run(argv)
        except (OSError, LabError, subprocess.TimeoutExpired) as error:
            return False, "%s unavailable: %s" % (argv[0], error)
    return True, ""


def _namespaces():
    out = _run(["ip", "netns", "list"], check=False)
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _kill_namespace_processes(name):
    pids = _run(["ip", "netns", "pids", name], check=False).split()
    for pid in pids:
        try:
            os.kill(int(pid), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass


def _delete_namespace(name):
    _kill_namespace_processes(name)
    _run(["ip", "netns", "del", name], check=False)


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def cleanup_stale():
    """Deletes lab namespaces whose creating process no longer exists."""
    for name in _namespaces():
        match = _PREFIX_PATTERN.match(name)
        if match and int(match.group(1)) != os.getpid() and not _pid_alive(int(match.group(1))):
            _delete_namespace(name)


class Node:
    """One namespace of the lab: the public side, a NAT or a host."""

    def __init__(self, name, kind, address, uplink, nat=None):
        self.name = name
        self.kind = kind
        self.address = address
        self.uplink = uplink      # interface towards the public side
        self.nat = nat
        self.hosts = []           # hosts behind a NAT
        self.index = 0

    def run(self, argv, input_text=None, check=True):
        return _run(["ip", "netns", "exec", self.name] + list(argv), input_text, check)

    def nft(self, ruleset):
        self.run(["nft", "-f", "-"], input_text=ruleset)

    def pids(self):
        return [int(pid) for pid in _run(["ip", "netns", "pids", self.name]).split()]

    def __repr__(self):
        return "Node(%s, %s, %s)" % (self.name, self.kind, self.address)


_open_labs = []
_open_labs_lock = threading.Lock()
_handlers_installed = False
_lab_counter = 0


def _close_all():
    with _open_labs_lock:
        labs = list(_open_labs)
    for lab in labs:
        lab.close()


def _on_signal(signum, frame):
    _close_all()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def _install_handlers():
    global _handlers_installed
    if _handlers_installed or threading.current_thread() is not threading.main_thread():
        return
    atexit.register(_close_all)
    for signum in (signal.SIGTERM, signal.SIGINT):
        if signal.getsignal(signum) in (signal.SIG_DFL, signal.default_int_handler):
            signal.signal(signum, _on_signal)
    _handlers_installed = True


class Closing:
    """Closed on leaving a `with` block, also when the block raises."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


class Lab(Closing):
    """A set of namespaces and processes that are all removed by close().

    Threads: build the topology from one thread; spawn() and the Process
    methods may then be used from several threads at once.
    """

    def __init__(self):
        global _lab_counter
        _install_handlers()
        cleanup_stale()
        with _open_labs_lock:
            _lab_counter += 1
            self.prefix = "veqlab%d-%d-" % (os.getpid(), _lab_counter)
            _open_labs.append(self)
        self._names = []
        self._processes = []
        self._nats = []
        self._public_hosts = 0
        self._folder = None        # the vde sockets of delayed uplinks
        self._spawn_lock = threading.Lock()
        self._closed = False
        try:
            self.public = self._make_public()
        except BaseException:
            self.close()
            raise

    def _namespace(self, suffix):
        name = self.prefix + suffix
        self._names.append(name)
        _run(["ip", "netns", "add", name])
        node_run = ["ip", "-n", name]
        _run(node_run + ["link", "set", "lo", "up"])
        # No IPv6: keeps router solicitations and DAD out of the captures.
        _run(["ip", "netns", "exec", name, "sysctl", "-qw",
              "net.ipv6.conf.all.disable_ipv6=1"], check=False)
        return name

    def _veth(self, name_a, ns_a, name_b, ns_b):
        _run(["ip", "link", "add", name_a, "netns", ns_a, "type", "veth",
              "peer", "name", name_b, "netns", ns_b])

    def _make_public(self):
        name = self._namespace("pub")
        ip = ["ip", "-n", name]
        _run(ip + ["link", "add", "br0", "type", "bridge"])
        _run(ip + ["addr", "add", "%s/%d" % (SERVER_ADDRESS, _PUBLIC_PREFIX_LENGTH),
                   "dev", "br0"])
        _run(ip + ["link", "set", "br0", "up"])
        return Node(name, "public", SERVER_ADDRESS, "br0")

    def _attach_to_public(self, ns, inner, outer, address):
        self._veth(inner, ns, outer, self.public.name)
        _run(["ip", "-n", self.public.name, "link", "set", outer, "master", "br0", "up"])
        _run(["ip", "-n", ns, "addr", "add", "%s/%d" % (address, _PUBLIC_PREFIX_LENGTH),
              "dev", inner])
        _run(["ip", "-n", ns, "link", "set", inner, "up"])

    def add_nat(self, kind):
        if kind not in NAT_KINDS:
            raise ValueError("unknown NAT kind %r" % kind)
        if len(self._nats) >= _MAX_NATS:
            raise LabError("too many NATs")
        index = len(self._nats) + 1
        name = self._namespace("nat%d" % index)
        wan = "198.18.1.%d" % index
        node = Node(name, kind, wan, "wan")
        node.index = index
        self._nats.append(node)
        self._attach_to_public(name, "wan", "n%d" % index, wan)
        ip = ["ip", "-n", name]
        _run(ip + ["route", "add", "default", "via", SERVER_ADDRESS])
        _run(ip + ["link", "add", "lan", "type", "bridge"])
        _run(ip + ["addr", "add", "198.19.%d.1/%d" % (index, _LAN_PREFIX_LENGTH), "dev", "lan"])
        _run(ip + ["link", "set", "lan", "up"])
        node.run(["sysctl", "-qw", "net.ipv4.ip_forward=1"])
        node.nft(_nat_ruleset(kind, wan, "198.19.%d.2" % index))
        return node

    def add_host(self, nat=None):
        if nat is None:
            if self._public_hosts >= _MAX_PUBLIC_HOSTS:
                raise LabError("too many public hosts")
            self._public_hosts += 1
            address = "198.18.2.%d" % self._public_hosts
            name = self._namespace("pubhost%d" % self._public_hosts)
            self._attach_to_public(name, "eth0", "h%d" % self._public_hosts, address)
            return Node(name, "host", address, "eth0")
        if nat.kind in ("full-cone", "restricted") and nat.hosts:
            raise LabError("a %s NAT forwards to one host only" % nat.kind)
        if len(nat.hosts) >= _MAX_HOSTS_PER_LAN:
            raise LabError("too many hosts on one LAN")
        number = len(nat.hosts) + 1
        address = "198.19.%d.%d" % (nat.index, number + 1)
        name = self._namespace("nat%dh%d" % (nat.index, number))
        port = "p%d" % number
        self._veth("eth0", name, port, nat.name)
        _run(["ip", "-n", nat.name, "link", "set", port, "master", "lan", "up"])
        ip = ["ip", "-n", name]
        _run(ip + ["addr", "add", "%s/%d" % (address, _LAN_PREFIX_LENGTH), "dev", "eth0"])
        _run(ip + ["link", "set", "eth0", "up"])
        _run(ip + ["route", "add", "default", "via", "198.19.%d.1" % nat.index])
        node = Node(name, "host", address, "eth0", nat)
        nat.hosts.append(node)
        return node

    def set_loss(self, node, percent, spare=None):
        if node.kind == "public":
            raise ValueError("loss goes on a NAT's or a host's uplink")
        node.run(["nft", "delete", "table", "ip", "veqloss"], check=False)
        if percent > 0:
            node.nft(_loss_ruleset(node.uplink, int(percent), spare))

    def set_delay(self, nat, ms, spread_ms=0):
        """The NAT's public veth end leaves the public bridge for a bridge of
        its own with a tap; a second tap joins the public bridge; a vde hub on
        the first and wirefilter between the hub and the second carry the
        packets, both ways, each delayed by `ms` plus a random 0 to
        `spread_ms`. All of it lives in the public namespace and goes with
        the lab."""
        if nat.kind not in NAT_KINDS:
            raise ValueError("delay goes on a NAT's uplink")
        if self._folder is None:
            self._folder = tempfile.mkdtemp(prefix=self.prefix)
        outer = "n%d" % nat.index
        bridge, tap_in, tap_out = "jb%d" % nat.index, "ji%d" % nat.index, "jo%d" % nat.index
        ip = ["ip", "-n", self.public.name]
        _run(ip + ["link", "add", bridge, "type", "bridge"])
        for tap in (tap_in, tap_out):
            _run(ip + ["tuntap", "add", "dev", tap, "mode", "tap"])
        _run(ip + ["link", "set", outer, "nomaster"])
        _run(ip + ["link", "set", outer, "master", bridge])
        _run(ip + ["link", "set", tap_in, "master", bridge])
        _run(ip + ["link", "set", tap_out, "master", "br0"])
        for link in (bridge, tap_in, tap_out, outer):
            _run(ip + ["link", "set", link, "up"])
        switch = os.path.join(self._folder, "vde-%s" % nat.name)
        log = os.path.join(self._folder, "vde-%s.log" % nat.name)
        self.public.run(["sh", "-c", "vde_switch --daemon --hub --tap %s --sock %s </dev/null >%s 2>&1"
                         % (tap_in, switch, log)])
        deadline = time.monotonic() + _COMMAND_TIMEOUT_S
        while not os.path.exists(os.path.join(switch, "ctl")):
            if time.monotonic() > deadline:
                with open(log) as text:
                    raise LabError("vde_switch did not start: %s" % text.read())
            time.sleep(0.05)
        delay = "%g+%g" % (ms, spread_ms) if spread_ms else "%g" % ms
        self.public.run(["sh", "-c", "setsid -f sh -c 'sleep infinity | wirefilter -v %s:tap://%s -d %s'"
                         " </dev/null >>%s 2>&1" % (switch, tap_out, delay, log)])

    def spawn(self, node, argv, name=None, cwd=None):
        with self._spawn_lock:
            if self._closed:
                raise LabError("lab is closed")
            process = Process(argv, name or os.path.basename(argv[0]), namespace=node.name,
                              cwd=cwd)
            self._processes.append(process)
            return process

    def close(self):
        with self._spawn_lock:
            if self._closed:
                return
            self._closed = True
        for process in reversed(self._processes):
            process.stop()
        for name in reversed(self._names):
            _delete_namespace(name)
        if self._folder is not None:
            shutil.rmtree(self._folder, ignore_errors=True)
        with _open_labs_lock:
            if self in _open_labs:
                _open_labs.remove(self)


def _nat_ruleset(kind, wan, host):
    """nftables rules of one NAT; one rule per line (nft 1.0.6 needs that)."""
    snat = "snat to %s random" % wan if kind == "symmetric" else "snat to %s" % wan
    lines = ["table ip veqnat {"]
    if kind == "restricted":
        lines += ["  set seen {",
                  "    type ipv4_addr . inet_service",
                  "    flags dynamic,timeout",
                  "    timeout %ds" % _RESTRICTED_TIMEOUT_S,
                  "  }",
                  "  chain forward {",
                  "    type filter hook forward priority filter; policy accept;",
                  '    oifname "wan" update @seen { ip daddr . udp sport }',
                  "  }"]
    if kind in ("full-cone", "restricted"):
        rule = ('iifname "wan" udp dport 1024-65535 dnat to %s' % host if kind == "full-cone"
                else 'iifname "wan" ip saddr . udp dport @seen dnat to %s' % host)
        lines += ["  chain prerouting {",
                  "    type nat hook prerouting priority dstnat; policy accept;",
                  "    " + rule,
                  "  }"]
    lines += ["  chain postrouting {",
              "    type nat hook postrouting priority srcnat; policy accept;",
              '    oifname "wan" %s' % snat,
              "  }",
              # Without this, a peer's probe that arrives before our own first
              # packet makes a conntrack entry on the NAT box itself, and our
              # outbound packet is then given another port.
              "  chain input {",
              "    type filter hook input priority filter; policy accept;",
              '    iifname "wan" ct state new drop',
              "  }",
              "}"]
    return "\n".join(lines) + "\n"


def _loss_ruleset(interface, percent, spare):
    # Before conntrack on the way in, after NAT on the way out.
    spare_in = "ip saddr != %s " % spare if spare else ""
    spare_out = "ip daddr != %s " % spare if spare else ""
    return "\n".join([
        "table ip veqloss {",
        "  chain prerouting {",
        "    type filter hook prerouting priority -300; policy accept;",
        '    iifname "%s" %snumgen random mod 100 < %d drop' % (interface, spare_in, percent),
        "  }",
        "  chain postrouting {",
        "    type filter hook postrouting priority 300; policy accept;",
        '    oifname "%s" %snumgen random mod 100 < %d drop' % (interface, spare_out, percent),
        "  }",
        "}"]) + "\n"
