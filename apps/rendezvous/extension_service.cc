#include "apps/rendezvous/extension_service.h"

#include <arpa/inet.h>

#include <cstdio>
#include <utility>

#include "apps/rendezvous/server_messages.h"
#include "p2p/extension_messages.h"

namespace veq {

namespace {

constexpr size_t kMaxChannelIdLength = 64;  // as the server takes in registrations

std::string Hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

ExtensionService::ExtensionService(const ExtensionConfig& config, ServerCounters* counters,
                                   std::function<void(const std::string&)> log)
    : features_(kFeatureSealedAudio | (config.turn ? kFeatureRelay : 0)),
      turn_(config.turn),
      table_(config.capacity, config.lifetimeMs, config.pairedLingerMs, config.recentSlots),
      random_(config.randomSeed ^ 0x9E3779B97F4A7C15ull),
      counters_(counters),
      log_(std::move(log)) {}

void ExtensionService::Log(const std::string& line) const {
  if (log_) log_(line);
}

void ExtensionService::Registered(const StoredRegistration& registration, bool invitee,
                                  bool repeat, bool tellPeer, uint64_t nowMs,
                                  std::vector<ExtensionAnswer>* out) {
  const Party& self = invitee ? registration.invitee : registration.inviter;
  const std::string key = ExtensionTable::Key(self.channelId(), self.address);
  table_.Registered(key, self.address, self.port, nowMs);
  if (!registration.paired) return;
  const Party& other = invitee ? registration.inviter : registration.invitee;
  const std::string otherKey = ExtensionTable::Key(other.channelId(), other.address);
  table_.Registered(otherKey, other.address, other.port, nowMs);
  if (invitee) {
    table_.Pair(otherKey, key, nowMs);
  } else {
    table_.Pair(key, otherKey, nowMs);
  }
  // A repeat of a paired registration means the client may have missed
  // what it was sent: it hears its peer's features again.
  if (!repeat) return;
  const ExtensionEntry* entry = table_.Find(key, nowMs);
  const ExtensionEntry* peer = table_.Find(otherKey, nowMs);
  if (entry != nullptr && peer != nullptr && entry->hello && peer->hello) {
    SendPeer(key, *entry, *peer, out);
    if (tellPeer) SendPeer(otherKey, *peer, *entry, out);
  }
}

ExtensionEntry* ExtensionService::FindSender(const P2PItem* channelId, uint32_t address,
                                             uint16_t port, uint64_t nowMs, bool hello,
                                             std::string* key) {
  if (!IsPrintableText(channelId, kMaxChannelIdLength)) {
    ++counters_->badMessage;
    return nullptr;
  }
  *key = ExtensionTable::Key(std::string_view(channelId->text(), channelId->length), address);
  // The same address from another port is not the registration's endpoint:
  // only the client that registered hears of its extensions.
  ExtensionEntry* entry = nullptr;
  if (hello) {
    entry = table_.Hello(*key, port, nowMs);
  } else {
    entry = table_.Find(*key, nowMs);
    if (entry != nullptr && entry->port != port) entry = nullptr;
  }
  if (entry == nullptr) {
    if (table_.size() >= table_.capacity()) {
      ++counters_->extTableFull;
    } else {
      ++counters_->extUnknownSender;
    }
  }
  return entry;
}

void ExtensionService::HandleHello(const P2PMessage& message, uint32_t address, uint16_t port,
                                   uint64_t nowMs, std::vector<ExtensionAnswer>* out) {
  uint32_t asked = 0;
  if (!ReadFeatures(message.FindLast(tags::kExtFeatures), &asked)) {
    ++counters_->badMessage;
    return;
  }
  std::string key;
  ExtensionEntry* entry = FindSender(message.FindLast(tags::kExtChannelId), address, port,
                                     nowMs, true, &key);
  if (entry == nullptr) return;
  ++counters_->extHellos;
  while (entry->token == 0) entry->token = random_();
  entry->hello = true;
  entry->features = asked;

  ExtensionAnswer grant{BuildServerMessage(EXT_GRANT), address, port};
  AddTextItem(&grant.message, tags::kExtChannelId, ExtensionTable::ChannelId(key));
  AddTextItem(&grant.message, tags::kExtFeatures, std::to_string(features_));
  std::string username;
  if (turn_ && (asked & kFeatureRelay) != 0) {
    TurnGrantItems items;
    if (turn_(Hex(entry->token), &items)) {
      AddTextItem(&grant.message, tags::kExtTurnServer, items.server);
      AddTextItem(&grant.message, tags::kExtTurnUsername, items.username);
      AddTextItem(&grant.message, tags::kExtTurnPassword, items.password);
      AddTextItem(&grant.message, tags::kExtTurnLifetime, std::to_string(items.lifetimeSeconds));
      username = items.username;
      ++counters_->extCredentials;
    }
  }
  out->push_back(std::move(grant));
  ++counters_->extGrants;
  // A credential is logged by its username only, never by its password.
  Log("event=grant from=" + EndpointText(address, port) + " features=" +
      std::to_string(asked) + (username.empty() ? "" : " turn_username=" + username));

  if (!entry->paired) return;
  ExtensionEntry* peer = table_.Find(entry->peerKey, nowMs);
  if (peer == nullptr || !peer->hello) return;
  SendPeer(key, *entry, *peer, out);
  // The first time both sides have said hello, the peer hears it too.
  if (!entry->peerSent) {
    SendPeer(entry->peerKey, *peer, *entry, out);
    entry->peerSent = true;
    peer->peerSent = true;
  }
}

void ExtensionService::HandleRelayAddress(const P2PMessage& message, uint32_t address,
                                          uint16_t port, uint64_t nowMs,
                                          std::vector<ExtensionAnswer>* out) {
  std::string relayAddress;
  uint16_t relayPort = 0;
  if (!ReadEndpointText(message.FindLast(tags::kExtRelayAddress), &relayAddress, &relayPort)) {
    ++counters_->badMessage;
    return;
  }
  std::string key;
  ExtensionEntry* entry = FindSender(message.FindLast(tags::kExtChannelId), address, port,
                                     nowMs, false, &key);
  if (entry == nullptr) return;
  const ExtensionEntry* peer = entry->paired ? table_.Find(entry->peerKey, nowMs) : nullptr;
  if (peer == nullptr || !peer->hello) {
    ++counters_->extUnknownSender;
    return;
  }
  if (entry->forwards >= kMaxRelayForwards) {
    ++counters_->extForwardsLimited;
    return;
  }
  ++entry->forwards;
  ExtensionAnswer forward{BuildServerMessage(EXT_RELAY_ADDRESS), peer->address, peer->port};
  AddTextItem(&forward.message, tags::kExtChannelId, ExtensionTable::ChannelId(entry->peerKey));
  AddTextItem(&forward.message, tags::kExtRelayAddress,
          relayAddress + ":" + std::to_string(relayPort));
  out->push_back(std::move(forward));
  ++counters_->extRelayForwards;
}

void ExtensionService::SendPeer(const std::string& key, const ExtensionEntry& entry,
                                const ExtensionEntry& peer, std::vector<ExtensionAnswer>* out) {
  ExtensionAnswer answer{BuildServerMessage(EXT_PEER), entry.address, entry.port};
  AddTextItem(&answer.message, tags::kExtChannelId, ExtensionTable::ChannelId(key));
  AddTextItem(&answer.message, tags::kExtFeatures, std::to_string(peer.features & features_));
  out->push_back(std::move(answer));
  ++counters_->extPeers;
}

}  // namespace veq
