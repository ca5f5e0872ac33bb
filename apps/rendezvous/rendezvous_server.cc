#include "apps/rendezvous/rendezvous_server.h"

#include "apps/rendezvous/memory_store.h"
#include "apps/rendezvous/server_messages.h"

#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "p2p/tlv_message.h"
#include "transport/frame_header.h"

namespace veq {

namespace {

constexpr size_t kMaxDottedAddressLength = 15;  // "255.255.255.255"
constexpr size_t kMaxStorageIdDigits = 10;      // 4294967295
// REGISTER_REPLY of a refused registration: why, as text. Clients read only
// tags 1, 3, 4 and 5.
constexpr uint16_t kReplyRefusal = 6;
// Source addresses the rate limits remember at most (about 100 bytes each).
constexpr size_t kMaxTrackedSources = 1 << 20;

std::string ItemText(const P2PItem& item) { return std::string(item.text(), item.length); }

std::string_view ItemView(const P2PItem& item) {
  return std::string_view(item.text(), item.length);
}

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

bool ParseDottedAddress(const P2PItem& item, uint32_t* address) {
  if (item.length == 0 || item.length > kMaxDottedAddressLength) return false;
  if (std::memchr(item.data(), '\0', item.length) != nullptr) return false;
  in_addr parsed;
  if (inet_pton(AF_INET, item.text(), &parsed) != 1) return false;
  *address = ntohl(parsed.s_addr);
  return true;
}

std::string EndpointText(const Party& party) {
  return veq::EndpointText(party.address, party.port);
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

// Stores the valid dotted addresses among the items with `tag` in `party`,
// in order, at most kMaxLocalAddresses of them; others are skipped.
void TakeLocalAddresses(const P2PMessage& message, uint16_t tag, Party* party) {
  party->localCount = 0;
  for (const P2PItem& item : message.items()) {
    uint32_t address = 0;
    if (item.tag != tag || !ParseDottedAddress(item, &address)) continue;
    party->local[party->localCount++] = address;
    if (party->localCount == kMaxLocalAddresses) break;
  }
}

// The pairing message for one side: the other side's observed endpoint, the
// inviter's seed, both channel ids and, on a LAN, the other side's local
// addresses. A client walks a PAIR_LAN's items in order and takes the first
// channel id it knows as its own, and only local addresses after it count;
// so each side's own channel id comes first. Both clients in one process then
// find themselves too.
P2PMessage PairingMessage(uint32_t type, const Party& other,
                          const StoredRegistration& registration, bool selfIsInviter) {
  P2PMessage message = BuildServerMessage(type);
  AddTextItem(&message, tags::kPairPeerAddress, DottedText(other.address));
  AddTextItem(&message, tags::kPairPeerPort, std::to_string(other.port));
  AddTextItem(&message, tags::kPairPeerSeed, registration.inviter.seed());
  const std::string_view inviteeChannel = registration.invitee.channelId();
  const std::string_view inviterChannel = registration.inviter.channelId();
  if (type == PAIR_LAN && selfIsInviter) {
    AddTextItem(&message, tags::kPairInviterChannelId, inviterChannel);
    AddTextItem(&message, tags::kPairInviteeChannelId, inviteeChannel);
  } else {
    AddTextItem(&message, tags::kPairInviteeChannelId, inviteeChannel);
    AddTextItem(&message, tags::kPairInviterChannelId, inviterChannel);
  }
  if (type == PAIR_LAN) {
    for (uint8_t i = 0; i < other.localCount; ++i) {
      AddTextItem(&message, tags::kPairPeerLocalAddress, DottedText(other.local[i]));
    }
  }
  return message;
}

Endpoint InviterEndpoint(const StoredRegistration& registration) {
  return Endpoint{DottedText(registration.inviter.address), registration.inviter.port};
}

bool SameLan(const StoredRegistration& registration) {
  return registration.inviter.address == registration.invitee.address;
}

// The result word of a registration's log line.
const char* ResultText(StoreOutcome outcome) {
  switch (outcome) {
    case StoreOutcome::kNew: return "new";
    case StoreOutcome::kRepeat: return "repeat";
    case StoreOutcome::kRebound: return "rebound";
    case StoreOutcome::kRepeatOtherPort: return "repeat_other_port";
    case StoreOutcome::kPaired: return "paired";
    default: return "refused";
  }
}

}  // namespace

// What the handling of one datagram needs to know about it.
struct RendezvousServer::Request {
  const Endpoint& from;
  uint32_t address;  // of `from`, host byte order
  uint64_t nowMs;
  std::vector<OutgoingDatagram>* out;
};

std::string Endpoint::ToString() const { return address + ":" + std::to_string(port); }

RendezvousServer::RendezvousServer(const ServerConfig& config,
                                   std::function<void(const std::string&)> log)
    : RendezvousServer(config,
                       std::make_unique<MemoryStore>(
                           TableLimits{config.maxRegistrations, config.registrationLifetimeMs,
                                       config.pairedLingerMs, config.sourceRegistrations},
                           config.randomSeed),
                       std::move(log)) {}

RendezvousServer::RendezvousServer(const ServerConfig& config,
                                   std::unique_ptr<RegistrationStore> store,
                                   std::function<void(const std::string&)> log)
    : config_(config),
      log_(std::move(log)),
      store_(std::move(store)),
      limiter_(SourceLimits{config.sourceRequestsPerSecond, config.sourceAnswerBytesPerSecond,
                            kMaxTrackedSources},
               SourceLimits{config.subnetRequestsPerSecond, config.subnetAnswerBytesPerSecond,
                            kMaxTrackedSources}),
      // Each registration has two clients at most.
      extensions_(ExtensionConfig{2 * config.maxRegistrations, config.registrationLifetimeMs,
                                  config.pairedLingerMs, config.turn, config.randomSeed,
                                  config.extensionSlots, store_.get(),
                                  [this](std::vector<ExtensionAnswer>* answers,
                                         uint32_t requester, uint64_t nowMs) {
                                    const Endpoint from{DottedText(requester), 0};
                                    SendExtensions(answers, Request{from, requester, nowMs, out_});
                                  }},
                  &counters_, log_) {}

void RendezvousServer::ProcessStore(uint64_t nowMs, std::vector<OutgoingDatagram>* out) {
  store_->Process(nowMs);
  TakeAnswers(out);
}

void RendezvousServer::TakeAnswers(std::vector<OutgoingDatagram>* out) {
  if (later_.empty()) return;
  if (out->empty()) {
    out->swap(later_);
  } else {
    for (OutgoingDatagram& datagram : later_) out->push_back(std::move(datagram));
    later_.clear();
  }
}

TableGauges RendezvousServer::gauges() const {
  TableGauges gauges;
  store_->Gauges(&gauges);
  gauges.trackedSources = limiter_.trackedSources();
  gauges.trackedSubnets = limiter_.trackedSubnets();
  gauges.extensionEntries = extensions_.entries();
  gauges.storeInFlight = store_->inFlight();
  return gauges;
}

void RendezvousServer::Log(const std::string& line) const {
  if (log_) log_(line);
}

// Refusals are what a flood produces: at most kMaxRefusalLinesPerSecond lines
// a second, the others counted in one line when the second is over.
void RendezvousServer::Refuse(const std::string& line) {
  if (refusalLines_ < kMaxRefusalLinesPerSecond) {
    ++refusalLines_;
    Log(line);
  } else {
    ++refusalsUnlogged_;
  }
}

void RendezvousServer::Expire(uint64_t nowMs) {
  store_->Tick(nowMs);
  extensions_.Expire(nowMs);
  if (nowMs >= refusalWindowMs_ + 1000) {
    if (refusalsUnlogged_ > 0) {
      Log("event=refusals_unlogged count=" + std::to_string(refusalsUnlogged_));
    }
    refusalsUnlogged_ = 0;
    refusalLines_ = 0;
    refusalWindowMs_ = nowMs;
  }
}

void RendezvousServer::HandleDatagram(const uint8_t* data, size_t length, const Endpoint& from,
                                      uint64_t nowMs, std::vector<OutgoingDatagram>* out) {
  ++counters_.datagrams;
  in_addr source;
  if (from.address.size() > kMaxDottedAddressLength ||
      inet_pton(AF_INET, from.address.c_str(), &source) != 1) {
    ++counters_.badFrame;  // not a sender a socket reports
    return;
  }
  const Request request{from, ntohl(source.s_addr), nowMs, out};
  // What the store decides before this returns goes to `out`, what it
  // decides later to the answers TakeAnswers hands out.
  out_ = out;
  struct Restore {
    RendezvousServer* server;
    ~Restore() { server->out_ = &server->later_; }
  } restore{this};
  const Admission admitted = limiter_.AdmitRequest(request.address, length, nowMs);
  if (admitted == Admission::kSourceLimited) {
    ++counters_.rateLimited;
    Refuse("event=refuse from=" + from.ToString() + " reason=rate_limited");
    return;
  }
  if (admitted == Admission::kSubnetLimited) {
    ++counters_.subnetRateLimited;
    Refuse("event=refuse from=" + from.ToString() + " reason=subnet_rate_limited");
    return;
  }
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
  const bool extension = type == static_cast<int32_t>(EXT_HELLO) ||
                         type == static_cast<int32_t>(EXT_RELAY_ADDRESS);
  if (type != static_cast<int32_t>(REGISTER_INVITER) &&
      type != static_cast<int32_t>(REGISTER_INVITEE) && !extension) {
    ++counters_.unhandledType;
    return;
  }
  if (extension && length > kMaxExtensionDatagram) {
    ++counters_.badFrame;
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
  std::vector<ExtensionAnswer> answers;
  if (type == static_cast<int32_t>(REGISTER_INVITER)) {
    HandleInviter(*message, request);
  } else if (type == static_cast<int32_t>(REGISTER_INVITEE)) {
    HandleInvitee(*message, request);
  } else if (type == static_cast<int32_t>(EXT_HELLO)) {
    extensions_.HandleHello(*message, request.address, from.port, nowMs, &answers);
  } else {
    extensions_.HandleRelayAddress(*message, request.address, from.port, nowMs, &answers);
  }
  SendExtensions(&answers, request);
}

void RendezvousServer::HandleInviter(const P2PMessage& message, const Request& request) {
  const P2PItem* seed = message.FindLast(tags::kInviterSeed);
  const P2PItem* channelId = message.FindLast(tags::kInviterChannelId);
  if (!IsIdentifier(seed) || !IsIdentifier(channelId)) {
    ++counters_.badMessage;
    return;
  }
  Party inviter;
  inviter.SetIds(ItemView(*channelId), ItemView(*seed));
  inviter.address = request.address;
  inviter.port = request.from.port;
  TakeLocalAddresses(message, tags::kInviterLocalAddress, &inviter);
  Call call{true, request.from, request.address, request.nowMs, ItemText(*channelId), 0, false,
            inviter.localCount};
  Decide(std::move(call), [&](const StoreDone& done) {
    store_->RegisterInviter(inviter, request.nowMs, done);
  });
}

void RendezvousServer::HandleInvitee(const P2PMessage& message, const Request& request) {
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
  Party invitee;
  invitee.SetIds(ItemView(*channelId), ItemView(*seed));
  invitee.address = request.address;
  invitee.port = request.from.port;
  TakeLocalAddresses(message, tags::kInviteeLocalAddress, &invitee);
  const bool isPublic = message.FindLast(tags::kInviteePublic) != nullptr;
  Call call{false, request.from, request.address, request.nowMs, ItemText(*channelId), storageId,
            isPublic, invitee.localCount};
  Decide(std::move(call), [&](const StoreDone& done) {
    store_->RegisterInvitee(storageId, ItemView(*inviterSeed), ItemView(*inviterChannel), invitee,
                            request.nowMs, done);
  });
}

// Hands a request to the store. The memory store decides before it returns,
// with the call on this stack; a store that answers later gets the call kept
// here under a ticket until its answer comes back, in whatever order.
template <typename Start>
void RendezvousServer::Decide(Call&& call, const Start& start) {
  if (!store_->answersLater()) {
    start(StoreDone([this, &call](const StoreResult& result) { Finish(call, result); }));
    return;
  }
  const uint64_t ticket = nextTicket_++;
  calls_.emplace(ticket, std::move(call));
  start(StoreDone([this, ticket](const StoreResult& result) {
    auto it = calls_.find(ticket);
    if (it == calls_.end()) return;
    if (ticket < lastDecidedTicket_) {
      ++counters_.storeOutOfOrder;  // a request asked later was decided first
    } else {
      lastDecidedTicket_ = ticket;
    }
    const Call kept = std::move(it->second);
    calls_.erase(it);
    Finish(kept, result);
  }));
}

void RendezvousServer::Finish(const Call& call, const StoreResult& result) {
  const Request request{call.from, call.address, call.nowMs, out_};
  if (call.inviter) {
    FinishInviter(call, result, request);
  } else {
    FinishInvitee(call, result, request);
  }
}

void RendezvousServer::FinishInviter(const Call& call, const StoreResult& result,
                                     const Request& request) {
  const std::string& channel = call.channel;
  const std::string prefix =
      "kind=inviter from=" + request.from.ToString() + " channel=" + channel;
  if (result.outcome == StoreOutcome::kUnavailable) {
    // Nothing is known: no answer rather than one that may be wrong.
    ++counters_.storeUnavailable;
    Refuse("event=refuse " + prefix + " reason=store_unavailable");
    return;
  }
  if (result.outcome == StoreOutcome::kFull) {
    ++counters_.tableFull;
    Refuse("event=refuse " + prefix + " reason=table_full");
    Reply("", channel, "table_full", request);
    return;
  }
  const StoredRegistration& registration = result.registration;
  switch (result.outcome) {
    case StoreOutcome::kNew: ++counters_.inviterRegistrations; break;
    case StoreOutcome::kRebound: ++counters_.reboundRegistrations; break;
    default: ++counters_.repeatedRegistrations; break;
  }
  const std::string storageId = std::to_string(registration.storageId);
  Log("event=register " + prefix + " storage=" + storageId + " result=" +
      ResultText(result.outcome) + " local_addresses=" + std::to_string(call.localCount) +
      (registration.paired ? " paired=1" : ""));
  Reply(storageId, channel, nullptr, request);
  // A paired inviter that repeats has missed its pairing message.
  if (registration.paired) SendPairing(registration, &request.from, nullptr, request);
  std::vector<ExtensionAnswer> answers;
  extensions_.Registered(registration, false, result.outcome != StoreOutcome::kNew, false,
                         request.nowMs, &answers);
  SendExtensions(&answers, request);
}

void RendezvousServer::FinishInvitee(const Call& call, const StoreResult& result,
                                     const Request& request) {
  const std::string& channel = call.channel;
  const uint32_t storageId = call.storageId;
  const std::string prefix = "kind=invitee from=" + request.from.ToString() +
                             " channel=" + channel + " storage=" + std::to_string(storageId) +
                             (call.isPublic ? " inviter_public=1" : "");
  if (result.outcome == StoreOutcome::kUnavailable) {
    ++counters_.storeUnavailable;
    Refuse("event=refuse " + prefix + " reason=store_unavailable");
    return;
  }
  // Every other registration is answered, whether it pairs or not, so that
  // the answer tells nothing about which storage ids exist.
  Reply(std::to_string(storageId), channel, nullptr, request);
  const StoredRegistration& registration = result.registration;
  switch (result.outcome) {
    case StoreOutcome::kUnknownStorageId:
      ++counters_.unknownStorageId;
      Refuse("event=refuse " + prefix + " reason=unknown_storage_id");
      return;
    case StoreOutcome::kKeyMismatch:
      ++counters_.keyMismatch;
      Refuse("event=refuse " + prefix + " reason=key_mismatch");
      return;
    case StoreOutcome::kAlreadyPaired:
      ++counters_.alreadyPaired;
      Refuse("event=refuse " + prefix + " reason=already_paired");
      return;
    case StoreOutcome::kPaired: {
      ++counters_.inviteeRegistrations;
      ++counters_.pairings;
      Log("event=register " + prefix + " result=paired");
      Log(std::string("event=pair storage=") + std::to_string(registration.storageId) +
          (SameLan(registration) ? " path=lan" : " path=direct") +
          " inviter=" + EndpointText(registration.inviter) +
          " invitee=" + EndpointText(registration.invitee));
      const Endpoint inviterAt = InviterEndpoint(registration);
      SendPairing(registration, &inviterAt, &request.from, request);
      std::vector<ExtensionAnswer> answers;
      extensions_.Registered(registration, true, false, false, request.nowMs, &answers);
      SendExtensions(&answers, request);
      return;
    }
    default: {
      // A repeat. From the endpoint it paired from, both sides hear the
      // pairing again; from another port, only the requester does, so that
      // the inviter is never pointed elsewhere after the fact.
      ++counters_.repeatedRegistrations;
      Log("event=register " + prefix + " result=" + ResultText(result.outcome));
      const Endpoint inviterAt = InviterEndpoint(registration);
      const bool samePort = result.outcome == StoreOutcome::kRepeat;
      SendPairing(registration, samePort ? &inviterAt : nullptr, &request.from, request);
      std::vector<ExtensionAnswer> answers;
      extensions_.Registered(registration, true, true, samePort, request.nowMs, &answers);
      SendExtensions(&answers, request);
      return;
    }
  }
}

// The pairing messages of a paired registration: the inviter's to
// `inviterAt` and the invitee's to `inviteeAt`, each when given.
void RendezvousServer::SendPairing(const StoredRegistration& registration,
                                   const Endpoint* inviterAt,
                                   const Endpoint* inviteeAt, const Request& request) {
  const bool sameLan = SameLan(registration);
  if (inviterAt != nullptr) {
    Send(PairingMessage(sameLan ? PAIR_LAN : PAIR_INVITER, registration.invitee, registration,
                        true),
         *inviterAt, request);
  }
  if (inviteeAt != nullptr) {
    Send(PairingMessage(sameLan ? PAIR_LAN : PAIR_INVITEE, registration.inviter, registration,
                        false),
         *inviteeAt, request);
  }
}

// A REGISTER_REPLY to the requester; `refusal` names why when the
// registration was refused, and the reply then carries no storage id and no
// lifetime.
void RendezvousServer::Reply(const std::string& storageId, const std::string& channelId,
                             const char* refusal, const Request& request) {
  P2PMessage reply = BuildServerMessage(REGISTER_REPLY);
  if (refusal == nullptr) AddTextItem(&reply, tags::kReplyStorageId, storageId);
  AddTextItem(&reply, tags::kReplyUnread, std::to_string(request.from.port));
  AddTextItem(&reply, tags::kReplyObservedAddress, request.from.address);
  if (refusal == nullptr) {
    AddTextItem(&reply, tags::kReplyPresence,
            std::to_string(config_.registrationLifetimeMs / 1000));
  }
  AddTextItem(&reply, tags::kReplyChannelId, channelId);
  if (refusal != nullptr) AddTextItem(&reply, kReplyRefusal, refusal);
  Send(reply, request.from, request);
}

void RendezvousServer::SendExtensions(std::vector<ExtensionAnswer>* answers,
                                      const Request& request) {
  for (const ExtensionAnswer& answer : *answers) {
    Send(answer.message, Endpoint{DottedText(answer.address), answer.port}, request);
  }
  answers->clear();
}

// Sends `message` to `to` in answer to `request`, if the requester's answer
// budget has room for it.
void RendezvousServer::Send(const P2PMessage& message, const Endpoint& to,
                            const Request& request) {
  const size_t size = message.SerializedSize();
  const Admission charged =
      limiter_.ChargeAnswer(request.address, kFrameHeaderSize + size, request.nowMs);
  if (charged != Admission::kAdmitted) {
    ++counters_.answersLimited;
    if (charged == Admission::kSubnetLimited) ++counters_.subnetAnswersLimited;
    return;
  }
  OutgoingDatagram datagram;
  datagram.to = to;
  datagram.bytes.resize(kFrameHeaderSize + size);
  FrameHeader frame;
  frame.length = static_cast<uint16_t>(size);
  frame.sequence = nextSequence_++;
  EncodeFrameHeader(frame, datagram.bytes.data());
  message.Serialize(datagram.bytes.data() + kFrameHeaderSize, size);
  ++counters_.answers;
  counters_.answerBytes += datagram.bytes.size();
  request.out->push_back(std::move(datagram));
}

}  // namespace veq
