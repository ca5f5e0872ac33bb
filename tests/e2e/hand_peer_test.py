"""A real veq-host against a peer built by hand from the wire formats
(veqlab.wire): the test process is the other phone on the chat relay, the
rendezvous server and the other phone's P2P endpoint at once, and a trace
viewer in the host's namespace. Every text and datagram the host sends is
compared field by field, byte for byte, with what the formats say; every
text and datagram the host receives is built by hand.

    PYTHONPATH=apps/lab python3 tests/e2e/hand_peer_test.py --host veq-host \
        --relay veq-chat-relay --library lab/libVEQPhone.so --components libveq_test_components.so \
        --server veq-rendezvous
"""

import argparse
import os
import socket
import sys
import time
import unittest

from veqlab import netlab, testing, wire
from veqlab.call_lab import Binaries, CallLab, FRAMES_FOR_AUDIO, WAIT_S, text_bytes
from veqlab.testing import check
from veqlab.wire_endpoints import RelayClient, TraceListener, UdpEndpoint

SERVER = (netlab.SERVER_ADDRESS, 6060)
PEER = (netlab.SERVER_ADDRESS, 4040)          # the hand-built phone's P2P endpoint
PEER_ID = "Z"
CALL_CHANNEL = "room-2"                      # a host channel given to one call
THIRD_ID = "Y"
THIRD_CHANNEL_ID = b"2222ABCD-1111-2222-3333-44445555BC0F"
FOURTH_ID = "X"
FOURTH_CHANNEL_ID = b"3333ABCD-1111-2222-3333-44445555BC0F"
PEER_CHANNEL_ID = b"1234ABCD-1111-2222-3333-44445555BC0F"
PEER_SEED = b"BC0FBC0F-1111-1111-1111-111111111111"
PAIR_SEED = b"2222BC0F-1111-1111-1111-111111111111"   # tag 3 of the pairing messages
PROBE_SEED = b"3333BC0F-1111-1111-1111-111111111111"  # tag 1 of our probe
AUDIO_PACKETS = 2 * FRAMES_FOR_AUDIO         # sent back to the host, 10 ms apart
STRAY_PACKETS = 20                           # call data from another port
PUNCH_FAIL_S = 12 + WAIT_S                   # the direct punch worker's limit, and slack
RING_S = 12 + 5                              # past the acknowledgement watch
REGISTER_EXPIRY_S = 5 + WAIT_S               # the "P2P register" watch, and slack


class HandPeer:
    """The other side of every wire the host speaks, in the lab's public
    namespace: the rendezvous server, the peer's UDP endpoint and the peer's
    chat identity."""

    def __init__(self, call_lab):
        namespace = call_lab.lab.public.name
        self.namespace = namespace
        self.server = UdpEndpoint(SERVER, namespace, "hand-built server")
        self.udp = UdpEndpoint(PEER, namespace, "hand-built peer")
        self.chat_path = call_lab.socket
        self.chat = RelayClient(call_lab.socket, PEER_ID)
        self.contacts = [self.chat]

    def contact(self, identity):
        """Another hand-built phone on the chat relay."""
        client = RelayClient(self.chat_path, identity)
        self.contacts.append(client)
        return client

    def text_from(self, sender, since=0, timeout=WAIT_S):
        return self.chat.wait(lambda f: f.sender == sender, timeout, since).text

    def registration(self, kind, since=0):
        return self.server.wait(lambda d: d.kind == kind, WAIT_S, since)

    def reply(self, registration, storage_id, channel_id):
        self.server.send_message(wire.REGISTER_REPLY, [
            (1, storage_id), (2, "x"), (3, registration.source[0]), (4, "300"),
            (5, channel_id)], registration.source)

    def odd_reply(self, registration, storage_id, channel_id):
        """A reply that a receiver must take all the same: items in reverse
        order, an unknown tag, tag 1 twice (the last counts), other trailer
        bytes, another protocol and version, and a frame header that is
        neither an acknowledgement nor of the right length."""
        items = [(5, channel_id), (9, "unknown"), (4, "300"), (3, registration.source[0]),
                 (1, "5"), (1, storage_id)]
        message = wire.p2p_message(wire.REGISTER_REPLY, items, protocol=7, version=9,
                                   trailer=b"\x00\x00")
        self.server.send(wire.frame(message, 77, kind=0, length=0xFFFF), registration.source)

    def close(self):
        for endpoint in [self.server, self.udp] + self.contacts:
            endpoint.close()


def check_datagram(datagram, kind, tags):
    """The frame header, the P2P header, the trailers and the tag order of a
    datagram our program sent; `tags` lists the tags in their order, a tag in
    a tuple standing for one or more items of it."""
    check(datagram.error is None, "a datagram that does not parse: %r" % datagram)
    frame_kind, length, _ = datagram.frame
    check(frame_kind == wire.FRAME_KIND and length == len(datagram.data) - wire.FRAME_HEADER,
          "frame header %r of %d bytes" % (datagram.frame, len(datagram.data)))
    check(datagram.header == (wire.P2P_PROTOCOL, wire.P2P_VERSION, 0, 0, kind, 0),
          "P2P header %r, wanted type %d" % (datagram.header, kind))
    check(all(trailer == wire.TRAILER for _, _, trailer in datagram.items),
          "item trailers %r" % datagram.items)
    order = [tag for tag, _, _ in datagram.items]
    wanted = []
    for tag in tags:
        if isinstance(tag, tuple):
            wanted += [tag[0]] * max(1, order.count(tag[0]))
        else:
            wanted.append(tag)
    check(order == wanted, "type %d items in the order %r, wanted %r" % (kind, order, wanted))


