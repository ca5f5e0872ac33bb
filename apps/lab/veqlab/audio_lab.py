"""Calls with real audio through the namespace lab, and what they measured.

AudioCallLab is a call_lab.CallLab whose phones load the audio
components module (libVEQAudio.so): each plays a speech recording into its
capture and writes what it renders into WAV files. two_party() and
conference() build the NATs and hosts, place the call, let it run, hang up
and return what was measured: set-up times, datagrams counted by nftables
on each host's link, audio packets per direction, and per direction the
mouth-to-ear delay and quality that veq-audio-compare finds between what one
side played in and what the other rendered.

    binaries = Binaries.from_build("build/demo")
    with AudioCallLab(binaries, "out") as lab:
        result = lab.two_party(seconds=10, loss_percent=5)

Timelines: veq-host stamps its lines with CLOCK_MONOTONIC, like this module
(time.monotonic); the components' report gives the time of the first
captured sample (capture.epoch_ms) and of the first rendered one
(render.epoch_ms), so the offset between a played-in file and a rendered
file is known, and cross-correlation finds the delay that remains.

Jitter: a random delay of 0 to the given milliseconds on the same uplink
(wirefilter between two taps), both directions.

Loss: random loss on the uplink of the first party's NAT, both directions,
so that every direction of a two-party call crosses it once; the rendezvous
server's traffic is spared, so that the loss tells on audio, not on whether
a registration gets through.
"""

import json
import math
import os
import subprocess
import threading
import time
import wave

from veqlab import call_lab, netlab

NAT_KIND = "port-restricted"
CONNECT_S = call_lab.CONNECT_S
WAIT_S = call_lab.WAIT_S
MAX_DELAY_MS = 1000          # the mouth-to-ear delay is searched in [0, this]
SPEECH = {"A": "speech-a.wav", "B": "speech-b.wav", "C": "speech-c.wav"}
DATA_TYPE_MATCH = "@th,192,32 0x09000000"   # the P2P type DATA, at byte 16 of the UDP payload
# The same inside a TURN Send indication (header 20, XOR-PEER-ADDRESS 12, DATA's
# own header 4): at byte 52 of the UDP payload.
SENT_DATA_TYPE_MATCH = "@th,480,32 0x09000000"
TURN_PORT = 3478
SEALED_EVENT = 6          # OnPhoneEvent: the partner's audio is sealed end to end
NOT_SEALED_EVENT = 7      # it is not


def now_ms():
    return time.monotonic() * 1000.0


class Binaries(call_lab.Binaries):
    """The programs of a call with real audio, found in a build folder."""

    def __init__(self, host, relay, library, components, server, compare, speech_folder):
        super().__init__(host, relay, library, components, server)
        self.compare = compare
        self.speech_folder = speech_folder

    @staticmethod
    def from_build(build):
        build = os.path.abspath(build)
        return Binaries(
            host=os.path.join(build, "apps", "host", "veq-host"),
            relay=os.path.join(build, "apps", "host", "veq-chat-relay"),
            library=os.path.join(build, "lab", "libVEQPhone.so"),
            components=os.path.join(build, "apps", "audio_components", "libVEQAudio.so"),
            server=os.path.join(build, "apps", "rendezvous", "veq-rendezvous"),
            compare=os.path.join(build, "apps", "demo", "veq-audio-compare"),
            speech_folder=os.path.join(build, "speech"))

    def missing(self):
        paths = [self.host, self.relay, self.library, self.components, self.server,
                 self.compare] + [os.path.join(self.speech_folder, f) for f in SPEECH.values()]
        return [p for p in paths if not os.path.exists(p)]


def add_jitter(lab, nat, jitter_ms):
    """Delays every packet on the uplink of `nat`, both ways, by a random
    0 to jitter_ms (uniform: wirefilter's "delay+spread" of half the jitter
    each), so the delay a packet meets varies over jitter_ms."""
    half = jitter_ms / 2.0
    lab.set_delay(nat, half, half)


