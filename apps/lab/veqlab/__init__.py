"""veqlab: the lab in which the tests, the demo and the benchmarks run programs.

    process     Process: a program whose JSON output lines are waited for, run
                here or in a network namespace; sanitizer_reports()
    netlab      Lab: a NAT lab of network namespaces (public side, NATs of four
                kinds, hosts, loss), removed when it closes
    call_lab    CallLab: calls between veq-host processes in a Lab, with the
                chat relay and the rendezvous server; Phone, Binaries, and the
                steps of a call (place_call, wait_connected, ...)
    audio_lab   AudioCallLab: calls with real audio, and what they measured
    testing     how every Python test runs: unittest cases behind the script's
                command line, skipped (77) where the lab cannot be built; cases
                side by side and their closing report; check()
    udp_agent   a UDP endpoint run inside a namespace (a program)
    attacker    the attacker's tools run inside a namespace (a program), and
                the P2P message format as an attacker writes it

Standard library only. Import it with apps/lab on PYTHONPATH.
"""
