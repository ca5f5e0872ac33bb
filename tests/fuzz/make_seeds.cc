// Writes the fuzz targets' seed corpora from real messages: the P2P messages
// the rendezvous server and the peers send (built with the message code
// itself), the server's own answers, phone messages as the phones write them,
// Opus packets from the codec component, and relay frames.
//
//   veq_fuzz_seeds DIR   writes DIR/<target>/<name> for every seed
//
// The corpora in the tree are its output; run it again when a message format
// changes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "apps/audio_components/audio_components.h"
#include "apps/host/relay_frame.h"
#include "apps/rendezvous/rendezvous_server.h"
#include "audio/audio_codec.h"
#include "audio/audio_packet.h"
#include "audio/audio_renderer.h"
#include "p2p/rendezvous_address.h"
#include "p2p/stun_message.h"
#include "p2p/tlv_message.h"
#include "phone/invitation_markup.h"
#include "phone/message_types.h"
#include "phone/seal_key_message.h"
#include "platform/socket.h"
#include "support/component_registry.h"
#include "tests/fuzz/fuzz_script.h"
#include "tests/fuzz/fuzz_sources.h"
#include "transport/frame_header.h"

namespace veq::test {
namespace {

namespace fs = std::filesystem;

// Set once by main before the writers run; WriteSeed puts each target's folder below it.
fs::path outputRoot;

// Creates missing folders and replaces a seed of the same name, so a repeated run refreshes the
// tree, but seeds that are no longer written stay behind. Binary mode keeps bytes such as 0x0A
// unchanged on each platform.
void WriteSeed(const char* target, const std::string& name, const std::string& bytes) {
  const fs::path folder = outputRoot / target;
  fs::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using Items = std::vector<std::pair<uint16_t, std::string>>;

// Builds a P2P message with the items in the order given. A tag may occur more than once, as the
// local addresses do. The buffer is sized from SerializedSize after the last item is added,
// because each item makes the message longer.
std::string Message(uint32_t type, const Items& items) {
  P2PMessage message;
  message.SetHeader(kP2PProtocol, type, kP2PVersion);
  for (const auto& [tag, text] : items) {
    message.AddItem(tag, static_cast<uint32_t>(text.size()), text.data());
  }
  std::string bytes(message.SerializedSize(), '\0');
  message.Serialize(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size());
  return bytes;
}

// A datagram as the UDP engine sends it: frame header, then the payload.
std::string Framed(const std::string& payload, uint32_t sequence) {
  // The header's length counts the payload without the header and has 16 bits, so a payload must
  // stay below 65536 bytes. An empty payload gives a bare header with length 0, which the
  // acknowledgement seed uses.
  FrameHeader header;
  header.length = static_cast<uint16_t>(payload.size());
  header.sequence = sequence;
  std::string bytes(kFrameHeaderSize, '\0');
  EncodeFrameHeader(header, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes + payload;
}

// --- P2P datagrams -------------------------------------------------------

const std::string kInviter = kChannelPlaceholders[0];
const std::string kInvitee = kChannelPlaceholders[1];
const std::string kConnected = kChannelPlaceholders[2];
// The remote side's channel id in the pairings. Unlike the three above it is a real-looking id and
// not a placeholder, so the target leaves it as it is.
const std::string kPeerChannel = kInviterChannelId;

// Builds a P2P target script by chained calls, each adding one record. FromServer and FromPeer
// draw frame sequence numbers from one shared counter starting at 0; From takes a datagram framed
// by the caller and does not move that counter.
class P2PScript {
 public:
  // A datagram from address:port.
  P2PScript& From(const char* address, uint16_t port, const std::string& datagram) {
    // The record opens with six bytes: the address as ParseDottedAddress lays it out in memory,
    // then the port with its low byte first. Port 3030 is 0x0BD6 and becomes D6 0B.
    std::string record(6, '\0');
    const uint32_t value = platform::ParseDottedAddress(address);
    std::memcpy(record.data(), &value, sizeof value);
    record[4] = static_cast<char>(port & 0xFF);
    record[5] = static_cast<char>(port >> 8);
    AppendRecord(&script_, kOpDatagram, record + datagram);
    return *this;
  }
  P2PScript& FromServer(const std::string& message) {
    // Each call takes a fresh number, so two equal messages sent in a row still differ in their
    // frame headers.
    return From(DefaultRendezvousAddress(), kRendezvousPort, Framed(message, sequence_++));
  }
  P2PScript& FromPeer(const std::string& message) {
    return From(kPeerAddress, kPeerPort, Framed(message, sequence_++));
  }
  // What the connected client's allocation received from address:port.
  P2PScript& Relayed(const char* address, uint16_t port, const std::string& message) {
    // The same six-byte prefix as a datagram, but what follows is the bare message: data from the
    // TURN allocation reaches the client without a frame header, so Framed must not be applied.
    std::string record(6, '\0');
    const uint32_t value = platform::ParseDottedAddress(address);
    std::memcpy(record.data(), &value, sizeof value);
    record[4] = static_cast<char>(port & 0xFF);
    record[5] = static_cast<char>(port >> 8);
    AppendRecord(&script_, kOpRelayed, record + message);
    return *this;
  }
  P2PScript& Dispatch() {
    // The record has no body, only the operation byte and a zero length. Datagrams added before it
    // stay queued until the target reaches this step.
    AppendRecord(&script_, kOpDispatch, "", 0);
    return *this;
  }
  P2PScript& Advance(uint16_t ms) {
    // Low byte first: 1000 is 0x03E8 and is written E8 03. One step can move the clock by at most
    // 65535 ms, so longer waits take several.
    const char bytes[2] = {static_cast<char>(ms & 0xFF), static_cast<char>(ms >> 8)};
    AppendRecord(&script_, kOpAdvance, bytes, 2);
    return *this;
  }
  P2PScript& Release(uint8_t client) {
    AppendRecord(&script_, kOpRelease, &client, 1);
    return *this;
  }
  P2PScript& SendData(uint8_t client, const std::string& payload) {
    // The client byte comes first and the rest of the record is the payload, whose length follows
    // from the record's own length.
    AppendRecord(&script_, kOpSendData, std::string(1, static_cast<char>(client)) + payload);
    return *this;
  }
  const std::string& bytes() const { return script_; }

 private:
  std::string script_;
  uint32_t sequence_ = 0;
};

// The server's answer to a registration, with the channel id telling which client it is meant for.
// The storage id is the same 4242 that the invitee's settings use.
std::string Reply(const std::string& channelId) {
  return Message(REGISTER_REPLY, {{tags::kReplyStorageId, "4242"},
                                  {tags::kReplyUnread, "40001"},
                                  {tags::kReplyObservedAddress, "198.18.1.1"},
                                  {tags::kReplyPresence, "300"},
                                  {tags::kReplyChannelId, channelId}});
}

// The first id goes out under the invitee's tag and the second under the inviter's, whichever side
// the message is for. For PAIR_INVITER the client's own id is therefore passed second, for
// PAIR_INVITEE first.
std::string Pairing(uint32_t type, const std::string& first, const std::string& second,
                    const std::vector<std::string>& localAddresses = {}) {
  Items items = {{tags::kPairPeerAddress, kPeerAddress},
                 {tags::kPairPeerPort, std::to_string(kPeerPort)},
                 {tags::kPairPeerSeed, kInviterSeed},
                 {tags::kPairInviteeChannelId, first},
                 {tags::kPairInviterChannelId, second}};
  // Each local address becomes an item of its own under the same tag; with none given the message
  // carries just the five fixed items.
  for (const std::string& address : localAddresses) {
    items.push_back({tags::kPairPeerLocalAddress, address});
  }
  return Message(type, items);
}

// One builder serves probes and acknowledgements of both rounds, since they differ only in the
// message type.
std::string Hole(uint32_t type, const std::string& channelId) {
  return Message(type, {{tags::kHoleSeed, kInviterSeed}, {tags::kHoleChannelId, channelId}});
}

std::string Data(const std::string& channelId, const std::string& payload) {
  return Message(DATA, {{tags::kDataChannelId, channelId},
                        {tags::kDataSeed, kInviterSeed},
                        {tags::kDataPayload, payload}});
}

void WriteP2PSeeds() {
  constexpr const char* kTarget = "p2p_datagrams";
  // Walks the inviter through a whole connection: reply and pairing, then probes and an
  // acknowledgement, then data. The Dispatch steps matter, because the pairing has to be handled
  // before the peer's probes mean anything. The two probes carry sequence numbers 2 and 3, so they
  // are separate datagrams with equal contents.
  WriteSeed(kTarget, "inviter_pairs_and_connects",
            P2PScript()
                .FromServer(Reply(kInviter))
                .FromServer(Pairing(PAIR_INVITER, kPeerChannel, kInviter))
                .Dispatch()
                .FromPeer(Hole(HOLE_PROBE, kInviter))
                .FromPeer(Hole(HOLE_PROBE, kInviter))
                .FromPeer(Hole(HOLE_ACK, kInviter))
                .Dispatch()
                .FromPeer(Hole(HOLE_ACK, kInviter))
                .FromPeer(Data(kInviter, "voice"))
                .Dispatch()
                .bytes());
  // After the pairing nothing arrives from the peer. The two Advance steps move the tick count by
  // 2000 ms in all, so the invitee's attempts run with no answer.
  WriteSeed(kTarget, "invitee_pairs_and_times_out",
            P2PScript()
                .FromServer(Reply(kInvitee))
                .FromServer(Pairing(PAIR_INVITEE, kInvitee, kPeerChannel))
                .Dispatch()
                .Advance(1000)
                .Advance(1000)
                .Dispatch()
                .bytes());
  // The pairing offers two local addresses, and 2000 ms pass without a reply from either. Only
  // then do the second-round probe and acknowledgement arrive from the peer's ordinary endpoint.
  WriteSeed(kTarget, "lan_pairing_then_fallback",
            P2PScript()
                .FromServer(Pairing(PAIR_LAN, kInviter, kPeerChannel,
                                    {"10.0.0.3", "192.168.1.20"}))
                .Dispatch()
                .Advance(1000)
                .Advance(1000)
                .FromPeer(Hole(HOLE_PROBE_2, kInviter))
                .FromPeer(Hole(HOLE_ACK_2, kInviter))
                .Dispatch()
                .bytes());
  // Mixes the peer's data with data from another endpoint for the same channel. The stranger's
  // frame has the fixed number 9, outside the shared counter, whose numbers 0, 1 and 2 go to the
  // peer's datagrams.
  WriteSeed(kTarget, "connected_data_and_strays",
            P2PScript()
                .FromPeer(Data(kConnected, std::string("\xFE\xFF\xFF\xFF", 4) +
                                               std::string(16, '\0') + "opus"))
                .From("198.18.7.7", 4444, Framed(Data(kConnected, "stranger"), 9))
                .FromPeer(Hole(HOLE_ACK, kConnected))
                .FromPeer(Data(kConnected, "after"))
                .Dispatch()
                .SendData(2, "outgoing audio")
                .bytes());
  // Acknowledgements of the engine's own sends (the registrations are 0, 1
  // and 2; 3 and 17 are numbers that a client's confirmations and their
  // repeats take), an unknown one, and expiry.
  P2PScript acks;
  // A frame with no payload is an acknowledgement, and its sequence field names the send that it
  // confirms.
  for (uint32_t sequence : {0u, 3u, 17u, 99u}) {
    acks.From(kPeerAddress, kPeerPort, Framed("", sequence));
  }
  // Moves the clock by 5200 ms in two steps, so that sends nobody acknowledged have time to expire
  // before the last dispatch.
  acks.Advance(5000).Advance(200).Dispatch();
  WriteSeed(kTarget, "acknowledgements_and_expiry", acks.bytes());
  // Releases the inviter while both clients are punching, then lets a probe reach the invitee to
  // exercise the client that is left. The invitee goes last, with nothing queued behind it.
  WriteSeed(kTarget, "release_while_punching",
            P2PScript()
                .FromServer(Pairing(PAIR_INVITER, kPeerChannel, kInviter))
                .FromServer(Pairing(PAIR_INVITEE, kInvitee, kPeerChannel))
                .Dispatch()
                .Release(0)
                .FromPeer(Hole(HOLE_PROBE, kInvitee))
                .Dispatch()
                .Release(1)
                .bytes());
  // Pairing messages for a connected client and spoofed from the server's
  // address: the hostile cases.
  WriteSeed(kTarget, "pairing_for_connected_client",
            P2PScript()
                .FromServer(Pairing(PAIR_INVITEE, kConnected, kPeerChannel))
                .FromServer(Pairing(PAIR_INVITER, kPeerChannel, kConnected))
                .FromServer(Pairing(PAIR_LAN, kConnected, kPeerChannel, {"10.1.1.1"}))
                .Dispatch()
                .bytes());
  // Extensions: a grant with a TURN part, the peer's features, relayed
  // addresses, and the same from a stranger and malformed.
  WriteSeed(kTarget, "extensions_from_the_server",
            P2PScript()
                .FromServer(Message(EXT_GRANT, {{tags::kExtChannelId, kInviter},
                                                {tags::kExtFeatures, "3"},
                                                {tags::kExtTurnServer, "198.18.0.3:3478"},
                                                {tags::kExtTurnUsername, "1700000000:0123abcd"},
                                                {tags::kExtTurnPassword, "c2NfebI6h4HajiB2i5JdciB1e7F="},
                                                {tags::kExtTurnLifetime, "3600"}}))
                .FromServer(Message(EXT_GRANT, {{tags::kExtChannelId, kInvitee},
                                                {tags::kExtFeatures, "2"}}))
                .FromServer(Message(EXT_PEER, {{tags::kExtChannelId, kInvitee},
                                               {tags::kExtFeatures, "3"}}))
                .FromServer(Message(EXT_RELAY_ADDRESS,
                                    {{tags::kExtChannelId, kConnected},
                                     {tags::kExtRelayAddress, "198.18.0.3:49152"}}))
                .FromPeer(Message(EXT_PEER, {{tags::kExtChannelId, kConnected},
                                             {tags::kExtFeatures, "3"}}))
                .FromServer(Message(EXT_RELAY_ADDRESS,
                                    {{tags::kExtChannelId, kInviter},
                                     {tags::kExtRelayAddress, "198.18.0.300:1"}}))
                .Dispatch()
                .Release(1)
                .FromServer(Message(EXT_PEER, {{tags::kExtChannelId, kInvitee},
                                               {tags::kExtFeatures, "1"}}))
                .Dispatch()
                .bytes());
  // Through the connected client's allocation: data before the path is open,
  // a probe from the peer's address that opens it, data from that port and
  // another, a probe from a stranger; a relayed address for the invitee.
  WriteSeed(kTarget, "relayed_through_the_allocation",
            P2PScript()
                .Relayed(kPeerAddress, 61000,
                         Message(DATA, {{tags::kDataChannelId, kConnected},
                                        {tags::kDataSeed, "S"},
                                        {tags::kDataPayload, "early"}}))
                .Relayed(kPeerAddress, 61000, Hole(HOLE_PROBE, kConnected))
                .Relayed(kPeerAddress, 61000,
                         Message(DATA, {{tags::kDataChannelId, kConnected},
                                        {tags::kDataSeed, "S"},
                                        {tags::kDataPayload, "voice"}}))
                .Relayed(kPeerAddress, 61001,
                         Message(DATA, {{tags::kDataChannelId, kConnected},
                                        {tags::kDataSeed, "S"},
                                        {tags::kDataPayload, "other port"}}))
                .Relayed("203.0.113.5", 61000, Hole(HOLE_PROBE, kInviter))
                .FromServer(Pairing(PAIR_INVITEE, kInvitee, kPeerChannel))
                .FromServer(Message(EXT_PEER, {{tags::kExtChannelId, kInvitee},
                                               {tags::kExtFeatures, "1"}}))
                .FromServer(Message(EXT_RELAY_ADDRESS,
                                    {{tags::kExtChannelId, kInvitee},
                                     {tags::kExtRelayAddress, "198.18.0.3:49152"}}))
                .Dispatch()
                .From("198.18.0.3", 49152, Framed(Hole(HOLE_ACK, kInvitee), 9))
                .Dispatch()
                .bytes());
  // The damage is done before framing, so the frame header still gives the right length and the
  // datagram gets as far as the message parser, where the bad item length is met.
  std::string malformed = Hole(HOLE_PROBE, kInviter);
  malformed[18] = '\xFF';  // the first item's length runs past the end
  // Four ways to be wrong at different depths: three bytes with no proper frame, a good frame
  // around the damaged message, a message of type 12 without items, and a good frame around
  // fifteen letters that form no message.
  WriteSeed(kTarget, "malformed",
            P2PScript()
                .From(kPeerAddress, kPeerPort, std::string(3, '\x01'))
                .From(kPeerAddress, kPeerPort, Framed(malformed, 1))
                .From(kPeerAddress, kPeerPort, Framed(Message(12, {}), 2))
                .From(kPeerAddress, kPeerPort, Framed(std::string(15, 'x'), 3))
                .Dispatch()
                .bytes());
}

// --- Rendezvous server ----------------------------------------------------

class ServerScript {
 public:
  // The settings must equal those of the fuzz target. The scripts contain storage ids that this
  // server handed out, and they name a registration on replay only if the target's server, with
  // the same random seed and table size, hands out the same ones.
  ServerScript() {
    ServerConfig config;
    config.maxRegistrations = kRendezvousTableSize;
    config.extensionSlots = kRendezvousExtensionSlots;
    config.randomSeed = kRendezvousRandomSeed;
    config.sourceAnswerBytesPerSecond = kRendezvousAnswerBytesPerSecond;
    server_ = std::make_unique<RendezvousServer>(config, nullptr);
  }
  // Sends a registration from source `source`; returns the storage id the
  // reply carried, "" when there was none.
  std::string Send(int source, const std::string& message, uint8_t clockSteps = 0) {
    // The datagram is both written to the script and given to the live server. Later steps can
    // thus use the storage id from a real reply, which could not be written down beforehand.
    const std::string datagram = Framed(message, sequence_++);
    // The operation byte packs two values: the source in the low two bits and the clock steps in
    // the upper six. Source 2 with 63 steps gives 2 + 252 = 254. A step count above 63 would lose
    // its high bits.
    AppendRecord(&script_, static_cast<uint8_t>(source | (clockSteps << 2)), datagram);
    // The clock moves before the datagram is handled, so the steps are time that passed ahead of
    // it. One step is 5000, so 63 steps add 315000.
    now_ += clockSteps * 5000ull;
    std::vector<OutgoingDatagram> out;
    server_->HandleDatagram(reinterpret_cast<const uint8_t*>(datagram.data()), datagram.size(),
                            kRendezvousSources[source], now_, &out);
    // One datagram can bring several answers, so each is parsed past its frame header until a
    // registration reply with a storage id turns up. Answers of other types are passed over.
    for (const OutgoingDatagram& answer : out) {
      std::unique_ptr<P2PMessage, void (*)(P2PMessage*)> parsed(
          Parse(answer.bytes.data() + kFrameHeaderSize, answer.bytes.size() - kFrameHeaderSize),
          &DestroyMessage);
      if (parsed && parsed->type() == REGISTER_REPLY) {
        const char* storage = parsed->LastText(tags::kReplyStorageId);
        // The text belongs to the parsed message; it is copied into the returned string before
        // that message is destroyed.
        if (storage != nullptr) return storage;
      }
    }
    return "";
  }
  const std::string& bytes() const { return script_; }

 private:
  std::unique_ptr<RendezvousServer> server_;
  std::string script_;
  uint32_t sequence_ = 0;
  uint64_t now_ = 0;
};

// Two local addresses go out under one repeated tag, as a host with two network interfaces would
// report them.
std::string InviterRegistration(const std::string& seed, const std::string& channelId) {
  return Message(REGISTER_INVITER, {{tags::kInviterLocalAddress, "10.0.0.2"},
                                    {tags::kInviterLocalAddress, "192.168.7.2"},
                                    {tags::kInviterSeed, seed},
                                    {tags::kInviterChannelId, channelId}});
}

std::string InviteeRegistration(const std::string& storageId, const std::string& inviterSeed,
                                const std::string& inviterChannel, const std::string& channelId,
                                bool isPublic) {
  Items items = {{tags::kInviteeStorageId, storageId},
                 {tags::kInviteePeerSeed, inviterSeed},
                 {tags::kInviteePeerChannelId, inviterChannel},
                 {tags::kInviteeChannelId, channelId},
                 {tags::kInviteeSeed, "5555BBBB-2222-3333-4444-555566667777"},
                 {tags::kInviteeLocalAddress, "10.0.0.3"}};
  // The public flag is shown by the presence of this item; a private registration leaves it out
  // instead of sending a zero.
  if (isPublic) items.push_back({tags::kInviteePublic, kPublicMarker});
  return Message(REGISTER_INVITEE, items);
}

void WriteRendezvousSeeds() {
  constexpr const char* kTarget = "rendezvous";
  const std::string seed = kInviterSeed;
  const std::string inviter = kInviterChannelId;
  const std::string invitee = "7777CCCC-2222-3333-4444-555566667777";
  {
    ServerScript script;  // two hosts behind one address: PAIR_LAN
    const std::string storage = script.Send(0, InviterRegistration(seed, inviter));
    script.Send(1, InviteeRegistration(storage, seed, inviter, invitee, false));
    // The same registration once more: only the frame's sequence number differs, so the server
    // sees a repeat from an invitee it has already handled.
    script.Send(1, InviteeRegistration(storage, seed, inviter, invitee, false));
    WriteSeed(kTarget, "pair_on_one_lan", script.bytes());
  }
  {
    ServerScript script;  // behind different addresses, a stranger tries too
    const std::string storage = script.Send(0, InviterRegistration(seed, inviter));
    script.Send(0, InviterRegistration(seed, inviter));
    // Source 2 has another address than source 0, unlike the first script. The stranger, source 3,
    // then tries the true storage id with a channel id of its own, and after that the invitee's
    // channel id with a wrong seed.
    script.Send(2, InviteeRegistration(storage, seed, inviter, invitee, true));
    script.Send(3, InviteeRegistration(storage, seed, inviter, "8888DDDD-2222-3333-4444-5555", false));
    script.Send(3, InviteeRegistration(storage, "wrong-seed", inviter, invitee, false));
    WriteSeed(kTarget, "pair_direct_and_stranger", script.bytes());
  }
  {
    ServerScript script;  // the table fills, then registrations expire
    // The bound is inclusive: with a table of 8 this sends nine registrations. The number added to
    // the channel id makes each one distinct, so the ninth meets a full table instead of renewing
    // an entry.
    for (int i = 0; i <= static_cast<int>(kRendezvousTableSize); ++i) {
      script.Send(i % 4, InviterRegistration(seed, inviter + std::to_string(i)));
    }
    // 63 steps put the clock at 315000 before this registration, long after the first nine. The
    // invitee then comes another 305000 later and names a registration that has itself grown old.
    const std::string late = script.Send(2, InviterRegistration(seed, inviter), 63);
    script.Send(3, InviteeRegistration(late, seed, inviter, invitee, false), 61);
    WriteSeed(kTarget, "table_full_and_expiry", script.bytes());
  }
  {
    // The inviter says hello before any invitee exists, the invitee after registering. Source 3
    // then claims the invitee's relayed address and repeats the inviter's hello, so the server has
    // to compare senders. The invitee's repeated registration at the end meets the state all this
    // left.
    ServerScript script;  // both sides say hello, tell their relayed addresses, repeat
    const std::string storage = script.Send(0, InviterRegistration(seed, inviter));
    script.Send(0, Message(EXT_HELLO, {{tags::kExtChannelId, inviter}, {tags::kExtFeatures, "3"}}));
    script.Send(2, InviteeRegistration(storage, seed, inviter, invitee, false));
    script.Send(2, Message(EXT_HELLO, {{tags::kExtChannelId, invitee}, {tags::kExtFeatures, "2"}}));
    script.Send(0, Message(EXT_RELAY_ADDRESS,
                           {{tags::kExtChannelId, inviter}, {tags::kExtRelayAddress, "198.18.0.3:49152"}}));
    script.Send(3, Message(EXT_RELAY_ADDRESS,
                           {{tags::kExtChannelId, invitee}, {tags::kExtRelayAddress, "198.18.7.7:1"}}));
    script.Send(3, Message(EXT_HELLO, {{tags::kExtChannelId, inviter}, {tags::kExtFeatures, "3"}}));
    script.Send(2, InviteeRegistration(storage, seed, inviter, invitee, false));
    WriteSeed(kTarget, "extension_hellos_and_relayed_addresses", script.bytes());
  }
  {
    // The first message is one that a server sends, not receives. The last names storage id 0 and
    // an inviter that never registered in this script.
    ServerScript script;  // not registrations, and broken ones
    script.Send(3, Message(PAIR_INVITEE, {{tags::kPairPeerAddress, "198.18.7.7"}}));
    script.Send(3, Message(REGISTER_INVITER, {{tags::kInviterSeed, ""}}));
    script.Send(3, InviteeRegistration("0", seed, inviter, invitee, false));
    WriteSeed(kTarget, "rejected_input", script.bytes());
  }
}

// --- Phone script ---------------------------------------------------------

constexpr uint8_t kBob = 0, kCarol = 1;

// Builds a phone target script by chained calls. Op puts the peer byte ahead of its other bytes in
// each record, and Text wraps a finished phone message as chat text from that peer.
class PhoneScript {
 public:
  PhoneScript& Op(PhoneOp op, uint8_t peer, const std::string& rest = "") {
    AppendRecord(&script_, op, std::string(1, static_cast<char>(peer)) + rest);
    return *this;
  }
  PhoneScript& Text(uint8_t peer, const PhoneMessageWriter& writer) {
    // Takes the text by its length and not up to a terminator, so the record holds just what the
    // writer produced.
    return Op(kPhoneMessage, peer, std::string(writer.Data(), writer.Length()));
  }
  const std::string& bytes() const { return script_; }

 private:
  std::string script_;
};

// An invitation to alice, the phone under test, who always has index 2. The markup is built first
// because the message embeds it. The call seed ties later messages to this call, so invitations to
// one conference must share it.
PhoneMessageWriter Invitation(const char* from, int32_t senderIndex, int32_t callSeed,
                              const std::vector<std::string>& others) {
  std::string markup;
  BuildInvitationMarkup("10.0.0.1", 6060, 77, "PEERSEED", "PEERCHAN", false, &markup);
  return BuildInvitation(senderIndex, from, 2, "alice", callSeed, markup, others);
}

std::string AudioPacketBytes() {
  std::string packet(kAudioPacketHeaderBytes + 4, '\0');
  packet[0] = packet[1] = packet[2] = '\xFF';
  packet[0] = '\xFE';
  // Only the low byte of the length is written and the other bytes stay zero, which is right while
  // the whole packet is shorter than 256 bytes. The value counts the header too.
  packet[kAudioPacketLengthOffset] = static_cast<char>(packet.size());
  return packet;
}

void WritePhoneSeeds() {
  constexpr const char* kTarget = "phone_script";
  // An outgoing call from dialling to hang-up. The three registration bytes are a two-byte storage
  // id and the public flag; their length is given because a plain literal would end at its first
  // zero. The acceptance comes before the connection, and audio only after both.
  WriteSeed(kTarget, "outgoing_call",
            PhoneScript()
                .Op(kPhoneCall, kBob)
                .Op(kPhoneRegistered, kBob, std::string("\x2A\x00\x00", 3))
                .Text(kBob, BuildShortMessage(kInvitationAck, "bob", "alice"))
                .Text(kBob, BuildAnswer(kAcceptMessage, 2, "bob", 1, "alice", 4096))
                .Op(kPhoneConnected, kBob)
                .Op(kPhoneData, kBob, AudioPacketBytes())
                .Op(kPhoneTick, kBob, "\x03")
                .Op(kPhoneHangUp, kBob)
                .bytes());
  // The phone is called and answers. The operation that makes the host hang up acts inside the
  // next notification, so it has to stand just before bob's hang-up text, which gives the phone
  // something to notify.
  WriteSeed(kTarget, "incoming_call",
            PhoneScript()
                .Text(kBob, Invitation("bob", 1, 4096, {}))
                .Op(kPhoneAnswer, kBob, "\x01")
                .Op(kPhoneRegistered, kBob)
                .Op(kPhoneConnected, kBob)
                .Op(kPhoneData, kBob, AudioPacketBytes())
                .Op(kPhoneHostHangsUp, kBob)
                .Text(kBob, BuildShortMessage(kHangUpMessage, "bob", "alice"))
                .bytes());
  // Bob's invitation lists carol, and carol then invites with the same call seed, 4096, so both
  // belong to one conference. The indices are bob 1, alice 2 and carol 3. Carol connects while
  // bob's channel fails, which leaves the conference with a member missing.
  WriteSeed(kTarget, "conference_join",
            PhoneScript()
                .Text(kBob, Invitation("bob", 1, 4096, {"carol"}))
                .Op(kPhoneAnswer, kBob, "\x01")
                .Op(kPhoneRegistered, kCarol)
                .Text(kCarol, Invitation("carol", 3, 4096, {}))
                .Op(kPhoneConnected, kCarol)
                .Op(kPhoneFailed, kBob)
                .Op(kPhoneTick, kBob, "\x07")
                .bytes());
  // Sealed calls: the server vouches for the peer, keys both ways, sealed
  // call data, and keys that must be refused.
  SealPublicKey lowOrder{};
  // The braces zero the key first, so it is a 1 followed by zero bytes. The answering seed below
  // sends it.
  lowOrder[0] = 1;
  SealPublicKey someKey{};
  someKey.fill(0x42);
  // The server vouches for bob before keys are exchanged and before the channel connects. Sealed
  // audio is followed by the same audio unsealed, and then by a key message with an unrelated key
  // while the call is running, so the phone must deal with both after sealing has begun.
  WriteSeed(kTarget, "sealed_call",
            PhoneScript()
                .Op(kPhoneCall, kBob)
                .Op(kPhoneRegistered, kBob, std::string("\x2A\x00\x00", 3))
                .Text(kBob, BuildAnswer(kAcceptMessage, 2, "bob", 1, "alice", 4096))
                .Op(kPhonePeerFeatures, kBob, "\x02")
                .Op(kPhonePeerKey, kBob)
                .Op(kPhoneConnected, kBob)
                .Op(kPhoneSealedData, kBob, AudioPacketBytes())
                .Op(kPhoneData, kBob, AudioPacketBytes())
                .Text(kBob, BuildSealKeyMessage(0, "bob", 0, "alice", 0, someKey))
                .Op(kPhoneTick, kBob, "\x03")
                .Op(kPhoneHangUp, kBob)
                .bytes());
  // The keys arrive in the other order here: the bad key comes first, then a proper exchange, and
  // only afterwards does the server vouch for bob. This reaches the states in which a key waits
  // for the features.
  WriteSeed(kTarget, "sealed_answer",
            PhoneScript()
                .Text(kBob, Invitation("bob", 1, 4096, {}))
                .Op(kPhoneAnswer, kBob, "\x01")
                .Text(kBob, BuildSealKeyMessage(0, "bob", 0, "alice", 4096, lowOrder))
                .Op(kPhonePeerKey, kBob)
                .Op(kPhonePeerFeatures, kBob, "\x03")
                .Op(kPhoneConnected, kBob)
                .Op(kPhoneSealedData, kBob, AudioPacketBytes())
                .Op(kPhoneTick, kBob, "\x04")
                .bytes());
  // Two calls that never connect: carol turns one down, and bob's is answered with the value 3 and
  // then left alone while the clock ticks.
  WriteSeed(kTarget, "reject_and_expiry",
            PhoneScript()
                .Op(kPhoneCall, kCarol)
                .Op(kPhoneRegistered, kCarol)
                .Text(kCarol, BuildAnswer(kRejectMessage, 2, "carol", 1, "alice", 4096))
                .Text(kBob, Invitation("bob", 1, 777, {}))
                .Op(kPhoneAnswer, kBob, "\x03")
                .Op(kPhoneTick, kBob, "\x07")
                .Op(kPhoneTick, kBob, "\x07")
                .bytes());
}

// --- Audio packets --------------------------------------------------------

// Takes what a peer's codec decodes and keeps none of it.
class DroppingRenderer final : public IAudioRenderer {
 public:
  bool Start() override { return true; }
  bool Write(const uint8_t*, int32_t) override { return true; }
  bool Reserved3(intptr_t) override { return false; }
  bool Close() override { return true; }
  bool IsStarted() override { return true; }
  bool Stop() override { return true; }
};

// Publishes the Opus component before making any AudioCodec, the same order as the fuzz target. If
// that fails it reports so and returns without writing, and the remaining corpora are still made.
void WriteAudioSeeds() {
  constexpr const char* kTarget = "audio_packets";
  static const ComponentRegistration codec[] = {
      {kCodec1ComponentId, &audio_components::MakeOpusCodec}};
  if (!PublishComponents(codec, 1)) {
    std::fprintf(stderr, "the Opus codec cannot be registered\n");
    return;
  }
  AudioCodec encoder;
  constexpr int kFrames = 12;
  constexpr int kFrameSamples = 160;  // 10 ms at 16 kHz
  // A peer that has heard 60 frames of the encoder's stream: its packets
  // carry reports on that stream in their link blocks.
  AudioCodec peer;
  DroppingRenderer dropping;
  std::string withReports;
  // Frames 0 to 59 run from the encoder to the peer, so that the peer has something to report on.
  // From frame 60 the peer speaks, and each tenth packet is kept: 60, 70, 80 and 90, at most four
  // records.
  for (int frame = 0; frame < 100; ++frame) {
    int16_t samples[kFrameSamples];
    for (int i = 0; i < kFrameSamples; ++i) {
      // The phase counts samples over the whole stream, not within the frame, so the tone
      // continues without a jump: frame 1 begins at sample 160, or 10 ms.
      samples[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 300 * (frame * kFrameSamples + i) / 16000.0));
    }
    AudioPacketBuffer packet;
    if (frame < 60) {
      const int32_t length = BuildAudioPacket(&encoder, reinterpret_cast<const uint8_t*>(samples),
                                              sizeof samples, packet);
      // A length of zero or less means that no packet came out, so there is nothing to play or
      // keep.
      if (length > 0) PlayAudioPacket(&peer, &dropping, packet, length);
    } else {
      const int32_t length = BuildAudioPacket(&peer, reinterpret_cast<const uint8_t*>(samples),
                                              sizeof samples, packet);
      if (length > 0 && frame % 10 == 0) {
        AppendRecord(&withReports, 0, std::string(reinterpret_cast<const char*>(packet), length));
      }
    }
  }
  std::vector<std::string> packets;
  // Uses the same encoder as before, so these packets continue a stream already 60 frames long. A
  // decoder made fresh for the input therefore joins in the middle of a stream.
  for (int frame = 0; frame < kFrames; ++frame) {
    int16_t samples[kFrameSamples];
    for (int i = 0; i < kFrameSamples; ++i) {
      const double t = (frame * kFrameSamples + i) / 16000.0;
      // The two tones together peak below 11000, well inside the 16-bit range, so the conversion
      // cannot overflow.
      samples[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t) +
                                        3000 * std::sin(2 * M_PI * 1250 * t));
    }
    AudioPacketBuffer packet;
    const int32_t length = BuildAudioPacket(&encoder, reinterpret_cast<const uint8_t*>(samples),
                                            sizeof samples, packet);
    if (length > 0) packets.emplace_back(reinterpret_cast<const char*>(packet), length);
  }
  // The reordered script indexes packets up to number 7, so eight are needed. With fewer, no audio
  // seed is written.
  if (packets.size() < 8) return;
  std::string inOrder, withLoss, reordered;
  for (const std::string& packet : packets) AppendRecord(&inOrder, 0, packet);
  for (size_t i = 0; i < packets.size(); ++i) {
    // Drops packets 1, 4, 7 and 10 of a full twelve, so single losses come at regular intervals
    // and eight packets remain.
    if (i % 3 != 1) AppendRecord(&withLoss, 0, packets[i]);
  }
  // Packet 2 overtakes 1, packet 1 comes twice, 6 never arrives, and 3 comes after 7, far too
  // late. Between them they cover swaps, repeats, a gap and a straggler.
  for (size_t i : {0, 2, 1, 1, 5, 4, 7, 3}) AppendRecord(&reordered, 0, packets[i]);
  WriteSeed(kTarget, "in_order", inOrder);
  WriteSeed(kTarget, "with_link_reports", withReports);
  WriteSeed(kTarget, "with_loss", withLoss);
  WriteSeed(kTarget, "reordered_and_repeated", reordered);
  std::string damaged = packets[2];
  // The length is stored low byte first, so 0x7F in the second byte makes the claimed total at
  // least 32512, while the packet itself keeps its size.
  damaged[kAudioPacketLengthOffset + 1] = '\x7F';  // total beyond what arrived
  // The opposite damage: the length field is untouched, but half of the bytes it promises are
  // gone.
  std::string cut = packets[3].substr(0, packets[3].size() / 2);
  std::string mixed;
  // Intact packets stand on both sides of the damaged ones, so the input also shows whether
  // playing goes on after a bad packet.
  AppendRecord(&mixed, 0, packets[0]);
  AppendRecord(&mixed, 0, damaged);
  AppendRecord(&mixed, 0, cut);
  AppendRecord(&mixed, 0, packets[4]);
  WriteSeed(kTarget, "damaged", mixed);
}

// --- Relay frames ---------------------------------------------------------

void WriteRelaySeeds() {
  // Each relay seed starts with one byte that is not part of the stream, followed by the encoded
  // frames.
  constexpr const char* kTarget = "relay_frames";
  const PhoneMessageWriter invitation = Invitation("bob", 1, 4096, {"carol"});
  const std::string text(invitation.Data(), invitation.Length());
  std::string stream;
  // EncodeFrame appends, so the three frames lie end to end in one string, as they would on a
  // connection: bob's hello, the welcome to bob, then bob's message to alice.
  host::EncodeFrame("bob", "", "", &stream);
  host::EncodeFrame("", "bob", "", &stream);
  host::EncodeFrame("bob", "alice", text, &stream);
  WriteSeed(kTarget, "hello_welcome_invitation", std::string(1, '\x05') + stream);
  std::string many;
  for (int i = 0; i < 5; ++i) host::EncodeFrame("alice", "bob", "hi " + std::to_string(i), &many);
  // Follows five whole frames, so the reader must deliver those and then wait with an unfinished
  // header. The length is given because the literal contains zeros.
  many += std::string("\x03\x00\x00", 3);  // the start of a header
  WriteSeed(kTarget, "several_and_partial", std::string(1, '\x01') + many);
  std::string oversized;
  host::EncodeFrame("alice", "bob", "ok", &oversized);
  // A header of eight zero bytes and a last field of four 0xFF bytes, with no body behind it. The
  // good frame in front makes sure the reader is past its start when it meets the huge length.
  oversized += std::string("\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF\xFF\xFF", 12);
  WriteSeed(kTarget, "oversized_length", std::string(1, '\x00') + oversized);
}

// --- Relay server datagrams -----------------------------------------------

std::string Finished(stun::StunBuilder* builder, std::string_view key, bool fingerprint) {
  std::vector<uint8_t> bytes;
  // The inputs are fixed, so a failure here is a programming error in this generator; stopping is
  // better than writing a truncated seed.
  if (!builder->Finish({key.data(), key.size()}, fingerprint, &bytes)) std::abort();
  return std::string(bytes.begin(), bytes.end());
}

void WriteStunSeeds() {
  constexpr const char* kTarget = "stun_messages";
  stun::TransactionId id;
  // A STUN transaction id has 12 bytes, so this gives A0 to AB. It is fixed so that each run
  // writes the same bytes, and shared so that the requests and responses match.
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xA0 + i);
  const stun::Ipv4Endpoint peer{platform::ParseDottedAddress("198.18.2.10"), 3030};
  const stun::Ipv4Endpoint relayed{platform::ParseDottedAddress("198.18.0.3"), 49160};
  const std::string key = "0123456789abcdef";  // stands for a long-term key