def counter_ruleset(server, peers, turn=None):
    """nftables counters of a host's outgoing datagrams: to the rendezvous
    server, audio (P2P DATA) to each peer by its public address, and every
    other datagram to a peer (probes and acknowledgements). With a TURN server
    at `turn`: audio through it ("audio_relayed": DATA to a relayed address,
    or inside a Send indication to the server port) and everything else sent
    to it ("relay")."""
    lines = ["table ip veqcount {", "  counter server { }", "  counter punch { }"]
    lines += ["  counter audio_%s { }" % name for name in peers]
    if turn:
        lines += ["  counter audio_relayed { }", "  counter relay { }"]
    lines += ["  chain output {",
              "    type filter hook output priority filter; policy accept;",
              '    oifname "eth0" ip daddr %s counter name "server"' % server]
    if turn:
        lines += ['    oifname "eth0" ip daddr %s udp dport != %d meta l4proto udp %s '
                  'counter name "audio_relayed" accept' % (turn, TURN_PORT, DATA_TYPE_MATCH),
                  '    oifname "eth0" ip daddr %s udp dport %d meta l4proto udp %s '
                  'counter name "audio_relayed" accept' % (turn, TURN_PORT, SENT_DATA_TYPE_MATCH),
                  '    oifname "eth0" ip daddr %s counter name "relay" accept' % turn]
    for name, address in peers.items():
        lines.append('    oifname "eth0" ip daddr %s meta l4proto udp %s counter name "audio_%s"'
                     % (address, DATA_TYPE_MATCH, name))
    lines += ['    oifname "eth0" ip daddr != %s meta l4proto udp %s counter name "punch"'
              % (server, DATA_TYPE_MATCH.replace(" 0x", " != 0x")),
              "  }", "}"]
    return "\n".join(lines) + "\n"


def read_counters(node):
    listing = json.loads(node.run(["nft", "-j", "list", "counters", "table", "ip", "veqcount"]))
    return {item["counter"]["name"]: item["counter"]["packets"]
            for item in listing["nftables"] if "counter" in item}


