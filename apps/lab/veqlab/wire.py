"""The formats the phones speak, written out by hand, for checking our
programs from the outside: phone messages (chat texts), the invitation
markup, the P2P message (a 16-byte header and tagged items), the UDP frame
header in front of every datagram, the audio packet and identifier texts.

Nothing here is shared with the library: a test that builds its bytes with
these functions and compares what our programs send with them finds a
difference between the two.

    text = wire.phone_message(16, 0, "a", 0, "b", 0)   # an acknowledgement
    fields = wire.fields(text)                         # [b"@phone message@", b"16", ...]
    datagram = wire.frame(wire.p2p_message(wire.HOLE_PROBE, [(1, "AB"), (2, "C")]), 7)
    header, message = wire.unframe(datagram)
    kind, items = wire.parse_p2p(message)
"""

import re
import struct

MARKER = b"@phone message@"

# Phone message types.
INVITATION, ACCEPT, REJECT, HANG_UP = 1, 2, 3, 4
ACK_INVITATION, ACK_ACCEPT, ACK_REJECT = 16, 17, 18

# P2P message types.
REGISTER_INVITER, REGISTER_REPLY = 0, 1
PAIR_LAN, PAIR_INVITER, PAIR_INVITEE = 3, 4, 5
REGISTER_INVITEE = 6
HOLE_PROBE_2, HOLE_ACK_2, DATA, HOLE_PROBE, HOLE_ACK = 7, 8, 9, 10, 11

P2P_PROTOCOL, P2P_VERSION = 29, 1
P2P_HEADER = 16
TRAILER = b"\xc0\x80"
FRAME_KIND = 0x0101
FRAME_HEADER = 8
AUDIO_MARKER = 0xFFFFFFFE
AUDIO_HEADER = 20

# The font name of the markup: two characters in code page 936.
FONT_NAME = b"\xcb\xce\xcc\xe5"

IDENTIFIER = re.compile(rb"^([0-9A-F]{4})([0-9A-F]{4})-([0-9A-F]{4})-([0-9A-F]{4})-"
                        rb"([0-9A-F]{4})-([0-9A-F]{4})([0-9A-F]{4})([0-9A-F]{4})$")
IDENTIFIER_GROUP = (0x1111, 0xBC0F)


def _bytes(value):
    if isinstance(value, bytes):
        return value
    if isinstance(value, int):
        return str(value).encode()
    return value.encode("latin-1")


# -- Phone messages ---------------------------------------------------------

def phone_message(kind, *fields):
    """A chat text: the marker, the type and `fields`, each followed by one
    line feed; integers as decimal text."""
    return b"".join(_bytes(field) + b"\n" for field in (MARKER, kind) + fields)


def short_message(kind, sender, receiver):
    """A hang-up or an acknowledgement: 0, sender, 0, receiver, 0."""
    return phone_message(kind, 0, sender, 0, receiver, 0)


def invitation(sender_index, sender, receiver_index, receiver, seed, markup_text, others=()):
    """An invitation: fields 3 to 9, the other persons and one empty field."""
    return phone_message(INVITATION, sender_index, sender, receiver_index, receiver, seed,
                         markup_text, len(others), *others, b"")


def fields(text):
    """The fields of a chat text, without their line feeds; None when the text
    does not end with a line feed."""
    if not text.endswith(b"\n"):
        return None
    return text[:-1].split(b"\n")


def markup(storage_id, seed, server, port, channel_id, public):
    """The invitation markup with the keys of a registration; `public` is a
    flag, or the bytes of the value as they stand."""
    return b"".join([
        b'<text><font size="9" color="#000000" name="', FONT_NAME, b'">',
        b"#P2P invitation#",
        b":storageid=", _bytes(storage_id),
        b";seed=", _bytes(seed),
        b";serverip:", _bytes(server),
        b";serverport:", _bytes(port),
        b";channelid:", _bytes(channel_id),
        b";PeerPublicIP:", public if isinstance(public, bytes) else b"1" if public else b"0",
        b";</font></text>"])


# -- P2P messages and the frame header --------------------------------------

def p2p_message(kind, items, protocol=P2P_PROTOCOL, version=P2P_VERSION,
                trailer=TRAILER):
    """The 16-byte header and the items, (tag, value) in list order."""
    out = [struct.pack("<HHHHII", protocol, version, 0, 0, kind, 0)]
    for tag, value in items:
        value = _bytes(value)
        out.append(struct.pack("<HI", tag, len(value)) + value + trailer)
    return b"".join(out)


def parse_p2p(message):
    """(header fields, [(tag, value, trailer)]) of a P2P message, taken
    strictly: a message whose items do not end exactly at its end raises
    ValueError."""
    if len(message) < P2P_HEADER:
        raise ValueError("a P2P message of %d bytes" % len(message))
    header = struct.unpack_from("<HHHHII", message)
    items = []
    at = P2P_HEADER
    while at < len(message):
        if at + 6 > len(message):
            raise ValueError("an item header cut at %d" % at)
        tag, length = struct.unpack_from("<HI", message, at)
        end = at + 6 + length + 2
        if end > len(message):
            raise ValueError("item %d (tag %d, %d bytes) runs past the end" % (
                len(items) + 1, tag, length))
        items.append((tag, message[at + 6:at + 6 + length], message[end - 2:end]))
        at = end
    return header, items


def frame(payload, sequence, kind=FRAME_KIND, length=None):
    """A datagram: the frame header (kind, payload length, sequence) and the
    payload."""
    if length is None:
        length = len(payload) & 0xFFFF
    return struct.pack("<HHI", kind, length, sequence) + payload


def unframe(datagram):
    """((kind, length, sequence), payload) of a datagram."""
    if len(datagram) < FRAME_HEADER:
        raise ValueError("a datagram of %d bytes" % len(datagram))
    return struct.unpack_from("<HHI", datagram), datagram[FRAME_HEADER:]


def items_by_tag(items):
    """{tag: [values in order]} of parsed items."""
    by_tag = {}
    for tag, value, _ in items:
        by_tag.setdefault(tag, []).append(value)
    return by_tag


# -- Audio packets and identifiers ------------------------------------------

def audio_packet(payload):
    """The marker, 12 zero bytes, the total length, 2 zero bytes, the payload."""
    return (struct.pack("<I12xH2x", AUDIO_MARKER, AUDIO_HEADER + len(payload)) + payload)


def audio_payload(packet):
    """The encoded audio of a packet; raises ValueError on a wrong layout."""
    if len(packet) < AUDIO_HEADER:
        raise ValueError("an audio packet of %d bytes" % len(packet))
    marker, total = struct.unpack_from("<I12xH2x", packet)
    if marker != AUDIO_MARKER or any(packet[4:16]) or any(packet[18:20]):
        raise ValueError("audio packet header %s" % packet[:20].hex())
    if total != len(packet):
        raise ValueError("audio packet total %d, %d bytes" % (total, len(packet)))
    return packet[AUDIO_HEADER:]


def is_identifier(value):
    """Whether `value` is a 36-character identifier: eight groups of four
    upper-case hexadecimal digits, 8-4-4-4-12, each in 1111..BC0F."""
    match = IDENTIFIER.match(value)
    return bool(match) and all(
        IDENTIFIER_GROUP[0] <= int(group, 16) <= IDENTIFIER_GROUP[1] for group in match.groups())
