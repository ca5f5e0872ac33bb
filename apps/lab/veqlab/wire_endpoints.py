"""Endpoints in the test's own process that speak to our programs: a UDP
socket that keeps every datagram it receives, a client of the chat relay, and
a listener for the trace lines. Each may be opened inside a network namespace
of a lab (the socket stays there), so one test process can stand in for a
rendezvous server, a peer phone and a trace viewer at once.

    udp = UdpEndpoint(("198.18.0.1", 6060), namespace=lab.public.name)
    got = udp.wait(lambda d: d.kind == wire.REGISTER_INVITER, timeout=20)
    udp.send(payload, got.source)
    relay = RelayClient(socket_path, "Z")
    text = relay.wait(lambda f: f.sender == "A", timeout=20).text

Threads: each endpoint runs one reader thread; `_cond` guards its list of
what arrived. Every method may be called from any thread.
"""

import ctypes
import os
import socket
import struct
import threading
import time

from veqlab import wire

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def socket_in(namespace, family, kind):
    """A socket made inside the network namespace `namespace` (None: here).

    A namespace switch affects only the calling thread, so the socket is made
    on a short-lived thread of its own, and this thread is never moved.
    """
    if namespace is None:
        return socket.socket(family, kind)
    made = {}

    def make():
        try:
            with open(os.path.join("/run/netns", namespace)) as handle:
                if _libc.setns(handle.fileno(), _CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns %s" % namespace)
            made["socket"] = socket.socket(family, kind)
        except BaseException as error:  # noqa: B902 -- handed to the caller
            made["error"] = error

    thread = threading.Thread(target=make)
    thread.start()
    thread.join()
    if "error" in made:
        raise made["error"]
    return made["socket"]


class _Collector:
    """What a reader thread received, waited for by predicate."""

    def __init__(self, name):
        self.name = name
        self._cond = threading.Condition()
        self._items = []
        self._closed = False

    def _add(self, item):
        with self._cond:
            self._items.append(item)
            self._cond.notify_all()

    def _end(self):
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def mark(self):
        with self._cond:
            return len(self._items)

    def items(self, since=0):
        with self._cond:
            return list(self._items[since:])

    def wait(self, test, timeout, since=0):
        """The first item from index `since` on that passes `test`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            checked = since
            while True:
                for item in self._items[checked:]:
                    if test(item):
                        return item
                checked = max(checked, len(self._items))
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    raise AssertionError("%s: nothing that passes the test within %.0f s; "
                                         "last of %d: %r" % (self.name, timeout,
                                                             len(self._items),
                                                             self._items[-3:]))
                self._cond.wait(left)


class Datagram:
    """One received datagram, taken apart as far as it goes: the frame header
    (`frame`: kind, length, sequence), then the P2P message (`kind`, the
    `header` fields and `items`); `error` says where the parse stopped."""

    def __init__(self, data, source):
        self.data = data
        self.source = source
        self.frame = None
        self.header = None
        self.kind = None
        self.items = []
        self.error = None
        try:
            self.frame, message = wire.unframe(data)
            self.header, self.items = wire.parse_p2p(message)
            self.kind = self.header[4]
        except ValueError as error:
            self.error = str(error)

    def values(self, tag):
        return [value for item_tag, value, _ in self.items if item_tag == tag]

    def value(self, tag):
        """The one value of `tag`; AssertionError unless there is exactly one."""
        values = self.values(tag)
        if len(values) != 1:
            raise AssertionError("type %s has %d items of tag %d: %r" % (
                self.kind, len(values), tag, self.items))
        return values[0]

    def __repr__(self):
        return "Datagram(from %s, type %s, %r%s)" % (
            self.source, self.kind, self.items, ", " + self.error if self.error else "")


class UdpEndpoint(_Collector):
    def __init__(self, address, namespace=None, name=None):
        super().__init__(name or "udp %s:%d" % address)
        self.sock = socket_in(namespace, socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(address)
        self.address = self.sock.getsockname()
        self._sequence = 0
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                data, source = self.sock.recvfrom(65536)
            except OSError:
                break
            self._add(Datagram(data, source))
        self._end()

    def send_message(self, kind, items, to):
        """A P2P message in a frame of its own, with this endpoint's next
        sequence number."""
        self._sequence += 1
        self.sock.sendto(wire.frame(wire.p2p_message(kind, items), self._sequence), to)

    def send(self, data, to):
        self.sock.sendto(data, to)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Frame:
    """One frame of the chat relay: sender, receiver and the text's bytes."""

    def __init__(self, sender, receiver, text):
        self.sender = sender
        self.receiver = receiver
        self.text = text

    def __repr__(self):
        return "Frame(%s -> %s, %r)" % (self.sender, self.receiver, self.text)


class RelayClient(_Collector):
    """A contact on the chat relay (apps/host/README.md gives the framing)."""

    def __init__(self, path, identity, timeout=20.0):
        super().__init__("relay client " + identity)
        self.identity = identity
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self._send_frame(identity.encode(), b"", b"")
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self.wait(lambda f: f.sender == "" and f.receiver == identity, timeout)

    def _send_frame(self, sender, receiver, text):
        self.sock.sendall(struct.pack("<III", len(sender), len(receiver), len(text))
                          + sender + receiver + text)

    def _exactly(self, count):
        data = b""
        while len(data) < count:
            chunk = self.sock.recv(count - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _read(self):
        try:
            while True:
                lengths = struct.unpack("<III", self._exactly(12))
                sender, receiver, text = (self._exactly(n) for n in lengths)
                self._add(Frame(sender.decode("latin-1"), receiver.decode("latin-1"), text))
        except (EOFError, OSError):
            pass
        self._end()

    def send(self, to, text):
        self._send_frame(self.identity.encode(), to.encode(), text)

    def close(self):
        self.sock.close()


class TraceListener(_Collector):
    """Listens where the phone sends its trace lines (TCP 127.0.0.1:6101)
    inside `namespace`; `text()` is every byte received so far."""

    PORT = 6101

    def __init__(self, namespace=None):
        super().__init__("trace listener")
        self.sock = socket_in(namespace, socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", self.PORT))
        self.sock.listen(4)
        self._reader = threading.Thread(target=self._accept, daemon=True)
        self._reader.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.sock.accept()
            except OSError:
                break
            threading.Thread(target=self._read, args=(connection,), daemon=True).start()
        self._end()

    def _read(self, connection):
        with connection:
            while True:
                try:
                    chunk = connection.recv(4096)
                except OSError:
                    break
                if not chunk:
                    break
                self._add(chunk)

    def text(self):
        return b"".join(self.items())

    def wait_text(self, text, timeout):
        """Waits until the bytes received hold `text`; all bytes received."""
        self.wait(lambda _: text in self.text(), timeout)
        return self.text()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
