"""What relaying costs: calls between two veq-host processes through coturn on
the lab's public side. A benchmark, run by hand as root (not a CTest test):

    PYTHONPATH=apps/lab python3 tests/e2e/bench_relay.py --host ... --relay ... --library ... \
        --components ... --server ... [--calls 5] [--delay-ms 0,50]

For each NAT pair (symmetric with symmetric, port-restricted with symmetric,
and port-restricted with port-restricted, which punches) and each one-way
delay on every NAT uplink, it places --calls calls, B answering by command,
and prints per pair and delay:
  connect   from B's Answer to OnCallConnected on each side (min / median / max)
  allocs    allocations coturn granted per call (its log)
  relayed   datagrams and bytes into and out of the relay ports per call
            second of audio (nftables in the TURN server's namespace)
  legs      the mean size of a call-data datagram (IP and UDP headers
            included) on the callee's leg, plain to the relayed address, and
            on the caller's leg to the server port, where it is wrapped (4
            bytes of ChannelData, 36 of a Send indication), and the share of
            the caller's that went as ChannelData
"""

import argparse
import statistics
import sys
import time

from veqlab import call_lab, netlab

CALL_S = 2.0        # audio per call, once connected
PAIRS = [("symmetric", "symmetric"), ("port-restricted", "symmetric"),
         ("port-restricted", "port-restricted")]


def one_call(a, b):
    """Seconds from B's Answer to the later OnCallConnected."""
    since_a, since_b = a.mark(), b.mark()
    a.command("call B")
    b.wait({"op": "OnIncomingCall", "callerId": "A"}, call_lab.WAIT_S, since_b)
    answer = b.run("answer A 1", "Answer")
    connected = [p.wait({"op": "OnCallConnected"}, call_lab.CONNECT_S, since)["time_ms"]
                 for p, since in ((a, since_a), (b, since_b))]
    time.sleep(CALL_S)
    since_b = b.mark()
    a.run("hangup", "HangUp")
    b.wait({"op": "OnCallEnded", "peerId": "A"}, call_lab.WAIT_S, since_b)
    return (max(connected) - answer["time_ms"]) / 1000.0


def bench(binaries, caller_nat, callee_nat, delay_ms, calls):
    with call_lab.CallLab(binaries, with_server="turn") as lab_run:
        lab = lab_run.lab
        nat_a, nat_b = lab.add_nat(caller_nat), lab.add_nat(callee_nat)
        if delay_ms:
            lab.set_delay(nat_a, delay_ms)
            lab.set_delay(nat_b, delay_ms)
        a = lab_run.phone(lab.add_host(nat_a), "A")
        b = lab_run.phone(lab.add_host(nat_b), "B")
        times = [one_call(a, b) for _ in range(calls)]
        counts = lab_run.turn.relayed()
        allocations = lab_run.turn.log_count("ALLOCATE processed, success")
        lab_run.quit_all()
    seconds = calls * CALL_S
    print("%-34s %3d ms  connect %.3f / %.3f / %.3f s  allocs/call %.1f  relayed/s: "
          "in %.0f datagrams %.0f B, out %.0f datagrams %.0f B"
          % ("%s x %s" % (caller_nat, callee_nat), delay_ms, min(times),
             statistics.median(times), max(times), allocations / calls,
             counts["to_relay"]["packets"] / seconds, counts["to_relay"]["bytes"] / seconds,
             counts["from_relay"]["packets"] / seconds, counts["from_relay"]["bytes"] / seconds),
          flush=True)
    plain, wrapped = counts["data_to_relay"], counts["data_to_server"]
    if plain["packets"] and wrapped["packets"]:
        print("%-34s         legs: callee's data %.1f B, caller's data %.1f B (+%.1f), "
              "%.1f %% as ChannelData"
              % ("", plain["bytes"] / plain["packets"], wrapped["bytes"] / wrapped["packets"],
                 wrapped["bytes"] / wrapped["packets"] - plain["bytes"] / plain["packets"],
                 100.0 * counts["data_in_channel"]["packets"] / wrapped["packets"]),
              flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    call_lab.Binaries.add_arguments(parser)
    parser.add_argument("--calls", type=int, default=5)
    parser.add_argument("--delay-ms", default="0,50", help="one-way delays per NAT uplink")
    args = parser.parse_args()
    ok, why = netlab.available()
    if not ok:
        print("skipped: %s" % why)
        return 77
    binaries = call_lab.Binaries.from_arguments(args)
    for delay in [int(d) for d in args.delay_ms.split(",")]:
        for caller_nat, callee_nat in PAIRS:
            bench(binaries, caller_nat, callee_nat, delay, args.calls)
    return 0


if __name__ == "__main__":
    sys.exit(main())
