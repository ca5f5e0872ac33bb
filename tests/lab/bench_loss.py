"""Call success under loss and with late answers, in the namespace lab; run by
hand as root.

    PYTHONPATH=apps/lab python3 tests/lab/bench_loss.py --server PATH --driver PATH \
        [--calls N] [--loss 0,5,10] [--late 5,45,100,250] [--parallel N] \
        [--skip-loss|--skip-late]

A call is two veq-p2p-driver clients, each behind its own port-restricted NAT,
paired by one veq-rendezvous on the public side: the inviter registers, the
invitee registers with its keys (the answer), and both must report
OnConnected.

Loss: for each percentage, N calls (default 20) with that random loss in each
direction on every NAT's uplink, the rendezvous server's traffic included.
A call counts as a success when the inviter's registration was answered within
5 s (the caller's own watch) and both sides connected; printed per loss level:
successes, calls connected within 3 s of the answer, and the time from the
answer to the later side's OnConnected (min / median / max).

Late answers: for each delay, calls answered that many seconds after the
inviter registered, through NATs with the kernel's default UDP timeouts; all
delays run side by side (the longest, 250 s, sets the time).
"""

import argparse
import os
import statistics
import sys
import tempfile
import threading
import time

from veqlab import netlab

REGISTER_WATCH_S = 5.0      # the caller reports a failed registration after this
CONNECT_GOAL_S = 3.0
OUTCOME_TIMEOUT_S = 40.0    # beyond the longest punching schedule


class Call:
    """One call between two fresh NATs of `lab`; run() fills in the outcome."""

    def __init__(self, lab, driver, workdir, loss=0, answer_after_s=0.0):
        self.lab, self.driver, self.workdir = lab, driver, workdir
        self.answer_after_s = answer_after_s
        self.hosts = []
        for _ in range(2):
            nat = lab.add_nat("port-restricted")
            lab.set_loss(nat, loss)
            self.hosts.append(lab.add_host(nat))
        self.registered_s = None   # from the inviter's start to its registration
        self.connect_s = None      # from the answer to the later OnConnected
        self.error = None

    def spawn(self, index, args):
        cwd = os.path.join(self.workdir, str(index))
        os.makedirs(cwd, exist_ok=True)
        return self.lab.spawn(self.hosts[index], [self.driver] + args, cwd=cwd)

    def run(self):
        processes = []
        try:
            started = time.monotonic()
            inviter = self.spawn(0, ["--inviter", "--peer-user", "b"])
            processes.append(inviter)
            keys = inviter.wait_for({"op": "registered"}, OUTCOME_TIMEOUT_S)
            self.registered_s = keys["time_ms"] / 1000.0 - started
            if self.answer_after_s:
                time.sleep(self.answer_after_s)   # the callee lets it ring
            answered = time.monotonic()
            invitee = self.spawn(1, ["--invitee", "--storage-id", str(keys["storage_id"]),
                                     "--seed", keys["seed"], "--channel-id", keys["channel_id"],
                                     "--peer-user", "a"])
            processes.append(invitee)
            last = 0.0
            for process in processes:
                event = process.wait_for(
                    lambda e: e.get("op") in ("connected", "connect_failed"), OUTCOME_TIMEOUT_S)
                if event["op"] != "connected":
                    self.error = "connect_failed"
                    return
                last = max(last, event["time_ms"] / 1000.0 - answered)
            self.connect_s = last
        except netlab.LabTimeout:
            self.error = "no outcome" if self.registered_s is not None else "not registered"
        finally:
            for process in processes:
                process.send_line("quit")
            for process in processes:
                process.wait_exit(10)

    @property
    def success(self):
        return (self.error is None and self.connect_s is not None and
                self.registered_s <= REGISTER_WATCH_S)


def run_calls(args, count, loss=0, late=()):
    """Runs `count` calls at `loss` (or one per delay in `late`), `args.parallel`
    at a time, each batch in a fresh lab; returns the calls."""
    plans = list(late) if late else [0.0] * count
    calls = []
    with tempfile.TemporaryDirectory(prefix="veq-bench-loss-") as workdir:
        for first in range(0, len(plans), args.parallel):
            batch = plans[first:first + args.parallel]
            with netlab.Lab() as lab:
                server = lab.spawn(lab.public, [args.server, "--bind", netlab.SERVER_ADDRESS])
                server.wait_for_line("listening on", OUTCOME_TIMEOUT_S)
                runs = [Call(lab, args.driver, os.path.join(workdir, str(first + i)), loss,
                             delay) for i, delay in enumerate(batch)]
                threads = [threading.Thread(target=c.run) for c in runs]
                for thread in threads:
                    thread.start()
                for thread in threads:
                    thread.join()
                calls += runs
    return calls


def spread(values):
    if not values:
        return "-"
    return "%.0f / %.0f / %.0f ms" % (min(values) * 1000, statistics.median(values) * 1000,
                                      max(values) * 1000)


def numbers(text, kind):
    return [kind(v) for v in text.split(",") if v.strip()]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--calls", type=int, default=20)
    parser.add_argument("--loss", default="0,5,10,20,30")
    parser.add_argument("--late", default="5,45,100,250")
    parser.add_argument("--late-calls", type=int, default=3, help="calls per delay")
    parser.add_argument("--parallel", type=int, default=10, help="calls side by side")
    parser.add_argument("--skip-loss", action="store_true")
    parser.add_argument("--skip-late", action="store_true")
    args = parser.parse_args()
    args.server, args.driver = os.path.abspath(args.server), os.path.abspath(args.driver)
    ok, why = netlab.available()
    if not ok:
        print("cannot run: " + why)
        return 1

    if not args.skip_loss:
        print("loss on every NAT uplink, each way, server traffic included; %d calls each"
              % args.calls, flush=True)
        for loss in numbers(args.loss, int):
            calls = run_calls(args, args.calls, loss=loss)
            good = [c for c in calls if c.success]
            quick = [c for c in good if c.connect_s <= CONNECT_GOAL_S]
            failures = sorted(c.error or "registered after %.1f s" % c.registered_s
                              for c in calls if not c.success)
            print("  %2d %%: %2d/%d connected, %2d within %.0f s of the answer; answer to "
                  "connected %s; registered within %s%s" % (
                      loss, len(good), len(calls), len(quick), CONNECT_GOAL_S,
                      spread([c.connect_s for c in good]),
                      spread([c.registered_s for c in calls if c.registered_s is not None]),
                      ("; failed: " + ", ".join(failures)) if failures else ""), flush=True)

    if not args.skip_late:
        delays = numbers(args.late, float)
        print("late answers, kernel's default UDP timeouts, %d calls per delay, side by side"
              % args.late_calls, flush=True)
        plan = [d for d in delays for _ in range(args.late_calls)]
        args.parallel = len(plan)
        calls = run_calls(args, 0, late=plan)
        for delay in delays:
            mine = [c for c in calls if c.answer_after_s == delay]
            good = [c for c in mine if c.success]
            print("  answered after %5.0f s: %d/%d connected; answer to connected %s" % (
                delay, len(good), len(mine), spread([c.connect_s for c in good])), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
