"""Honest calls through real NATs connect while one host floods the server.

    PYTHONPATH=apps/lab python3 tests/lab/rendezvous_flood_lab_test.py --server PATH \
        --driver PATH --load PATH

The rendezvous server runs with its default per-source limits and a table of
100 registrations. A public host floods it with registrations, each with
identifiers of its own, far faster than its request rate; once the flood holds
the whole table, honest callers behind NATs place calls (veq-p2p-driver
clients, as in p2p_lab_test.py), which must connect and carry data. Afterwards:
the flood was rate limited, the server made room by dropping the flood's own
registrations, and the flooding address got back no more bytes than it sent.
Run as root; exits 77 (skipped) where namespaces or nftables are unavailable.
"""

import json
import os
import sys
import tempfile
import time
import unittest

import p2p_lab_test
from veqlab import netlab, testing

TABLE = 100
FLOOD_RATE = 5000        # datagrams a second
FLOOD_SECONDS = 40       # longer than the honest calls take; it is stopped after them
FULL_TIMEOUT_S = 15.0
START_TIMEOUT_S = 10.0

HONEST = [
    p2p_lab_test.Case("port-restricted pair during a flood", "port-restricted",
                      "port-restricted"),
    p2p_lab_test.Case("another port-restricted pair during a flood", "port-restricted",
                      "port-restricted"),
    p2p_lab_test.Case("one LAN during a flood", "port-restricted", p2p_lab_test.SAME_LAN,
                      pairing="path=lan"),
]


def metrics(path):
    """The metrics file as {name or name{labels}: value}; empty before it exists."""
    values = {}
    try:
        with open(path) as text:
            for line in text:
                if line.startswith("#") or " " not in line:
                    continue
                name, value = line.rsplit(" ", 1)
                values[name] = int(value)
    except FileNotFoundError:
        pass
    return values


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError("no %s within %.0f s" % (what, timeout))
        time.sleep(0.1)   # polling a file the server rewrites every second


class RendezvousFloodLabTest(unittest.TestCase):
    def test_honest_calls_connect_during_a_flood(self):
        args = testing.ARGS
        results = {}
        started = time.monotonic()
        with netlab.Lab() as lab, tempfile.TemporaryDirectory(prefix="veq-flood-lab-") as workdir:
            metrics_file = os.path.join(workdir, "metrics.prom")
            server = lab.spawn(lab.public, [args.server, "--bind", netlab.SERVER_ADDRESS,
                                            "--max-registrations", str(TABLE),
                                            "--metrics-file", metrics_file], name="rendezvous")
            server.wait_for_line("listening on", START_TIMEOUT_S)
            flooder_host = lab.add_host()
            flooder = lab.spawn(flooder_host, [
                args.load, "--mode", "flood", "--server", netlab.SERVER_ADDRESS,
                "--flood-rate", str(FLOOD_RATE), "--flood-from", flooder_host.address,
                "--seconds", str(FLOOD_SECONDS)], name="flooder")
            try:
                wait_until(lambda: metrics(metrics_file).get("veq_rendezvous_registrations")
                           == TABLE, FULL_TIMEOUT_S, "full table")
                results["the flood fills the table"] = None
            except AssertionError as error:
                results["the flood fills the table"] = str(error)

            runs = [p2p_lab_test.CaseRun(lab, case, args.driver, server,
                                         os.path.join(workdir, str(i)))
                    for i, case in enumerate(HONEST)]
            results.update(testing.side_by_side({run.case.name: run.run for run in runs}))

            # The flood's figures: what it sent and what came back.
            flooder.stop()
            lines = [line for line in flooder.lines() if line.startswith("result ")]
            server.stop()
            counters = metrics(metrics_file)
            checks = {
                "the flood was rate limited":
                    counters.get('veq_rendezvous_dropped_total{reason="rate_limited"}', 0) > 0,
                "room was made from the flood's own registrations":
                    counters.get('veq_rendezvous_evicted_total{reason="over_limit_source"}', 0)
                    > 0,
                "no honest registration was refused":
                    counters.get('veq_rendezvous_dropped_total{reason="table_full"}', 0) == 0,
            }
            for name, passed in checks.items():
                results[name] = None if passed else json.dumps(counters, indent=1)
            if not lines:
                results["the flooder reports"] = "no result line:\n" + flooder.stderr_text()
            else:
                flood = json.loads(lines[-1][len("result "):])
                reflected = 0 < flood["flood_received_bytes"] <= flood["flood_sent_bytes"]
                results["the flooding address got back no more than it sent"] = (
                    None if reflected else json.dumps(flood))
            p2p_lab_test.check_stderr(server)
        testing.report(self, results, started)


def arguments():
    parser = p2p_lab_test.arguments()
    parser.add_argument("--load", required=True)
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), needs_lab=True, paths=("server", "driver", "load")))