  // The relay's first answer to a request without credentials. It carries the realm and nonce that
  // the client must repeat, and the next request does so with the same two texts.
  stun::StunBuilder challenge(stun::Method::kAllocate, stun::MessageClass::kError, id);
  challenge.AddErrorCode(401, "Unauthorized");
  challenge.AddText(stun::attr::kRealm, "veq");
  challenge.AddText(stun::attr::kNonce, "a3b1c2d4e5f60718");
  challenge.AddText(stun::attr::kSoftware, "relay");
  WriteSeed(kTarget, "allocate_401", Finished(&challenge, "", true));

  stun::StunBuilder allocate(stun::Method::kAllocate, stun::MessageClass::kRequest, id);
  allocate.AddRequestedTransport();
  // The lifetime is in seconds, so this asks for ten minutes; the success response below grants
  // the same.
  allocate.AddUint32(stun::attr::kLifetime, 600);
  allocate.AddText(stun::attr::kUsername, "1767229200:alice");
  allocate.AddText(stun::attr::kRealm, "veq");
  allocate.AddText(stun::attr::kNonce, "a3b1c2d4e5f60718");
  WriteSeed(kTarget, "allocate_request", Finished(&allocate, key, true));

  stun::StunBuilder allocated(stun::Method::kAllocate, stun::MessageClass::kSuccess, id);
  allocated.AddXorAddress(stun::attr::kXorRelayedAddress, relayed);
  allocated.AddXorAddress(stun::attr::kXorMappedAddress, peer);
  allocated.AddUint32(stun::attr::kLifetime, 600);
  WriteSeed(kTarget, "allocate_success", Finished(&allocated, key, true));

