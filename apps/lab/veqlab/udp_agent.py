"""udp_agent: a tiny UDP endpoint for checking the lab's NATs from inside a namespace.

    python3 udp_agent.py --bind ADDRESS:PORT [--echo]

Prints one JSON object a line on stdout: {"event": "ready", "port": P} once bound,
{"event": "recv", "from": [ADDRESS, PORT], "text": T} for every datagram received,
{"event": "burst_sent", "prefix": TEXT} once a burst's last datagram is out,
and the outcome of a punch. With --echo every datagram is sent back to its sender.
Reads one JSON command a line on stdin:
    {"send": [ADDRESS, PORT, TEXT]}
    {"burst": [ADDRESS, PORT], "count": N, "interval_ms": MS, "prefix": TEXT}
    {"punch": [ADDRESS, PORT], "seconds": S, "interval_ms": MS}
    {"quit": true}
A punch sends "probe" to the target every interval; a received "probe" is answered
with "ack" to its sender, which becomes the target; the first "ack" received gives
{"event": "connected", "peer": [ADDRESS, PORT]} and a few acks back; when the time runs out first,
{"event": "punch_failed"}. Acks keep answering probes after that.
"""

import argparse
import json
import os
import select
import socket
import sys
import time

_RECEIVE_BYTES = 2048
_RECEIVE_BUFFER_BYTES = 4 << 20   # room for a burst while the agent is slow to read
_SO_RCVBUFFORCE = 33              # Linux; root may exceed the system's limit
_CONFIRM_ACKS = 3       # acks sent back on connecting, so the peer connects too


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Punch:
    def __init__(self, target, seconds, interval_ms):
        self.target = tuple(target)
        self.deadline = time.monotonic() + seconds
        self.interval = interval_ms / 1000.0
        self.next_send = 0.0
        self.answered = False
        self.done = False


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", required=True)
    parser.add_argument("--echo", action="store_true")
    args = parser.parse_args()
    address, port = args.bind.rsplit(":", 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, _SO_RCVBUFFORCE, _RECEIVE_BUFFER_BYTES)
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, _RECEIVE_BUFFER_BYTES)
    sock.bind((address, int(port)))
    sock.setblocking(False)
    emit({"event": "ready", "port": sock.getsockname()[1]})

    punch = None
    bursts = []   # [target, left, interval, next time, prefix, number]
    stdin_open = True
    pending = b""
    while True:
        now = time.monotonic()
        wake = now + 0.5
        if punch and not punch.done:
            if now >= punch.deadline:
                punch.done = True
                emit({"event": "punch_failed"})
            else:
                if now >= punch.next_send:
                    sock.sendto(b"ack" if punch.answered else b"probe", punch.target)
                    punch.next_send = now + punch.interval
                wake = min(wake, punch.next_send, punch.deadline)
        for burst in bursts:
            if now >= burst[3] and burst[1] > 0:
                sock.sendto(("%s%d" % (burst[4], burst[5])).encode(), burst[0])
                burst[1] -= 1
                burst[5] += 1
                burst[3] = now + burst[2]
                if burst[1] == 0:
                    emit({"event": "burst_sent", "prefix": burst[4]})
            wake = min(wake, burst[3])
        bursts = [b for b in bursts if b[1] > 0]

        watched = [sock] + ([sys.stdin] if stdin_open else [])
        readable, _, _ = select.select(watched, [], [], max(0.0, wake - time.monotonic()))
        if sock in readable:
            try:
                data, sender = sock.recvfrom(_RECEIVE_BYTES)
            except (BlockingIOError, ConnectionRefusedError):
                data = None
            if data is not None:
                text = data.decode("utf-8", "replace")
                emit({"event": "recv", "from": list(sender), "text": text})
                if args.echo:
                    sock.sendto(data, sender)
                if punch and text == "probe":
                    punch.target = sender
                    punch.answered = True
                    sock.sendto(b"ack", sender)
                elif punch and text == "ack" and not punch.done:
                    punch.done = True
                    punch.target = sender
                    for _ in range(_CONFIRM_ACKS):
                        sock.sendto(b"ack", sender)
                    emit({"event": "connected", "peer": list(sender)})
        if stdin_open and sys.stdin in readable:
            # Read the descriptor, not the buffered file: select() cannot see
            # lines already taken into the file's buffer.
            chunk = os.read(sys.stdin.fileno(), _RECEIVE_BYTES)
            if not chunk:
                stdin_open = False
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                if not line.strip():
                    continue
                command = json.loads(line)
                if "quit" in command:
                    return 0
                punch = run_command(sock, command, punch, bursts)


def run_command(sock, command, punch, bursts):
    if "send" in command:
        host, peer_port, text = command["send"]
        sock.sendto(text.encode(), (host, peer_port))
    if "burst" in command:
        bursts.append([tuple(command["burst"]), command["count"],
                       command.get("interval_ms", 1) / 1000.0, 0.0,
                       command.get("prefix", ""), 0])
    if "punch" in command:
        punch = Punch(command["punch"], command.get("seconds", 2),
                      command.get("interval_ms", 10))
    return punch

if __name__ == "__main__":
    sys.exit(main())