def check_local_addresses(values, expected):
    for value in values:
        check(socket.inet_aton(value.decode()) and value.count(b".") == 3,
              "a local address %r" % value)
    check(expected.encode() in values, "local addresses %r lack %s" % (values, expected))


def handled(phone, text, since, sender=PEER_ID):
    """The host's OnMessage line for `text`."""
    return phone.wait(lambda e: e.get("op") == "OnMessage" and e.get("fromId") == sender
                      and text_bytes(e.get("text") or "") == text, since=since)


def check_trace(trace, text):
    check(text in trace.wait_text(text, WAIT_S), "trace lacks %r" % text)


def punch_and_talk(phone, peer, own_channel_id, probe_first):
    """The hand-built peer opens the path with the host and sends its audio
    back; checks the acknowledgements and DATA messages of the host."""
    if probe_first:
        # The host's own probes carry the seed it had when its worker
        # started, whatever the pairing message's tag 3 said.
        probe = peer.udp.wait(lambda d: d.kind == wire.HOLE_PROBE, WAIT_S)
        check(probe.value(1) == phone.peer_seed and probe.value(2) == PEER_CHANNEL_ID,
              "HOLE_PROBE items %r" % probe.items)
        # A fallback-style probe from our side is answered with HOLE_ACK, and
        # the answer carries the probe's seed.
        mark = peer.udp.mark()
        peer.udp.send_message(wire.HOLE_PROBE_2, [(1, PROBE_SEED), (2, own_channel_id)],
                              phone.endpoint)
        ack = peer.udp.wait(lambda d: d.kind in (wire.HOLE_ACK, wire.HOLE_ACK_2), WAIT_S, mark)
        check(ack.kind == wire.HOLE_ACK, "a HOLE_PROBE_2 was answered with type %d" % ack.kind)
        check_datagram(ack, wire.HOLE_ACK, [1, 2])
        acks = [d for d in peer.udp.items(mark) if d.kind == wire.HOLE_ACK]
        check(all(d.value(2) == PEER_CHANNEL_ID for d in acks)
              and any(d.value(1) == PROBE_SEED for d in acks)
              and {d.value(1) for d in acks} <= {PROBE_SEED, phone.peer_seed},
              "HOLE_ACK items %r" % [d.items for d in acks])
        phone.peer_seed = PROBE_SEED
    else:
        probe = peer.udp.wait(lambda d: d.kind == wire.HOLE_PROBE, WAIT_S)
        check_datagram(probe, wire.HOLE_PROBE, [1, 2])
        check(probe.value(1) == phone.peer_seed and probe.value(2) == PEER_CHANNEL_ID,
              "HOLE_PROBE items %r" % probe.items)
        phone.endpoint = probe.source
    mark = peer.udp.mark()
    # Kind 0x0101 and length 0 with a message behind it: an acknowledgement
    # of the host's last datagram that also delivers the message.
    last = peer.udp.items()[-1] if peer.udp.items() else None
    peer.udp.send(wire.frame(wire.p2p_message(wire.HOLE_ACK, [
        (1, phone.peer_seed), (2, own_channel_id)]), last.frame[2] if last else 0, length=0),
        phone.endpoint)
    # Reported with the host channel the call was made with.
    phone.wait({"op": "OnCallConnected", "peerId": PEER_ID,
                "hostChannel": getattr(phone, "call_channel", phone.channel)})
    confirm = peer.udp.wait(lambda d: d.kind == wire.HOLE_ACK, WAIT_S, mark)
    check_datagram(confirm, wire.HOLE_ACK, [1, 2])
    check(confirm.value(2) == PEER_CHANNEL_ID, "confirmation items %r" % confirm.items)

    data = peer.udp.wait(lambda d: d.kind == wire.DATA, WAIT_S, mark)
    check_datagram(data, wire.DATA, [1, 2, 3])
    check(data.value(1) == PEER_CHANNEL_ID and data.value(2) == phone.peer_seed,
          "DATA items %r" % data.items[:2])
    payload = wire.audio_payload(data.value(3))
    # The host's own audio, rewrapped by hand, is played as the host's source.
    # The frame header of a data datagram is not looked at.
    for number in range(AUDIO_PACKETS):
        message = wire.p2p_message(wire.DATA, [(1, own_channel_id), (2, PEER_SEED),
                                               (3, wire.audio_packet(payload))])
        peer.udp.send(wire.frame(message, number, kind=number % 3, length=number), phone.endpoint)
        time.sleep(0.01)
    phone.wait_frames(phone.identity, FRAMES_FOR_AUDIO)
    phone.audio_packet = wire.audio_packet(payload)


