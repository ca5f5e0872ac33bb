"""veqlab: the lab in which the tests, the demo and the benchmarks run programs.

    process     Process: a program whose JSON output lines are waited for, run
                here or in a network namespace; sanitizer_reports()
    netlab      Lab: a NAT lab of network namespaces (public side, NATs of four
                kinds, hosts, loss), removed when it closes
    call_lab    CallLab: calls between veq-host processes in a Lab, with the
                chat relay and the rendezvous server; Phone, Binaries, and the
                steps of a call (place_call, wait_connected, ...)
    audio_lab   AudioCallLab: calls with real audio, and what they measured
    report      the closing report of a lab test; SKIP
    udp_agent   a UDP endpoint run inside a namespace (a program)
    attacker    the attacker's tools run inside a namespace (a program), and
                the P2P message format as an attacker writes it

Standard library only. Import it with apps/lab on PYTHONPATH.
"""
