#include "apps/rendezvous/rendezvous_server.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "p2p/tlv_message.h"
#include "transport/frame_header.h"

namespace veq {

namespace {

constexpr size_t kMaxDottedAddressLength = 15;  // "255.255.255.255"
constexpr size_t kMaxStorageIdDigits = 10;      // 4294967295

struct MessageDeleter {
  void operator()(P2PMessage* message) const { DestroyMessage(message); }
};
using MessagePtr = std::unique_ptr<P2PMessage, MessageDeleter>;

std::string ItemText(const P2PItem& item) { return std::string(item.text(), item.length); }

// A seed or channel id: 1 to 64 printable characters without blanks. Clients
// make 36-character identifiers; the bound keeps hostile values out of the
// table and the log.
bool IsIdentifier(const P2PItem* item) {
  if (item == nullptr || item->length == 0 || item->length > kMaxIdentifierLength) return false;
  for (uint32_t i = 0; i < item->length; ++i) {
    if (item->value[i] <= ' ' || item->value[i] > '~') return false;
  }
  return true;
}

bool IsDottedAddress(const P2PItem& item) {
  if (item.length == 0 || item.length > kMaxDottedAddressLength) return false;
  if (std::memchr(item.data(), '\0', item.length) != nullptr) return false;
  in_addr parsed;
  return inet_pton(AF_INET, item.text(), &parsed) == 1;
}

// A storage id as the server hands them out: decimal digits, no sign, not 0.
bool ParseStorageId(const P2PItem* item, uint32_t* storageId) {
  if (item == nullptr || item->length == 0 || item->length > kMaxStorageIdDigits) return false;
  uint64_t value = 0;
  for (uint32_t i = 0; i < item->length; ++i) {
    const uint8_t c = item->value[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value == 0 || value > UINT32_MAX) return false;
  *storageId = static_cast<uint32_t>(value);
  return true;
}

// The valid dotted addresses among the items with `tag`, in order, at most
// kMaxLocalAddresses of them; others are skipped.
std::vector<std::string> LocalAddresses(const P2PMessage& message, uint16_t tag) {
  std::vector<std::string> addresses;
  for (const P2PItem& item : message.items()) {
    if (item.tag != tag || !IsDottedAddress(item)) continue;
    addresses.push_back(ItemText(item));
    if (addresses.size() == kMaxLocalAddresses) break;
  }
  return addresses;
}

P2PMessage Build(uint32_t type) {
  P2PMessage message;
  message.SetHeader(kP2PProtocol, type, kP2PVersion);
  return message;
}

void AddText(P2PMessage* message, uint16_t tag, const std::string& text) {
  message->AddItem(tag, static_cast<uint32_t>(text.size()), text.data());
}

// The pairing message for one side: the other side's observed endpoint, the
// inviter's seed, both channel ids and, on a LAN, the other side's local
// addresses. A client walks a PAIR_LAN's items in order and takes the first
// channel id it knows as its own, and only local addresses after it count;
// so each side's own channel id comes first. Both clients in one process then
// find themselves too.
P2PMessage PairingMessage(uint32_t type, const Registrant& other,
                          const Registration& registration, bool selfIsInviter) {
  P2PMessage message = Build(type);
  AddText(&message, tags::kPairPeerAddress, other.observed.address);
  AddText(&message, tags::kPairPeerPort, std::to_string(other.observed.port));
  AddText(&message, tags::kPairPeerSeed, registration.inviter.seed);
  const std::string& inviteeChannel = registration.invitee.channelId;
  const std::string& inviterChannel = registration.inviter.channelId;
  if (type == PAIR_LAN && selfIsInviter) {
    AddText(&message, tags::kPairInviterChannelId, inviterChannel);
    AddText(&message, tags::kPairInviteeChannelId, inviteeChannel);
  } else {
    AddText(&message, tags::kPairInviteeChannelId, inviteeChannel);
    AddText(&message, tags::kPairInviterChannelId, inviterChannel);
  }
  if (type == PAIR_LAN) {
    for (const std::string& address : other.localAddresses) {
      AddText(&message, tags::kPairPeerLocalAddress, address);
    }
  }
  return message;
}

}  // namespace

std::string ServerCounters::ToString() const {
  return "datagrams=" + std::to_string(datagrams) +
         " inviters=" + std::to_string(inviterRegistrations) +
         " invitees=" + std::to_string(inviteeRegistrations) +
         " repeated=" + std::to_string(repeatedRegistrations) +
         " pairings=" + std::to_string(pairings) + " bad_frame=" + std::to_string(badFrame) +
         " bad_message=" + std::to_string(badMessage) +
         " unhandled_type=" + std::to_string(unhandledType) +
         " unknown_storage_id=" + std::to_string(unknownStorageId) +
         " key_mismatch=" + std::to_string(keyMismatch) +
         " already_paired=" + std::to_string(alreadyPaired) +
         " table_full=" + std::to_string(tableFull);
}

RendezvousServer::RendezvousServer(const ServerConfig& config,
                                   std::function<void(const std::string&)> log)
    : config_(config),
      log_(std::move(log)),
      table_(config.maxRegistrations, config.registrationLifetimeMs, config.randomSeed) {}

void RendezvousServer::Log(const std::string& line) const {
  if (log_) log_(line);
}

void RendezvousServer::HandleDatagram(const uint8_t* data, size_t length, const Endpoint& from,
                                      uint64_t nowMs, std::vector<OutgoingDatagram>* out) {
  ++counters_.datagrams;
  if (data == nullptr || length < kFrameHeaderSize + kP2PHeaderSize ||
      length > kMaxRegistrationDatagram) {
    ++counters_.badFrame;
    return;
  }
  const FrameHeader frame = DecodeFrameHeader(data);
  const size_t payloadLength = length - kFrameHeaderSize;
  if (frame.kind != kFrameKind || frame.length != (payloadLength & 0xFFFF)) {
    ++counters_.badFrame;
    return;
  }
  const uint8_t* payload = data + kFrameHeaderSize;
  const int32_t type = PeekType(payload, payloadLength);
  if (type != static_cast<int32_t>(REGISTER_INVITER) &&
      type != static_cast<int32_t>(REGISTER_INVITEE)) {
    ++counters_.unhandledType;
    return;
  }
  MessagePtr message(Parse(payload, payloadLength));
  // A message whose items do not fill the datagram exactly was cut short or
  // carries a bogus length.
  if (message == nullptr || message->header().protocol != kP2PProtocol ||
      message->SerializedSize() != payloadLength) {
    ++counters_.badMessage;
    return;
  }
  if (type == static_cast<int32_t>(REGISTER_INVITER)) {
    HandleInviter(*message, from, nowMs, out);
  } else {
    HandleInvitee(*message, from, nowMs, out);
  }
}

void RendezvousServer::HandleInviter(const P2PMessage& message, const Endpoint& from,
                                     uint64_t nowMs, std::vector<OutgoingDatagram>* out) {
  const P2PItem* seed = message.FindLast(tags::kInviterSeed);
  const P2PItem* channelId = message.FindLast(tags::kInviterChannelId);
  if (!IsIdentifier(seed) || !IsIdentifier(channelId)) {
    ++counters_.badMessage;
    return;
  }
  Registrant inviter;
  inviter.seed = ItemText(*seed);
  inviter.channelId = ItemText(*channelId);
  inviter.observed = from;
  inviter.localAddresses = LocalAddresses(message, tags::kInviterLocalAddress);

  bool repeated = false;
  const Registration* registration = table_.Add(inviter, nowMs, &repeated);
  if (registration == nullptr) {
    ++counters_.tableFull;
    Log("register inviter from " + from.ToString() + " channel " + inviter.channelId +
        ": refused, table full");
    return;
  }
  ++(repeated ? counters_.repeatedRegistrations : counters_.inviterRegistrations);
  Log("register inviter from " + from.ToString() + " channel " + inviter.channelId +
      ": storage " + std::to_string(registration->storageId) + ", " +
      std::to_string(inviter.localAddresses.size()) + " local addresses" +
      (repeated ? ", repeated" : ""));
  Reply(std::to_string(registration->storageId), from, inviter.channelId, out);
}

void RendezvousServer::HandleInvitee(const P2PMessage& message, const Endpoint& from,
                                     uint64_t nowMs, std::vector<OutgoingDatagram>* out) {
  uint32_t storageId = 0;
  const P2PItem* inviterSeed = message.FindLast(tags::kInviteePeerSeed);
  const P2PItem* inviterChannel = message.FindLast(tags::kInviteePeerChannelId);
  const P2PItem* channelId = message.FindLast(tags::kInviteeChannelId);
  const P2PItem* seed = message.FindLast(tags::kInviteeSeed);
  if (!ParseStorageId(message.FindLast(tags::kInviteeStorageId), &storageId) ||
      !IsIdentifier(inviterSeed) || !IsIdentifier(inviterChannel) || !IsIdentifier(channelId) ||
      !IsIdentifier(seed)) {
    ++counters_.badMessage;
    return;
  }
  Registrant invitee;
  invitee.seed = ItemText(*seed);
  invitee.channelId = ItemText(*channelId);
  invitee.observed = from;
  invitee.localAddresses = LocalAddresses(message, tags::kInviteeLocalAddress);
  const bool isPublic = message.FindLast(tags::kInviteePublic) != nullptr;

  // Every registration is answered, whether it pairs or not, so that the
  // answer tells nothing about which storage ids exist.
  Reply(std::to_string(storageId), from, invitee.channelId, out);
  const std::string prefix = "register invitee from " + from.ToString() + " channel " +
                             invitee.channelId + " storage " + std::to_string(storageId) +
                             (isPublic ? " (inviter public)" : "") + ": ";

  Registration* registration = table_.Find(storageId, nowMs);
  if (registration == nullptr) {
    ++counters_.unknownStorageId;
    Log(prefix + "no such registration");
    return;
  }
  if (registration->inviter.seed != ItemText(*inviterSeed) ||
      registration->inviter.channelId != ItemText(*inviterChannel)) {
    ++counters_.keyMismatch;
    Log(prefix + "seed or channel id do not match");
    return;
  }
  if (registration->paired) {
    if (!registration->invitee.SameAs(invitee)) {
      ++counters_.alreadyPaired;
      Log(prefix + "already paired with " + registration->invitee.observed.ToString());
      return;
    }
    ++counters_.repeatedRegistrations;
    Log(prefix + "repeated");
  } else {
    ++counters_.inviteeRegistrations;
    ++counters_.pairings;
    registration->paired = true;
    registration->invitee = invitee;
    Log(prefix + "matches");
  }
  Pair(*registration, out);
}

void RendezvousServer::Pair(const Registration& registration,
                            std::vector<OutgoingDatagram>* out) {
  const Registrant& inviter = registration.inviter;
  const Registrant& invitee = registration.invitee;
  const bool sameLan = inviter.observed.address == invitee.observed.address;
  const uint32_t toInviter = sameLan ? PAIR_LAN : PAIR_INVITER;
  const uint32_t toInvitee = sameLan ? PAIR_LAN : PAIR_INVITEE;
  Send(PairingMessage(toInviter, invitee, registration, true), inviter.observed, out);
  Send(PairingMessage(toInvitee, inviter, registration, false), invitee.observed, out);
  Log(std::string(sameLan ? "pair lan" : "pair direct") + " storage " +
      std::to_string(registration.storageId) + ": inviter " + inviter.observed.ToString() +
      ", invitee " + invitee.observed.ToString());
}

void RendezvousServer::Reply(const std::string& storageId, const Endpoint& to,
                             const std::string& channelId, std::vector<OutgoingDatagram>* out) {
  P2PMessage reply = Build(REGISTER_REPLY);
  AddText(&reply, tags::kReplyStorageId, storageId);
  AddText(&reply, tags::kReplyUnread, std::to_string(to.port));
  AddText(&reply, tags::kReplyObservedAddress, to.address);
  AddText(&reply, tags::kReplyPresence, std::to_string(config_.registrationLifetimeMs / 1000));
  AddText(&reply, tags::kReplyChannelId, channelId);
  Send(reply, to, out);
}

void RendezvousServer::Send(const P2PMessage& message, const Endpoint& to,
                            std::vector<OutgoingDatagram>* out) {
  OutgoingDatagram datagram;
  datagram.to = to;
  const size_t size = message.SerializedSize();
  datagram.bytes.resize(kFrameHeaderSize + size);
  FrameHeader frame;
  frame.length = static_cast<uint16_t>(size);
  frame.sequence = nextSequence_++;
  EncodeFrameHeader(frame, datagram.bytes.data());
  message.Serialize(datagram.bytes.data() + kFrameHeaderSize, size);
  out->push_back(std::move(datagram));
}

}  // namespace veq
