/*
 * Turns registrations the store has answered, and the clients' extension messages, into datagrams
 * appended to a caller's vector; nothing is sent from here. Each answered registration goes into
 * the table first, because a hello or relayed address is matched against the table before anything
 * is answered. A hello that passes gets its grant, and then the pair's state decides who hears
 * whose features. That state is the table's own, or, beside a store that shares extensions, the
 * registration the store hands back to a callback, whose answers leave through later_ instead of
 * the caller's vector.
 */
#include "apps/rendezvous/extension_service.h"

#include <arpa/inet.h>

#include <cstdio>
#include <utility>

#include "apps/rendezvous/server_messages.h"
#include "p2p/extension_messages.h"

namespace veq {

namespace {

constexpr size_t kMaxChannelIdLength = 64;  // as the server takes in registrations

// Pads to 16 digits, so 42 becomes "000000000000002a" and the names made from tokens all have one
// length; the 17th byte holds the terminating zero.
std::string Hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

// A null store leaves park_ and shared_ false without being called. Sharing also needs
// config.later: without that callback the answers decided by the store would have nowhere to go,
// so pairs are then decided from the table.
ExtensionService::ExtensionService(const ExtensionConfig& config, ServerCounters* counters,
                                   std::function<void(const std::string&)> log)
    : features_(kFeatureSealedAudio | (config.turn ? kFeatureRelay : 0)),
      turn_(config.turn),
      store_(config.store),
      park_(config.store != nullptr && config.store->answersLater()),
      shared_(config.store != nullptr && config.store->sharesExtensions() && config.later),
      later_(config.later),
      table_(config.capacity, config.lifetimeMs, config.pairedLingerMs, config.recentSlots),
      random_(config.randomSeed ^ 0x9E3779B97F4A7C15ull),
      counters_(counters),
      log_(std::move(log)) {}

// Calling an empty std::function throws, so a service made without a log must stop here.
void ExtensionService::Log(const std::string& line) const {
  if (log_) log_(line);
}

// The order matters: the registration enters the table, a parked hello is taken out, the pairing
// is recorded, and only then is that hello greeted. Greeting it earlier would make its entry
// before the pairing was known, and Greet could not tell it of a peer that has already said hello.
void ExtensionService::Registered(const StoredRegistration& registration, bool invitee,
                                  bool repeat, bool tellPeer, uint64_t nowMs,
                                  std::vector<ExtensionAnswer>* out) {
  const Party& self = invitee ? registration.invitee : registration.inviter;
  const std::string key = ExtensionTable::Key(self.channelId(), self.address);
  table_.Registered(key, self.address, self.port, registration.storageId, invitee, nowMs);
  // A hello that came before this answer is answered now.
  uint32_t parked = 0;
  // The port compared is the one in the store's registration, so a hello parked from another port
  // is not answered here.
  const bool greet = park_ && table_.TakeParked(key, self.port, nowMs, &parked);
  if (registration.paired) {
    const Party& other = invitee ? registration.inviter : registration.invitee;
    const std::string otherKey = ExtensionTable::Key(other.channelId(), other.address);
    // The peer is recorded as well, since Pair can note a pairing only for a client that has an
    // entry or still holds its slot; the peer's slot may have gone to another key since it
    // registered.
    table_.Registered(otherKey, other.address, other.port, registration.storageId, !invitee,
                      nowMs);
    if (invitee) {
      table_.Pair(otherKey, key, nowMs);
    } else {
      table_.Pair(key, otherKey, nowMs);
    }
    // A repeat of a paired registration means the client may have missed
    // what it was sent: it hears its peer's features again.
    if (repeat && shared_) {
      // Both hellos are read from the registration itself, as the peer may have no entry in this
      // server's table.
      const StoredHello& mine = invitee ? registration.inviteeHello : registration.inviterHello;
      const StoredHello& theirs = invitee ? registration.inviterHello : registration.inviteeHello;
      if (mine.said && theirs.said) {
        SendPeer(self.channelId(), self.address, self.port, theirs.features, out);
        if (tellPeer) SendPeer(other.channelId(), other.address, other.port, mine.features, out);
      }
    } else if (repeat) {
      const ExtensionEntry* entry = table_.Find(key, nowMs);
      const ExtensionEntry* peer = table_.Find(otherKey, nowMs);
      // Without a shared store both sides need a live entry here, and the endpoints and features
      // come from those entries. If either is lacking, nothing is sent, and a later hello brings
      // the features through Greet.
      if (entry != nullptr && peer != nullptr && entry->hello && peer->hello) {
        SendPeer(self.channelId(), entry->address, entry->port, peer->features, out);
        if (tellPeer) {
          SendPeer(other.channelId(), peer->address, peer->port, entry->features, out);
        }
      }
    }
  }
  if (greet) {
    // TakeParked has already matched self.port, so a live entry cannot be refused for its port at
    // this point.
    if (ExtensionEntry* entry = table_.Hello(key, self.port, nowMs)) {
      Greet(key, entry, parked, nowMs, out);
    } else {
      ++counters_->extTableFull;
    }
  }
}

// Fills `key` before the lookup, so a caller that gets an entry can go on using the key it was
// found by. Each null result raises one counter and sends nothing.
ExtensionEntry* ExtensionService::FindSender(const P2PItem* channelId, uint32_t address,
                                             uint16_t port, uint64_t nowMs, bool hello,
                                             uint32_t asked, std::string* key) {
  if (!IsPrintableText(channelId, kMaxChannelIdLength)) {
    ++counters_->badMessage;
    return nullptr;
  }
  *key = ExtensionTable::Key(std::string_view(channelId->text(), channelId->length), address);
  // The same address from another port is not the registration's endpoint:
  // only the client that registered hears of its extensions.
  ExtensionEntry* entry = nullptr;
  // Only a hello may turn a recent registration into an entry. A relayed address has to find one
  // that exists already, and the port is compared here because Find looks at the key alone.
  if (hello) {
    entry = table_.Hello(*key, port, nowMs);
  } else {
    entry = table_.Find(*key, nowMs);
    if (entry != nullptr && entry->port != port) entry = nullptr;
  }
  if (entry == nullptr) {
    // A full table is tested first, so no hello is parked while there is no room. The second Find
    // tells a client without an entry from one whose live entry has another port: the first may be
    // parked, the second is counted as an unknown sender.
    if (table_.size() >= table_.capacity()) {
      ++counters_->extTableFull;
    } else if (hello && park_ && table_.Find(*key, nowMs) == nullptr) {
      // Its registration may be with the store still.
      table_.Park(*key, port, asked, nowMs);
      ++counters_->extHellosParked;
    } else {
      ++counters_->extUnknownSender;
    }
  }
  return entry;
}

void ExtensionService::HandleHello(const P2PMessage& message, uint32_t address, uint16_t port,
                                   uint64_t nowMs, std::vector<ExtensionAnswer>* out) {
  uint32_t asked = 0;
  // The features are read before the sender is looked up, so a malformed hello neither makes an
  // entry nor takes a parking slot.
  if (!ReadFeatures(message.FindLast(tags::kExtFeatures), &asked)) {
    ++counters_->badMessage;
    return;
  }
  std::string key;
  ExtensionEntry* entry = FindSender(message.FindLast(tags::kExtChannelId), address, port,
                                     nowMs, true, asked, &key);
  if (entry != nullptr) Greet(key, entry, asked, nowMs, out);
}

void ExtensionService::Greet(const std::string& key, ExtensionEntry* entry, uint32_t asked,
                             uint64_t nowMs, std::vector<ExtensionAnswer>* out) {
  // The token is drawn once and kept through repeated hellos, so a client keeps its TURN name as
  // long as its entry lives. Zero means not yet set, hence the loop draws again if the generator
  // returns it.
  ++counters_->extHellos;
  while (entry->token == 0) entry->token = random_();
  entry->hello = true;
  // Must be set before AskStore, which copies the entry: Decided later sends the peer the features
  // held in that copy.
  entry->features = asked;

  ExtensionAnswer grant{BuildServerMessage(EXT_GRANT), entry->address, entry->port};
  AddTextItem(&grant.message, tags::kExtChannelId, ExtensionTable::ChannelId(key));
  AddTextItem(&grant.message, tags::kExtFeatures, std::to_string(features_));
  std::string username;
  // The TURN items are added only if the client asked for relay and the maker succeeds; when it
  // fails, the grant still goes out without them.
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
  Log("event=grant from=" + EndpointText(entry->address, entry->port) + " features=" +
      std::to_string(asked) + (username.empty() ? "" : " turn_username=" + username));

  // From here the table's pairing fields are not consulted, and whatever is due to either side
  // comes through later_.
  if (shared_) {
    AskStore(*entry, true, asked, std::string(), nowMs);
    return;
  }
  if (!entry->paired) return;
  ExtensionEntry* peer = table_.Find(entry->peerKey, nowMs);
  if (peer == nullptr || !peer->hello) return;
  // The side that says hello is told each time, its peer only once. If A says hello first, it gets
  // just a grant; when B follows, B hears A's features and A hears B's; if B repeats its hello,
  // only B is answered.
  SendPeer(ExtensionTable::ChannelId(key), entry->address, entry->port, peer->features, out);
  // The first time both sides have said hello, the peer hears it too.
  if (!entry->peerSent) {
    SendPeer(ExtensionTable::ChannelId(entry->peerKey), peer->address, peer->port,
             entry->features, out);
    // Both entries are marked, so a repeat from either side does not tell the other again. Pair
    // clears the mark when an entry gets a different peer.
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
                                     nowMs, false, 0, &key);
  if (entry == nullptr) return;
  // Rebuilt from the parsed address and port, so the peer does not get the sender's own text.
  const std::string relayed = relayAddress + ":" + std::to_string(relayPort);
  const ExtensionEntry* peer = nullptr;
  if (!shared_) {
    peer = entry->paired ? table_.Find(entry->peerKey, nowMs) : nullptr;
    if (peer == nullptr || !peer->hello) {
      ++counters_->extUnknownSender;
      return;
    }
  }
  // Counts 0 to 15 pass and the 17th address is refused. In table mode an address without a ready
  // peer has returned above and uses up nothing; with a shared store the count rises before the
  // store is asked, which also bounds those calls.
  if (entry->forwards >= kMaxRelayForwards) {
    ++counters_->extForwardsLimited;
    return;
  }
  ++entry->forwards;
  if (shared_) {
    AskStore(*entry, false, 0, relayed, nowMs);
    return;
  }
  Forward(ExtensionTable::ChannelId(entry->peerKey), peer->address, peer->port, relayed, out);
}

void ExtensionService::AskStore(const ExtensionEntry& entry, bool hello, uint32_t asked,
                                const std::string& relayed, uint64_t nowMs) {
  // The callback holds copies of the entry and the text, because the entry may have expired when
  // the store answers. It holds `this` as a plain pointer, so the service must outlive its pending
  // calls.
  store_->NoteHello(entry.storageId, entry.invitee, entry.address, entry.port, hello, asked,
                    nowMs, [this, sender = entry, hello, relayed, nowMs](const StoreResult& result) {
                      std::vector<ExtensionAnswer> answers;
                      Decided(result, sender, hello, relayed, &answers);
                      if (!answers.empty()) later_(&answers, sender.address, nowMs);
                    });
}

// What the store's registration makes due for a hello or a relayed address
// from `sender`. The registration is the store's: its sender must be the one
// this server checked, and a peer must have said hello from a real endpoint.
void ExtensionService::Decided(const StoreResult& result, const ExtensionEntry& sender,
                               bool hello, const std::string& relayed,
                               std::vector<ExtensionAnswer>* out) {
  // The store counts its own failures (store_failures_total).
  if (result.outcome == StoreOutcome::kUnavailable) return;
  const StoredRegistration& registration = result.registration;
  const Party& self = sender.invitee ? registration.invitee : registration.inviter;
  const Party& other = sender.invitee ? registration.inviter : registration.invitee;
  const StoredHello& theirs =
      sender.invitee ? registration.inviterHello : registration.inviteeHello;
  // The first hello of a pair normally ends here with nothing sent, as its peer has said none yet.
  // The endpoint check compares the store's registration with the copied entry, address and port
  // both.
  if (result.outcome != StoreOutcome::kRepeat || !registration.paired || !theirs.said ||
      self.address != sender.address || self.port != sender.port || other.address == 0 ||
      other.port == 0) {
    // No peer to tell yet, or a registration that is not the sender's.
    if (!hello) ++counters_->extUnknownSender;
    return;
  }
  if (!hello) {
    Forward(other.channelId(), other.address, other.port, relayed, out);
    return;
  }
  SendPeer(self.channelId(), self.address, self.port, theirs.features, out);
  // The first time both sides have said hello, the peer hears it too.
  if (result.firstHello) {
    // sender.features is what this hello asked for, stored by Greet just before the copy was made.
    SendPeer(other.channelId(), other.address, other.port, sender.features, out);
  }
}

// `channelId` is the receiver's own, not that of the client offering the address.
void ExtensionService::Forward(std::string_view channelId, uint32_t address, uint16_t port,
                               const std::string& relayed, std::vector<ExtensionAnswer>* out) {
  ExtensionAnswer forward{BuildServerMessage(EXT_RELAY_ADDRESS), address, port};
  AddTextItem(&forward.message, tags::kExtChannelId, channelId);
  AddTextItem(&forward.message, tags::kExtRelayAddress, relayed);
  out->push_back(std::move(forward));
  ++counters_->extRelayForwards;
}

void ExtensionService::SendPeer(std::string_view channelId, uint32_t address, uint16_t port,
                                uint32_t peerFeatures, std::vector<ExtensionAnswer>* out) {
  ExtensionAnswer answer{BuildServerMessage(EXT_PEER), address, port};
  AddTextItem(&answer.message, tags::kExtChannelId, channelId);
  // The peer's features are cut to those the server has: if the server has bit 1 only and the peer
  // asked for 3, the text sent is "1".
  AddTextItem(&answer.message, tags::kExtFeatures, std::to_string(peerFeatures & features_));
  out->push_back(std::move(answer));
  ++counters_->extPeers;
}

}  // namespace veq
