"""Figures of hole punching in the namespace lab; run by hand as root.

    PYTHONPATH=apps/lab python3 tests/lab/bench_punch.py --server PATH --driver PATH \
        [--rounds N] [--only TEXT]

For each topology, N rounds, each in a fresh lab (no NAT state carried over):
the inviter registers, the invitee registers with its keys, and both report
OnConnected (OnConnectFailed for the symmetric pair, which cannot connect).
Printed per topology, over the rounds (min / median / max):
  - time from the second registration to that event, per side;
  - datagrams each side sent from its own first registration until then (that
    registration excluded: probes, acknowledgements, confirmations, and the
    repeats of a registration still waiting for its answer or connection);
  - the same count SETTLE_S after both events, which adds what a side still
    sends once it is connected (the spaced repeats of its confirmation), with
    the goal per side beside it;
  - CPU time of each process from its registration to that event.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

from veqlab import netlab

TIMEOUT_S = 30.0
SETTLE_S = 1.5   # longer than a connected side's confirmation repeats
# Title, inviter's NAT, invitee's NAT (None: the inviter's LAN), delay on each
# NAT's uplink each way (ms), the goal for the datagrams a side sends in all.
TOPOLOGIES = [
    ("port-restricted with port-restricted", "port-restricted", "port-restricted", 0, 20),
    ("one LAN behind one NAT", "port-restricted", None, 0, 20),
    ("full cone inviter with symmetric invitee", "full-cone", "symmetric", 0, 20),
    # Two uplinks of 50 ms each way between the peers.
    ("port-restricted pair, 200 ms round trip", "port-restricted", "port-restricted", 50, 32),
    # Cannot connect: measured up to OnConnectFailed.
    ("symmetric with symmetric (fails)", "symmetric", "symmetric", 0, 150),
]


def one_round(args, inviter_kind, invitee_kind, delay_ms, workdir):
    for side in ("a", "b"):   # the clients' log files go here
        os.makedirs(os.path.join(workdir, side))
    with netlab.Lab() as lab:
        nats = [lab.add_nat(inviter_kind)]
        if invitee_kind is not None:
            nats.append(lab.add_nat(invitee_kind))
        if delay_ms:
            for nat in nats:
                lab.set_delay(nat, delay_ms)
        a = lab.add_host(nats[0])
        b = lab.add_host(nats[-1])
        server = lab.spawn(lab.public, [args.server, "--bind", netlab.SERVER_ADDRESS])
        server.wait_for_line("listening on", TIMEOUT_S)
        inviter = lab.spawn(a, [args.driver, "--inviter", "--peer-user", "b"],
                            cwd=os.path.join(workdir, "a"))
        keys = inviter.wait_for({"op": "registered"}, TIMEOUT_S)
        invitee = lab.spawn(b, [args.driver, "--invitee", "--storage-id",
                                str(keys["storage_id"]), "--seed", keys["seed"],
                                "--channel-id", keys["channel_id"], "--peer-user", "a"],
                            cwd=os.path.join(workdir, "b"))
        second = invitee.wait_for({"op": "registered"}, TIMEOUT_S)
        sides = []
        outcome = "connect_failed" if inviter_kind == invitee_kind == "symmetric" else "connected"
        for process, registered in ((inviter, keys), (invitee, second)):
            connected = process.wait_for({"op": outcome}, TIMEOUT_S)
            sides.append({
                "ms": connected["time_ms"] - second["time_ms"],
                "datagrams": connected["datagrams_sent"] - registered["datagrams_sent"],
                "cpu_ms": connected["cpu_ms"] - registered["cpu_ms"],
            })
        time.sleep(SETTLE_S)
        for process, registered, side in ((inviter, keys, sides[0]), (invitee, second, sides[1])):
            since = len(process.events())
            process.send_line("stats")
            stats = process.wait_for({"op": "stats"}, TIMEOUT_S, since=since)
            side["in_all"] = stats["datagrams_sent"] - registered["datagrams_sent"]
        for process in (inviter, invitee):
            process.send_line("quit")
            process.wait_exit(TIMEOUT_S)
        return sides


def spread(values, unit):
    return "%s / %s / %s %s" % (fmt(min(values)), fmt(statistics.median(values)),
                                fmt(max(values)), unit)


def fmt(value):
    return "%.1f" % value if isinstance(value, float) else str(value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--only", default="", help="topologies whose title holds this text")
    args = parser.parse_args()
    args.server, args.driver = os.path.abspath(args.server), os.path.abspath(args.driver)
    ok, why = netlab.available()
    if not ok:
        print("cannot run: " + why)
        return 1
    print("%d rounds per topology; min / median / max" % args.rounds, flush=True)
    for title, inviter_kind, invitee_kind, delay_ms, goal in TOPOLOGIES:
        if args.only not in title:
            continue
        rounds = []
        for _ in range(args.rounds):
            with tempfile.TemporaryDirectory(prefix="veq-bench-") as workdir:
                rounds.append(one_round(args, inviter_kind, invitee_kind, delay_ms, workdir))
        print(title)
        for index, role in enumerate(("inviter", "invitee")):
            sides = [r[index] for r in rounds]
            in_all = [s["in_all"] for s in sides]
            print("  %-8s outcome after %s, sent %s until then, %s in all (goal <= %d: %s), "
                  "CPU %s" % (
                      role, spread([s["ms"] for s in sides], "ms"),
                      spread([s["datagrams"] for s in sides], "datagrams"),
                      spread(in_all, "datagrams"), goal,
                      "met" if max(in_all) <= goal else "missed",
                      spread([s["cpu_ms"] for s in sides], "ms")), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