def lan_pairing(a, peer, register):
    """A PAIR_LAN for Y's channel: the host probes the first local address
    that follows the item naming its channel, at port 3030, and logs it."""
    lan = UdpEndpoint((netlab.SERVER_ADDRESS, 3030), peer.namespace, "LAN candidate")
    try:
        seed, channel_id = register.value(2), register.value(3)
        peer.server.send_message(wire.PAIR_LAN, [
            (6, "198.18.0.9"), (1, PEER[0]), (2, str(PEER[1])), (3, seed),
            (4, THIRD_CHANNEL_ID), (5, channel_id), (6, netlab.SERVER_ADDRESS),
            (6, "198.18.0.8")], register.source)
        probe = lan.wait(lambda d: d.kind == wire.HOLE_PROBE, WAIT_S)
        check_datagram(probe, wire.HOLE_PROBE, [1, 2])
        check(probe.value(1) == seed and probe.value(2) == THIRD_CHANNEL_ID,
              "LAN probe items %r" % probe.items)
        log = os.path.join(a.folder, "log1.txt")
        wait_file(log, lambda text: text.startswith(netlab.SERVER_ADDRESS.encode()))
        with open(log, "rb") as handle:
            text = handle.read()
        check(text == netlab.SERVER_ADDRESS.encode() * (len(text) // len(netlab.SERVER_ADDRESS)),
              "candidate log %r" % text[:200])
    finally:
        lan.close()


def decodes(phone, at_least=0):
    """The host's count of decoded packets, once it is `at_least`."""
    deadline = time.monotonic() + WAIT_S
    while True:
        count = phone.report().get("decodes", 0)
        if count >= at_least:
            return count
        check(time.monotonic() < deadline, "%d packets decoded, not %d" % (count, at_least))
        time.sleep(0.25)


def type_log(phone, peer, channel_id):
    """Every message the host took is a line of its type in radix 32. Call
    data from another port than the peer's is not played. What carries no
    message (empty, shorter than a frame header, a header alone, an
    acknowledgement of nothing, more than a receive buffer) leaves receiving
    as it was."""
    played = decodes(phone, AUDIO_PACKETS)
    for _ in range(STRAY_PACKETS):
        peer.server.send_message(wire.DATA, [(1, channel_id), (2, PEER_SEED),
                                             (3, phone.audio_packet)], phone.endpoint)
    for junk in [b""] + [b"\x01" * n for n in range(1, 8)] + [
            wire.frame(b"", 5, kind=0x0202), wire.frame(b"", 0xFFFFFFFF), b"\x00" * 30000]:
        peer.udp.send(junk, phone.endpoint)
    for kind in (31, 32):
        peer.udp.send_message(kind, [(1, channel_id)], phone.endpoint)
    path = os.path.join(phone.folder, "xxx.log")
    wait_file(path, lambda text: b"\nv\n10\n" in text)
    with open(path, "rb") as handle:
        lines = handle.read().split(b"\n")
    check(lines[0] == b"1" and lines[-1] == b"" and {b"5", b"7", b"b", b"9"} <= set(lines)
          and set(lines[:-1]) <= {b"1", b"5", b"7", b"9", b"a", b"b", b"v", b"10"},
          "type log %r" % lines[:40])
    # The stray data came before the types 31 and 32, and was dropped.
    check(lines[:lines.index(b"v")].count(b"9") >= AUDIO_PACKETS + STRAY_PACKETS,
          "type log: %d DATA lines" % lines.count(b"9"))
    check(decodes(phone) == played, "data from another port was played")


def wait_file(path, test, timeout=WAIT_S):
    """Waits until the file at `path` exists and its bytes pass `test`."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            with open(path, "rb") as handle:
                if test(handle.read()):
                    return
        except FileNotFoundError:
            pass
        check(time.monotonic() < deadline, "%s did not come as expected" % path)
        time.sleep(0.05)


def extend_call(a, peer, call_seed):
    """During the call with Z and X the host calls Y: the invitation names
    them as the other persons, in the order of their channels, and carries
    the same call seed. Y's own invitation with
    another seed is acknowledged and left unanswered."""
    third = peer.contact(THIRD_ID)
    since_udp, mark = peer.server.mark(), a.mark()
    check(a.run("call " + THIRD_ID, "Call")["result"], "Call returned false")
    register = peer.registration(wire.REGISTER_INVITER, since_udp)
    check_datagram(register, wire.REGISTER_INVITER, [(1,), 2, 3])
    peer.reply(register, "43", register.value(3))
    text = third.wait(lambda f: f.sender == "A", WAIT_S).text
    got = wire.fields(text)
    check(got is not None and got[:4] == [wire.MARKER, b"1", b"1", b"A"] and got[5] == b"Y"
          and int(got[6]) == call_seed
          and got[8:] == [b"2", PEER_ID.encode(), FOURTH_ID.encode(), b""],
          "invitation during a call %r" % text)
    markup = wire.markup(18, PEER_SEED, netlab.SERVER_ADDRESS, 6060, PEER_CHANNEL_ID, False)
    since_third = third.mark()
    lan_pairing(a, peer, register)
    third.send("A", wire.invitation(1, THIRD_ID, 2, "A", call_seed + 16, markup))
    ack = third.wait(lambda f: f.sender == "A", WAIT_S, since_third).text
    check(ack == wire.short_message(wire.ACK_INVITATION, "A", THIRD_ID), "acknowledgement %r" % ack)
    a.wait({"op": "OnMessage", "fromId": THIRD_ID}, since=mark)
    check(not a.events("OnIncomingCall"), "a busy host announced another call")
    return third


def auto_accept(a, peer, trace, call_seed):
    """An invitation with the current call seed is accepted at once."""
    fourth = peer.contact(FOURTH_ID)
    markup = wire.markup(19, PEER_SEED, netlab.SERVER_ADDRESS, 6060, FOURTH_CHANNEL_ID, False)
    since_udp = peer.server.mark()
    # Indices whose pair is above every channel number the host picks: the
    # channel key cannot clash with the first call's, and comes after it.
    fourth.send("A", wire.invitation(30, FOURTH_ID, 2, "A", call_seed, markup))
    ack = fourth.wait(lambda f: f.sender == "A", WAIT_S)
    check(ack.text == wire.short_message(wire.ACK_INVITATION, "A", FOURTH_ID),
          "acknowledgement %r" % ack)
    accept = fourth.wait(lambda f: f.sender == "A" and f is not ack, WAIT_S).text
    check(accept == wire.phone_message(wire.ACCEPT, 2, "A", 30, FOURTH_ID, call_seed),
          "automatic accept %r" % accept)
    register = peer.registration(wire.REGISTER_INVITEE, since_udp)
    check(register.value(1) == b"19" and register.value(3) == FOURTH_CHANNEL_ID,
          "REGISTER_INVITEE items %r" % register.items)
    check_trace(trace, b"Answer the Phone Call from X\nOn Phone Call from X ,And Auto Accept It\n")
    check(not a.events("OnIncomingCall"), "an automatic accept was announced")
    return fourth


def start(call_lab, node, identity):
    trace = TraceListener(node.name)
    phone = call_lab.phone(node, identity)
    phone.folder = os.path.join(call_lab.folder, identity)
    check_trace(trace, b"Render Pool is OK\n")
    return phone, trace


def host_calls(call_lab):
    """The host calls the hand-built phone three times: registration,
    invitation, accept, punching, audio, an automatic accept, a third
    person and the host's
    hang-up; then a reject; then a hang-up while it rings."""
    lab = call_lab.lab
    peer = HandPeer(call_lab)
    node = lab.add_host(lab.add_nat("port-restricted"))
    a, trace = start(call_lab, node, "A")
    seeds = set()
    try:
        for attempt in ("accept", "reject", "give up"):
            since_udp, since_chat, mark = peer.server.mark(), peer.chat.mark(), a.mark()
            # The first call names a host channel of its own.
            command = "call " + PEER_ID + (" " + CALL_CHANNEL if attempt == "accept" else "")
            check(a.run(command, "Call")["result"], "Call returned false")
            # A new channel; repeats of the ones before may still come in.
            register = peer.server.wait(lambda d: d.kind == wire.REGISTER_INVITER
                                        and not set(d.values(2)) & seeds, WAIT_S, since_udp)
            check_datagram(register, wire.REGISTER_INVITER, [(1,), 2, 3])
            check_local_addresses(register.values(1), node.address)
            seed, channel_id = register.value(2), register.value(3)
            check(wire.is_identifier(seed) and wire.is_identifier(channel_id),
                  "seed %r, channel id %r" % (seed, channel_id))
            seeds.add(seed)
            check(register.source[0] == node.nat.address, "registered from %r" % (register.source,))
            # A storage id with leading zeros is handed on as its number.
            (peer.reply if attempt == "accept" else peer.odd_reply)(register, "0042", channel_id)

            text = peer.text_from("A", since_chat)
            got = wire.fields(text)
            check(got is not None and len(got) == 10, "invitation fields %r" % text)
            receiver_index, call_seed = int(got[4]), int(got[6])
            check(0 < receiver_index < 255 and call_seed != 0,
                  "receiver index %d, call seed %d" % (receiver_index, call_seed))
            expected = wire.invitation(1, "A", receiver_index, PEER_ID, call_seed, wire.markup(
                42, seed, netlab.SERVER_ADDRESS, 6060, channel_id, public=False))
            check(text == expected, "invitation\n%r, wanted\n%r" % (text, expected))
            sent = a.wait({"op": "SendChatText", "toId": PEER_ID}, since=mark)
            check(sent["length"] == len(text_bytes(sent["data"])), "length %r" % sent)
            check_trace(trace, b"Call Phone to  Z \n ")

            peer.chat.send("A", wire.short_message(wire.ACK_INVITATION, PEER_ID, "A"))
            if attempt == "reject":
                mark = a.mark()
                # A reject of another call changes nothing.
                text = wire.phone_message(wire.REJECT, receiver_index, PEER_ID, 1, "A",
                                          call_seed + 16)
                peer.chat.send("A", text)
                handled(a, text, mark)
                check(not a.events("OnCallAnswered")[1:] and a.in_call(),
                      "a reject of another call seed was taken")
                peer.chat.send("A", wire.phone_message(wire.REJECT, receiver_index, PEER_ID, 1,
                                                       "A", call_seed))
                a.wait({"op": "OnCallAnswered", "peerId": PEER_ID, "answer": 3,
                        "hostChannel": a.channel}, since=mark)
                check(not a.in_call(), "in a call after the reject")
                continue
            if attempt == "give up":
                # Hanging up while it rings tells the callee.
                since_chat = peer.chat.mark()
                check(a.run("hangup", "HangUp")["result"], "HangUp returned false")
                text = peer.text_from("A", since_chat)
                check(text == wire.short_message(wire.HANG_UP, "A", PEER_ID), "hang-up %r" % text)
                check(not a.in_call(), "in a call after hanging up")
                # The reject of the call before went out with this call's line.
                check_trace(trace, b"Z  Reject the Phone Call\n Call Phone to  Z \n ")
                break

            peer.chat.send("A", wire.phone_message(wire.ACCEPT, receiver_index, PEER_ID, 1, "A",
                                                   call_seed))
            # An answer names the host channel of the chat text it came in.
            a.wait({"op": "OnCallAnswered", "peerId": PEER_ID, "answer": 1,
                    "hostChannel": a.channel})
            a.call_channel = CALL_CHANNEL
            check_trace(trace, b"Z Accept the Phone Call\n")
            # Paired: an inviter takes tag 3 as its peer seed.
            peer.server.send_message(wire.PAIR_INVITER, [
                (1, PEER[0]), (2, str(PEER[1])), (3, PAIR_SEED), (4, PEER_CHANNEL_ID),
                (5, channel_id)], register.source)
            a.peer_seed = PAIR_SEED
            punch_and_talk(a, peer, channel_id, probe_first=False)
            fourth = auto_accept(a, peer, trace, call_seed)
            third = extend_call(a, peer, call_seed)
            # What the call appended goes out with the next call's line.
            check_trace(trace, b"Make Hole\t[OK]\n Start Capture\t[OK]\n "
                               b"AcceptP2PRequest-Add Connector\n Call Phone to  Y \n ")

            marks = [(client, client.mark()) for client in (peer.chat, third, fourth)]
            check(a.run("hangup", "HangUp")["result"], "HangUp returned false")
            for client, since in marks:
                text = client.wait(lambda f: f.sender == "A", WAIT_S, since).text
                check(text == wire.short_message(wire.HANG_UP, "A", client.identity),
                      "hang-up %r" % text)
            check(not a.in_call(), "in a call after the hang-up")
        call_lab.quit_all()
    finally:
        peer.close()
        trace.close()


def host_answers(call_lab):
    """The hand-built phone calls the host with a third person in its call:
    acknowledgement, accept, the invitee's registration, the host's own
    invitation to the third person, punching from our side first, audio and
    the hang-ups; then how the host reads PeerPublicIP."""
    lab = call_lab.lab
    peer = HandPeer(call_lab)
    node = lab.add_host()
    b, trace = start(call_lab, node, "B")
    third = peer.contact(THIRD_ID)
    call_seed = 0x12340
    try:
        markup = wire.markup(17, PEER_SEED, netlab.SERVER_ADDRESS, 6060, PEER_CHANNEL_ID, True)
        peer.chat.send("B", wire.invitation(1, PEER_ID, 7, "B", call_seed, markup, [THIRD_ID]))
        ack = peer.text_from("B")
        check(ack == wire.short_message(wire.ACK_INVITATION, "B", PEER_ID) and len(ack) == 29,
              "acknowledgement %r" % ack)
        incoming = b.wait({"op": "OnIncomingCall", "callerId": PEER_ID})
        check(incoming["calleeId"] == "B" and incoming["hostChannel"] == b.channel,
              "OnIncomingCall %r" % incoming)
        check_trace(trace, b"On Phone Call from Z\n")

        since_chat = peer.chat.mark()
        check(b.run("answer %s 1" % PEER_ID, "Answer")["result"], "Answer returned false")
        text = peer.text_from("B", since_chat)
        check(text == wire.phone_message(wire.ACCEPT, 7, "B", 1, PEER_ID, call_seed),
              "accept %r" % text)
        register = peer.registration(wire.REGISTER_INVITEE)
        check_datagram(register, wire.REGISTER_INVITEE, [1, 2, 3, 4, 5, (6,), 7])
        check(register.value(1) == b"17" and register.value(2) == PEER_SEED
              and register.value(3) == PEER_CHANNEL_ID and register.value(7) == b"SC_PUB",
              "REGISTER_INVITEE items %r" % register.items)
        channel_id = register.value(4)
        check(wire.is_identifier(channel_id) and wire.is_identifier(register.value(5)),
              "channel id and seed %r" % register.items[3:5])
        check_local_addresses(register.values(6), node.address)
        check_trace(trace, b"Call Other Persons\nCreateChannel-Add Connector\n"
                           b"Answer the Phone Call from Z\n")
        peer.reply(register, "17", channel_id)
        join_third(b, peer, third, call_seed)

        # An invitee keeps the seed of the invitation and ignores tag 3.
        peer.server.send_message(wire.PAIR_INVITEE, [
            (1, PEER[0]), (2, str(PEER[1])), (3, PAIR_SEED), (4, channel_id),
            (5, PEER_CHANNEL_ID)], register.source)
        b.endpoint = (node.address, 3030)
        b.peer_seed = PEER_SEED
        punch_and_talk(b, peer, channel_id, probe_first=True)
        type_log(b, peer, channel_id)

        # A hang-up with nonzero fields is not the peer hanging up.
        mark = b.mark()
        text = wire.phone_message(wire.HANG_UP, 1, PEER_ID, 0, "B", 0)
        peer.chat.send("B", text)
        handled(b, text, mark)
        check(not b.events("OnCallEnded") and b.in_call(), "an odd hang-up ended the call")
        peer.chat.send("B", wire.short_message(wire.HANG_UP, PEER_ID, "B"))
        b.wait({"op": "OnCallEnded", "peerId": PEER_ID, "reason": 5, "hostChannel": b.channel})
        # The channel to the third person is left, until the host hangs up.
        since_third = third.mark()
        check(b.run("hangup", "HangUp")["result"], "HangUp returned false")
        text = third.wait(lambda f: f.sender == "B", WAIT_S, since_third).text
        check(text == wire.short_message(wire.HANG_UP, "B", THIRD_ID), "hang-up %r" % text)
        check(not b.in_call(), "in a call after the hang-up")

        markup_readings(b, peer)
        caller_gives_up(b, peer)
        refusals(b, peer)
        answers_under_another_name(b, peer)
        call_lab.quit_all()
    finally:
        peer.close()
        trace.close()


def join_third(b, peer, third, call_seed):
    """Having answered, the host calls the other person of the call: its
    invitation carries its index from the invitation it took, the same call
    seed and no other persons."""
    register = peer.registration(wire.REGISTER_INVITER)
    check_datagram(register, wire.REGISTER_INVITER, [(1,), 2, 3])
    seed, channel_id = register.value(2), register.value(3)
    since_third = third.mark()
    peer.reply(register, "44", channel_id)
    text = third.wait(lambda f: f.sender == "B", WAIT_S, since_third).text
    got = wire.fields(text)
    check(got is not None and len(got) == 10 and 0 < int(got[4]) < 255 and got[4] != b"7",
          "invitation to the third person %r" % text)
    expected = wire.invitation(7, "B", int(got[4]), THIRD_ID, call_seed, wire.markup(
        44, seed, netlab.SERVER_ADDRESS, 6060, channel_id, public=True))
    check(text == expected, "invitation to the third person\n%r, wanted\n%r" % (text, expected))
    third.send("B", wire.short_message(wire.ACK_INVITATION, THIRD_ID, "B"))


def caller_gives_up(phone, peer):
    """The caller hangs up while it rings: the host is told, and answering
    afterwards sends nothing."""
    markup = wire.markup(30, PEER_SEED, netlab.SERVER_ADDRESS, 6060, PEER_CHANNEL_ID, False)
    mark, since_chat = phone.mark(), peer.chat.mark()
    peer.chat.send(phone.identity, wire.invitation(1, PEER_ID, 7, phone.identity, 0x7770, markup))
    phone.wait({"op": "OnIncomingCall", "callerId": PEER_ID}, since=mark)
    peer.text_from(phone.identity, since_chat)
    # Hanging up an unanswered call on this side sends nothing.
    since_chat, since_hangup = peer.chat.mark(), phone.mark()
    check(phone.run("hangup", "HangUp")["result"], "HangUp returned false")
    check(not [e for e in phone.process.events()[since_hangup:] if e["op"] == "SendChatText"],
          "a hang-up while it rang sent a text")
    peer.chat.send(phone.identity, wire.short_message(wire.HANG_UP, PEER_ID, phone.identity))
    phone.wait({"op": "OnCallEnded", "peerId": PEER_ID, "reason": 5,
                "hostChannel": phone.channel}, since=mark)
    since_chat = peer.chat.mark()
    check(not phone.run("answer %s 1" % PEER_ID, "Answer")["result"],
          "a call whose caller hung up was answered")
    check(not peer.chat.items(since_chat) and not phone.in_call(), "the host answered all the same")


def markup_readings(phone, peer):
    """How the host reads the markup of an invitation it accepts, as its
    registration shows: each key is found from where the value before it
    began, and only the first character of the PeerPublicIP value counts."""
    def piece(storage, seed, channel, public):
        return b"".join([b'<text><font size="9" color="#000000" name="', wire.FONT_NAME,
                         b'">#P2P invitation#:storageid=', storage, b";seed=", seed,
                         b";serverip:198.18.0.1;serverport:6060;channelid:", channel,
                         b";PeerPublicIP:", public, b";</font></text>"])
    cases = [
        # (markup, storage id, seed, channel id, SC_PUB sent)
        (piece(b"20", PEER_SEED, PEER_CHANNEL_ID, b"10"), b"20", PEER_SEED, PEER_CHANNEL_ID, True),
        (piece(b"21", PEER_SEED, PEER_CHANNEL_ID, b"01"), b"21", PEER_SEED, PEER_CHANNEL_ID, False),
        (piece(b"5seed=77", PEER_SEED, b"CH", b"0"), b"5seed=77", b"77", b"CH", False),
    ]
    for n, (markup, storage_id, seed, channel_id, public) in enumerate(cases):
        call_seed = 0x5550 + 16 * n
        since_chat, since_udp, mark = peer.chat.mark(), peer.server.mark(), phone.mark()
        peer.chat.send(phone.identity, wire.invitation(1, PEER_ID, 7, phone.identity, call_seed,
                                                       markup))
        phone.wait({"op": "OnIncomingCall", "callerId": PEER_ID}, since=mark)
        check(phone.run("answer %s 1" % PEER_ID, "Answer")["result"], "Answer returned false")
        # Repeats of the registration before may still come in.
        register = peer.server.wait(lambda d: d.kind == wire.REGISTER_INVITEE
                                    and d.values(1) == [storage_id], WAIT_S, since_udp)
        check(register.value(2) == seed
              and register.value(3) == channel_id and bool(register.values(7)) == public,
              "markup %r gave %r" % (markup, register.items))
        accept = wire.phone_message(wire.ACCEPT, 7, phone.identity, 1, PEER_ID, call_seed)
        peer.chat.wait(lambda f: f.text == accept, WAIT_S, since_chat)
        peer.chat.send(phone.identity, wire.short_message(wire.HANG_UP, PEER_ID, phone.identity))
        phone.wait({"op": "OnCallEnded", "peerId": PEER_ID}, since=mark)
        check(not phone.in_call(), "in a call after the hang-up")


def refusals(phone, peer):
    """Texts an idle host must not take as calls: each is answered with
    nothing, and only the known types are phone messages."""
    markup = wire.markup(17, PEER_SEED, netlab.SERVER_ADDRESS, 6060, PEER_CHANNEL_ID, False)
    good = wire.invitation(1, PEER_ID, 7, "B", 99, markup)
    long_sender = "s" * 99
    cases = [
        # (what, sender, text, OnMessage's result)
        ("sender index 0", PEER_ID, wire.invitation(0, PEER_ID, 7, "B", 99, markup), True),
        ("receiver index 0", PEER_ID, wire.invitation(1, PEER_ID, 0, "B", 99, markup), True),
        ("call seed 0", PEER_ID, wire.invitation(1, PEER_ID, 7, "B", 0, markup), True),
        ("empty receiver", PEER_ID, wire.invitation(1, PEER_ID, 7, "", 99, markup), True),
        ("no markup", PEER_ID, wire.invitation(1, PEER_ID, 7, "B", 99, b"<text>hi</text>"), True),
        # A field read stops after 99 characters; the next read is inside it.
        ("99-character sender", long_sender,
         wire.invitation(1, long_sender, 7, "B", 99, markup), True),
        # The host vouches for the chat sender only.
        ("in another's name", PEER_ID, wire.invitation(1, THIRD_ID, 7, "B", 99, markup), True),
        ("2040 bytes", PEER_ID, good + b"x" * (2039 - len(good)) + b"\n", True),
        ("4080 bytes", PEER_ID, good[:-1] + b"x" * (4080 - len(good)) + b"\n", False),
        ("type 5", PEER_ID, wire.short_message(5, PEER_ID, "B"), False),
        ("marker with a blank", PEER_ID,
         b"@phone message@ \n" + good[len(wire.MARKER) + 1:], False),
        ("not a phone message", PEER_ID, b"hello\n", False),
        ("a reject of no call", PEER_ID,
         wire.phone_message(wire.REJECT, 7, PEER_ID, 1, "B", 99), True),
    ]
    contacts = {PEER_ID: peer.chat, long_sender: peer.contact(long_sender)}
    since_cases = peer.chat.mark()
    for what, sender, text, result in cases:
        since_chat, mark = peer.chat.mark(), phone.mark()
        contacts[sender].send(phone.identity, text)
        got = handled(phone, text, mark, sender)
        check(got["result"] is result, "%s: OnMessage gave %r" % (what, got["result"]))
        told = [e["op"] for e in phone.process.events()[mark:]
                if e["op"] in ("SendChatText", "OnIncomingCall", "OnCallAnswered")]
        check(not told and not peer.chat.items(since_chat), "%s: the host answered: %r"
              % (what, told))
    # A good invitation of 2039 bytes, with a sender of 98 characters, is
    # answered at once: nothing above was left waiting in the way.
    sender = peer.contact("s" * 98)
    good = wire.invitation(1, sender.identity, 7, "B", 99, markup)
    good += b"x" * (2038 - len(good)) + b"\n"
    sender.send(phone.identity, good)
    ack = sender.wait(lambda f: f.sender == "B", WAIT_S).text
    check(len(good) == 2039 and ack == wire.short_message(wire.ACK_INVITATION, "B",
                                                          sender.identity),
          "acknowledgement %r" % ack)
    # Texts go out in order: nothing came before this acknowledgement.
    check(not peer.chat.items(since_cases), "answers to the cases %r" % peer.chat.items(since_cases))


def answers_under_another_name(phone, peer):
    """An invitation may name this phone as the caller knows it: every text
    goes out under that name, the reject carries the phone's own identity,
    the accept the name, which the phone then takes as its own."""
    markup = wire.markup(17, PEER_SEED, netlab.SERVER_ADDRESS, 6060, PEER_CHANNEL_ID, False)
    alias = phone.identity + "-alias"
    steps = [(3, 0x9990, wire.REJECT, phone.identity), (1, 0x99A0, wire.ACCEPT, alias),
             (None, None, wire.HANG_UP, alias)]
    for answer, call_seed, kind, name in steps:
        since_chat, mark = peer.chat.mark(), phone.mark()
        if answer is None:
            check(phone.run("hangup", "HangUp")["result"], "HangUp returned false")
            expected = wire.short_message(kind, name, PEER_ID)
        else:
            peer.chat.send(phone.identity, wire.invitation(1, PEER_ID, 7, alias, call_seed, markup))
            incoming = phone.wait({"op": "OnIncomingCall", "callerId": PEER_ID}, since=mark)
            check(incoming["calleeId"] == alias, "OnIncomingCall %r" % incoming)
            check(peer.text_from(alias, since_chat)
                  == wire.short_message(wire.ACK_INVITATION, alias, PEER_ID), "acknowledgement")
            since_chat = peer.chat.mark()
            check(phone.run("answer %s %d" % (PEER_ID, answer), "Answer")["result"],
                  "Answer %d returned false" % answer)
            expected = wire.phone_message(kind, 7, name, 1, PEER_ID, call_seed)
        text = peer.text_from(alias, since_chat)
        check(text == expected, "type %d: %r, wanted %r" % (kind, text, expected))


def registration_times_out(call_lab):
    """The server never answers: event 118 with an empty host channel, and
    the trace of it goes out with the next call's line. The next call rings
    unanswered, with nothing to report; accepted, its path never opens."""
    lab = call_lab.lab
    peer = HandPeer(call_lab)
    node = lab.add_host(lab.add_nat("port-restricted"))
    a, trace = start(call_lab, node, "A")
    try:
        check(a.run("call " + PEER_ID, "Call")["result"], "Call returned false")
        first = peer.registration(wire.REGISTER_INVITER).value(3)
        event = a.wait({"op": "OnPhoneEvent", "code": 118}, timeout=REGISTER_EXPIRY_S)
        check(event["peerId"] == PEER_ID and event["hostChannel"] == "", "event 118 %r" % event)
        check(not peer.chat.items(1), "an invitation went out without a registration")
        # The new call's channel is a new one; the first may still repeat.
        check(a.run("call " + PEER_ID, "Call")["result"], "Call returned false")
        register = peer.server.wait(
            lambda d: d.kind == wire.REGISTER_INVITER and d.value(3) != first, WAIT_S)
        peer.reply(register, "7", register.value(3))
        got = wire.fields(peer.text_from("A"))
        check_trace(trace, b"Time out on Register to P2P Server Call Phone to  Z \n ")
        # Acknowledged and left ringing: no time-out is reported.
        peer.chat.send("A", wire.short_message(wire.ACK_INVITATION, PEER_ID, "A"))
        time.sleep(RING_S)
        events = [e["code"] for e in a.events("OnPhoneEvent")]
        check(events == [118] and a.in_call(), "while it rang: events %r" % events)

        # Accepted and paired, but the peer never answers a probe: event 1,
        # and its trace goes out with the next call's line.
        peer.chat.send("A", wire.phone_message(wire.ACCEPT, int(got[4]), PEER_ID, 1, "A",
                                               int(got[6])))
        peer.server.send_message(wire.PAIR_INVITER, [
            (1, PEER[0]), (2, str(PEER[1])), (3, PAIR_SEED), (4, PEER_CHANNEL_ID),
            (5, register.value(3))], register.source)
        event = a.wait({"op": "OnPhoneEvent", "code": 1}, timeout=PUNCH_FAIL_S)
        check(event["peerId"] == PEER_ID and event["hostChannel"] == a.channel,
              "event 1 %r" % event)
        channels = {first, register.value(3)}
        since_chat = peer.chat.mark()
        check(a.run("call " + PEER_ID, "Call")["result"], "Call returned false")
        register = peer.server.wait(
            lambda d: d.kind == wire.REGISTER_INVITER and d.value(3) not in channels, WAIT_S)
        peer.reply(register, "8", register.value(3))
        peer.text_from("A", since_chat)
        check_trace(trace, b"Make Hole\t[FAILED]\n Call Phone to  Z \n ")
        call_lab.quit_all()
    finally:
        peer.close()
        trace.close()


class HandPeerTest(unittest.TestCase):
    def test_against_a_hand_built_peer(self):
        binaries = Binaries.from_arguments(testing.ARGS)
        started = time.monotonic()

        def case(function):
            def run():
                with CallLab(binaries, with_server=False) as call_lab:
                    function(call_lab)
            return run

        results = testing.side_by_side({"host calls": case(host_calls),
                                        "host answers": case(host_answers),
                                        "registration times out": case(registration_times_out)})
        testing.report(self, results, started)


def arguments():
    parser = argparse.ArgumentParser()
    Binaries.add_arguments(parser)
    return parser


if __name__ == "__main__":
    sys.exit(testing.main(arguments(), needs_lab=True))