  // Tells the client that its nonce has expired and gives a new one, different from the
  // challenge's, to retry with.
  stun::StunBuilder stale(stun::Method::kRefresh, stun::MessageClass::kError, id);
  stale.AddErrorCode(438, "Stale Nonce");
  stale.AddText(stun::attr::kRealm, "veq");
  stale.AddText(stun::attr::kNonce, "f00dfeedf00dfeed");
  WriteSeed(kTarget, "refresh_438", Finished(&stale, "", true));

  stun::StunBuilder permission(stun::Method::kCreatePermission, stun::MessageClass::kRequest, id);
  permission.AddXorAddress(stun::attr::kXorPeerAddress, peer);
  permission.AddText(stun::attr::kUsername, "1767229200:alice");
  WriteSeed(kTarget, "create_permission", Finished(&permission, key, true));

  stun::StunBuilder bind(stun::Method::kChannelBind, stun::MessageClass::kRequest, id);
  // The channel data seed below uses this same number, so the two describe one binding.
  bind.AddChannelNumber(stun::kFirstChannel);
  bind.AddXorAddress(stun::attr::kXorPeerAddress, peer);
  WriteSeed(kTarget, "channel_bind", Finished(&bind, key, true));

  const std::string payload = "a call datagram";
  stun::StunBuilder indication(stun::Method::kData, stun::MessageClass::kIndication, id);
  indication.AddXorAddress(stun::attr::kXorPeerAddress, peer);
  indication.Add(stun::attr::kData, payload.data(), payload.size());
  WriteSeed(kTarget, "data_indication", Finished(&indication, "", false));

  uint8_t head[stun::kChannelDataHeaderSize];
  stun::WriteChannelDataHeader(stun::kFirstChannel, payload.size(), head);
  // The payload has 15 bytes and the header says so; the final zero pads it to 16, since channel
  // data is padded to a multiple of four on a stream. The padding is not counted in the header.
  WriteSeed(kTarget, "channel_data",
            std::string(reinterpret_cast<const char*>(head), sizeof head) + payload + '\0');
}

}  // namespace
}  // namespace veq::test

// Takes just the output folder; anything else prints the usage and returns 2. The root must be set
// before the first writer runs, but the writers themselves do not depend on each other's order.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  veq::test::outputRoot = argv[1];
  veq::test::WriteP2PSeeds();
  veq::test::WriteRendezvousSeeds();
  veq::test::WritePhoneSeeds();
  veq::test::WriteAudioSeeds();
  veq::test::WriteRelaySeeds();
  veq::test::WriteStunSeeds();
  return 0;
}