def write_reference(speech, path, loop, duration_ms):
    """What a capture played in: the recording once (then silence) or looped,
    cut at `duration_ms`."""
    with wave.open(speech, "rb") as source:
        params = source.getparams()
        frames = source.readframes(source.getnframes())
    bytes_per_ms = params.framerate * params.sampwidth * params.nchannels // 1000
    wanted = max(0, int(duration_ms)) * bytes_per_ms
    if loop and frames:
        data = (frames * (wanted // len(frames) + 1))[:wanted]
    else:
        data = frames[:wanted]
    with wave.open(path, "wb") as out:
        out.setparams(params)
        out.writeframes(data)


ECHO_WINDOW_MS = 500
ECHO_SETTLED_DB = -30   # 20 dB below the lab's room: the canceller has learnt it


def read_samples(path):
    import array
    with wave.open(path, "rb") as source:
        samples = array.array("h")
        samples.frombytes(source.readframes(source.getnframes()))
    return samples


def echo_return(lab, speaker):
    """What `speaker` hears back of its own speech while the other side is
    silent: per half second, the level of what it rendered against the
    level of its speech over the whole call (dB); `settled_s`, the time from
    its first sample on after which every window stays below
    ECHO_SETTLED_DB; and the level of all it heard from 2 s on and from
    then on."""
    played = os.path.join(lab.output, "%s-played.wav" % speaker.identity.lower())
    capture_ms = speaker.report["capture"]["epoch_ms"]
    write_reference(speaker.speech, played, True, speaker.hung_up_ms - capture_ms)
    speech = read_samples(played)
    heard = read_samples(speaker.heard)
    offset = int((speaker.report["render"]["epoch_ms"] - capture_ms) * 16)  # heard[0] at speech[offset]
    speech_level = sum(x * x for x in speech) / max(1, len(speech))
    window = ECHO_WINDOW_MS * 16
    levels = []
    for start in range(0, len(heard) - window + 1, window):
        energy = sum(x * x for x in heard[start:start + window]) / window
        levels.append(10 * math.log10(max(energy, 1e-3) / max(speech_level, 1e-3)))
    settled = 0
    for index, level in enumerate(levels):
        if level > ECHO_SETTLED_DB:
            settled = index + 1
    since = lambda s: levels[int(s * 1000 / ECHO_WINDOW_MS):]

    def mean_db(values):
        if not values:
            return None
        return 10 * math.log10(sum(10 ** (v / 10) for v in values) / len(values))
    settled_s = (settled * ECHO_WINDOW_MS + offset / 16.0) / 1000.0
    return {"window_ms": ECHO_WINDOW_MS, "levels_db": levels,
            "settled_s": settled_s if settled < len(levels) else None,
            "after_2s_db": mean_db(since(2 - offset / 16000.0)),
            "after_settled_db": mean_db(levels[settled:]),
            "speech_level_db": 10 * math.log10(max(speech_level, 1e-3) / 32768.0 ** 2)}


class Party:
    """One veq-host of the call: who it is, where it runs, what it plays."""

    def __init__(self, identity, nat, node, speech, heard):
        self.identity = identity
        self.nat = nat
        self.node = node
        self.speech = speech
        self.heard = heard
        self.phone = None
        self.report = None
        self.hung_up_ms = None
        self.counters_at_connect = {}
        self.counters_at_end = {}


class AudioCallLab(call_lab.CallLab):
    """nat_kind: every party's NAT; with "symmetric" no direct path opens and
    the rendezvous server grants a TURN server (coturn) on the public side."""

    def __init__(self, binaries, folder, nat_kind=NAT_KIND):
        super().__init__(binaries, with_server="turn" if nat_kind == "symmetric" else True)
        self.nat_kind = nat_kind
        self.output = os.path.abspath(folder)  # CallLab's own `folder` is removed on close
        os.makedirs(self.output, exist_ok=True)
        # An earlier run's files would be taken for this one's.
        for name in os.listdir(self.output):
            if name.endswith((".wav", ".png")) or name == "result.json":
                os.remove(os.path.join(self.output, name))
        self.parties = {}
        self.split = False
        # Components options given to every party's module after the lab's own.
        self.module_options = []

    # -- building ----------------------------------------------------------

    def add_parties(self, names, loop, split, extra=None, silent=()):
        """The parties' NATs, hosts and phones; `extra` maps a name to more
        components options, and a name in `silent` captures silence."""
        self.split = split
        extra = extra or {}
        for name in names:
            nat = self.lab.add_nat(self.nat_kind)
            node = self.lab.add_host(nat)
            heard = os.path.join(self.output, "%s-heard.wav" % name.lower())
            speech = os.path.join(self.binaries.speech_folder, SPEECH[name])
            self.parties[name] = Party(name, nat, node, speech, heard)
        for party in self.parties.values():
            peers = {p.identity: p.nat.address for p in self.parties.values() if p is not party}
            party.node.nft(counter_ruleset(netlab.SERVER_ADDRESS, peers,
                                           self.turn.address if self.turn else None))
        for party in self.parties.values():
            capture = (["capture=silence"] if party.identity in silent else
                       ["capture=file", "capture_file=" + party.speech,
                        "capture_loop=" + ("on" if loop else "off")])
            options = ";".join(capture + [
                "render=file", "render_file=" + party.heard,
                "render_split=" + ("on" if split else "off")] + extra.get(party.identity, [])
                + self.module_options)
            party.phone = self.audio_phone(party.node, party.identity, options)
        return [self.parties[name] for name in names]

    def audio_phone(self, node, identity, options):
        channel = "chat-with-" + identity
        argv = [self.binaries.host, "--id", identity, "--channel", channel,
                "--components", self.binaries.components, "--components-options", options,
                "--relay", self.socket, "--library", self.binaries.library,
                "--auto-answer", "1"]
        process = self.lab.spawn(node, argv, name=identity)
        phone = call_lab.Phone(process, identity, channel)
        self.phones.append(phone)
        phone.wait({"op": "Ready", "phone": True, "relay": True})
        if not phone.wait({"op": "Start"})["result"]:
            raise AssertionError("%s: Start failed:\n%s" % (identity, process.stderr_text()))
        return phone

    # -- calling -----------------------------------------------------------

    def wait_connected(self, one, other, start_ms, place_call=False):
        """Set-up times of the path between one and other: from `start_ms` to
        each side's OnCallConnected. With place_call, one calls other (who
        answers on its own) first. Each side's counters are read as it first
        connects."""
        since = {p.identity: p.phone.mark() for p in (one, other)}
        connected = {}
        errors = []

        def wait(party, peer):
            try:
                event = party.phone.wait({"op": "OnCallConnected", "peerId": peer.identity},
                                         CONNECT_S, 0 if not place_call else since[party.identity])
                if not party.counters_at_connect:
                    party.counters_at_connect = read_counters(party.node)
                connected[party.identity] = event["time_ms"]
            except BaseException as error:  # raised below, after both waits
                errors.append(error)

        threads = [threading.Thread(target=wait, args=(one, other)),
                   threading.Thread(target=wait, args=(other, one))]
        for thread in threads:
            thread.start()
        if place_call:
            start_ms = now_ms()
            one.phone.command("call " + other.identity)
        for thread in threads:
            thread.join()
        if errors:
            raise errors[0]
        return {name: connected[name] - start_ms for name in connected}

    def call(self, caller, callee):
        return self.wait_connected(caller, callee, None, place_call=True)

    def hang_up(self, parties):
        for party in parties:
            result = party.phone.run("hangup", "HangUp")
            party.hung_up_ms = result["time_ms"]

    def finish(self):
        for party in self.parties.values():
            party.report = party.phone.report()
        self.quit_all()  # the render outputs end with the phones: files finished
        for party in self.parties.values():
            party.counters_at_end = read_counters(party.node)

    # -- measuring ---------------------------------------------------------

    def relay_counts(self):
        """Datagrams and bytes through the TURN relay's ports (None without one)."""
        return self.turn.relayed() if self.turn is not None else None

    def compare(self, source, listener, loop):
        """Mouth-to-ear delay and quality of source's speech at listener: in
        the listener's output file, or in the one of its per-instance files
        (render_split) that matches the speech best."""
        name = "%s-to-%s" % (source.identity.lower(), listener.identity.lower())
        played = os.path.join(self.output, "%s-played.wav" % source.identity.lower())
        capture_ms = source.report["capture"]["epoch_ms"]
        write_reference(source.speech, played, loop, source.hung_up_ms - capture_ms)
        offset = listener.report["render"]["epoch_ms"] - capture_ms
        base, extension = os.path.splitext(os.path.basename(listener.heard))
        splits = sorted(os.path.join(self.output, f) for f in os.listdir(self.output)
                        if self.split and f.startswith(base + ".r") and f.endswith(extension))
        best = None
        for index, heard in enumerate(splits or [listener.heard]):
            aligned = os.path.join(self.output, "%s-aligned-%d.wav" % (name, index))
            out = subprocess.run(
                [self.binaries.compare, "--reference", played, "--degraded", heard,
                 "--offset-ms", "%.3f" % offset, "--max-delay-ms", str(MAX_DELAY_MS),
                 "--aligned", aligned], capture_output=True, text=True, check=True)
            measured = json.loads(out.stdout)
            measured.update(heard=heard, aligned=aligned)
            if best is None or measured["tracked_correlation"] > best["tracked_correlation"]:
                if best is not None:
                    os.remove(best["aligned"])
                best = measured
            else:
                os.remove(aligned)
        final = os.path.join(self.output, "%s-sent-aligned.wav" % name)
        os.replace(best["aligned"], final)
        best["aligned"] = final
        best["spectrogram"] = self.spectrogram(name, source, listener, final, best["heard"])
        return best

    def spectrogram(self, name, source, listener, aligned, heard):
        picture = os.path.join(self.output, "%s.png" % name)
        title = "%s to %s: sent (top), received (bottom)" % (source.identity, listener.identity)
        result = subprocess.run(["sox", "-M", aligned, heard, "-n", "spectrogram", "-t", title,
                                 "-o", picture], capture_output=True, text=True)
        return picture if result.returncode == 0 else None

    def direction(self, source, listener, loop):
        stream = source.report["codec"]["encoder_stream"]
        received = next((s for s in listener.report["codec"]["streams"] if s["id"] == stream),
                        {"packets": 0, "concealed": 0, "lost": 0, "late": 0})
        result = {
            "from": source.identity, "to": listener.identity,
            # Relayed audio is told apart by peer only in a call of two.
            "sent": source.counters_at_end.get("audio_" + listener.identity, 0) + (
                source.counters_at_end.get("audio_relayed", 0) if len(self.parties) == 2 else 0),
            "received": received["packets"] + received["late"],
            "decoded": received["packets"], "late": received["late"],
            "concealed": received["concealed"], "not_concealed": received["lost"],
            "listener_underruns": listener.report["render"]["underruns"],
        }
        result.update(self.compare(source, listener, loop))
        return result

    # -- the calls ---------------------------------------------------------

    def two_party(self, seconds, loss_percent=0, jitter_ms=0):
        a, b = self.add_parties(["A", "B"], loop=False, split=False)
        if loss_percent:
            self.lab.set_loss(a.nat, loss_percent, spare=netlab.SERVER_ADDRESS)
        if jitter_ms:
            add_jitter(self.lab, a.nat, jitter_ms)
        setup = self.call(a, b)
        time.sleep(seconds)
        self.hang_up([a])
        b.phone.wait({"op": "OnCallEnded", "peerId": "A"})
        b.hung_up_ms = now_ms()
        self.finish()
        return {
            "parties": 2, "seconds": seconds, "loss_percent": loss_percent,
            "jitter_ms": jitter_ms, "nat_kind": self.nat_kind,
            "relay": self.relay_counts(),
            "setup_ms": {"A-B": setup},
            "sealing": self.sealing((a, b)),
            "punch": {p.identity: {"to_server": p.counters_at_connect.get("server", 0),
                                   "to_peer": p.counters_at_connect.get("punch", 0),
                                   # confirmations repeated after the connection included
                                   "to_peer_in_call": p.counters_at_end.get("punch", 0)}
                      for p in (a, b)},
            "directions": [self.direction(a, b, False), self.direction(b, a, False)],
            "folder": self.output,
            "reports": {p.identity: p.report for p in self.parties.values()},
        }

    def echo_call(self, seconds, double_talk, room, cancel):
        """A two-party call in which each side's capture hears its own output
        through `room` (capture_room's "DELAY,GAIN,TAIL", or None for none),
        with the echo canceller on or off: A speaks, and B too with
        double_talk (B is silent otherwise). Returns the echo A hears back
        (echo_return()) and, with double talk, B's speech as A hears it."""
        options = ["echo_cancel=" + ("on" if cancel else "off")]
        if room:
            options.append("capture_room=" + room)
        a, b = self.add_parties(["A", "B"], loop=True, split=False,
                                extra={"A": options, "B": options},
                                silent=() if double_talk else ("B",))
        self.call(a, b)
        time.sleep(seconds)
        self.hang_up([a])
        b.phone.wait({"op": "OnCallEnded", "peerId": "A"})
        b.hung_up_ms = now_ms()
        self.finish()
        result = {"double_talk": double_talk, "room": room, "cancel": cancel,
                  "seconds": seconds, "folder": self.output,
                  "reports": {p.identity: p.report for p in (a, b)}}
        if double_talk:
            result["near"] = self.direction(b, a, True)
        else:
            result["echo"] = echo_return(self, a)
        return result

    @staticmethod
    def sealing(parties):
        """{party: {peer: "sealed" or "not sealed"}}: the last of the events 6
        and 7 that each host was told about each partner."""
        told = {}
        for party in parties:
            for event in party.phone.events("OnPhoneEvent"):
                if event.get("code") in (SEALED_EVENT, NOT_SEALED_EVENT):
                    told.setdefault(party.identity, {})[event.get("peerId")] = (
                        "sealed" if event["code"] == SEALED_EVENT else "not sealed")
        return told

    def conference(self, seconds, loss_percent=0, jitter_ms=0):
        a, b, c = self.add_parties(["A", "B", "C"], loop=True, split=True)
        if loss_percent:
            self.lab.set_loss(a.nat, loss_percent, spare=netlab.SERVER_ADDRESS)
        if jitter_ms:
            add_jitter(self.lab, a.nat, jitter_ms)
        setup = {"A-B": self.call(a, b)}
        setup["A-C"] = self.call(a, c)
        # C, answering while idle, calls the other persons of A's invitation:
        # that path is set up from C's answer on.
        answered = c.phone.wait({"op": "Answer", "peerId": "A"})["time_ms"]
        setup["B-C"] = self.wait_connected(b, c, answered)
        time.sleep(seconds)
        self.hang_up([a, b, c])
        self.finish()
        parties = (a, b, c)
        return {
            "parties": 3, "seconds": seconds, "loss_percent": loss_percent,
            "jitter_ms": jitter_ms, "nat_kind": self.nat_kind, "relay": self.relay_counts(),
            "setup_ms": setup,
            "sealing": self.sealing(parties),
            # Every path of the conference: counted over the whole call.
            "punch": {p.identity: {"to_server": p.counters_at_end.get("server", 0),
                                   "to_peer": p.counters_at_end.get("punch", 0)}
                      for p in parties},
            "directions": [self.direction(s, l, True) for s in parties for l in parties
                           if s is not l],
            "folder": self.output,
            "reports": {p.identity: p.report for p in self.parties.values()},
        }
