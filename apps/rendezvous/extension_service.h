// ExtensionService: the rendezvous server's side of the extensions it offers
// its own clients (p2p/tlv_message.h, EXT_*). A client built without them
// never sends a hello and hears nothing of them; a client of ours hears only
// what answers its own hellos.
//
//   EXT_HELLO from the endpoint of a live registration with that channel id
//     is answered with one EXT_GRANT to that endpoint: the server's features
//     and, when the server relays and the hello asked for it, a TURN address
//     and a credential. From anywhere else, or for a channel id the server
//     did not register, or when malformed: silence.
//   EXT_PEER goes to both sides of a pair once both have said hello (at the
//     later of the pairing and the second hello): each side hears the other's
//     features, as far as the server has them. Again to the side that
//     repeats its registration or its hello afterwards.
//   EXT_RELAY_ADDRESS from a paired client's registration endpoint is passed
//     to its peer, if the peer said hello: one message for one received, at
//     most kMaxRelayForwards for one client (a client offers its relayed
//     address a few times while its call sets up).
//
// Every answer is sent through the server, which charges it to the source of
// the request that caused it (SourceLimiter), so nothing a stranger sends
// makes the server send more than it would for one call.
//
// Threads: one (the server's loop); no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "apps/rendezvous/extension_table.h"
#include "apps/rendezvous/registration_store.h"
#include "apps/rendezvous/server_counters.h"
#include "p2p/tlv_message.h"

namespace veq {

// Relayed addresses passed on for one registered client at most.
constexpr uint32_t kMaxRelayForwards = 16;

// The TURN items of a grant.
struct TurnGrantItems {
  std::string server;    // "a.b.c.d:port"
  std::string username;  // "EXPIRY:name"
  std::string password;
  uint32_t lifetimeSeconds = 0;
};

// Makes the TURN items of a grant for the client that `name` stands for (a
// text that identifies the registration and reveals nothing of it); false
// when it cannot.
using TurnGrantMaker = std::function<bool(const std::string& name, TurnGrantItems* items)>;

// One datagram to send: a message to an endpoint (host byte order).
struct ExtensionAnswer {
  P2PMessage message;
  uint32_t address = 0;
  uint16_t port = 0;
};

struct ExtensionConfig {
  size_t capacity = 0;
  uint64_t lifetimeMs = 0;
  uint64_t pairedLingerMs = 0;
  TurnGrantMaker turn;  // empty: the server does not relay
  uint64_t randomSeed = 0;  // the clients' credential names are drawn from it
  size_t recentSlots = kDefaultRecentSlots;  // ExtensionTable
};

class ExtensionService {
 public:
  // `log` gets one line per grant and refusal; it may be empty.
  ExtensionService(const ExtensionConfig& config, ServerCounters* counters,
                   std::function<void(const std::string&)> log);

  // The server's own features: sealed audio always (it needs nothing of the
  // server but its word that the peer is ours), relay with a TURN server.
  uint32_t features() const { return features_; }

  // The store answered a registration (not refused) of the inviter
  // (`invitee` false) or the invitee of `registration`. For a repeat of a
  // paired registration (`repeat`), the requester hears its peer's features
  // again if both sides said hello, and so does the peer when `tellPeer`
  // (the server sent both sides the pairing again).
  void Registered(const StoredRegistration& registration, bool invitee, bool repeat,
                  bool tellPeer, uint64_t nowMs, std::vector<ExtensionAnswer>* out);

  // An EXT_HELLO or EXT_RELAY_ADDRESS from `address`:`port` (host byte
  // order), whose frame and header the server has checked.
  void HandleHello(const P2PMessage& message, uint32_t address, uint16_t port, uint64_t nowMs,
                   std::vector<ExtensionAnswer>* out);
  void HandleRelayAddress(const P2PMessage& message, uint32_t address, uint16_t port,
                          uint64_t nowMs, std::vector<ExtensionAnswer>* out);

  void Expire(uint64_t nowMs) { table_.Expire(nowMs); }
  size_t entries() const { return table_.size(); }

 private:
  // The live entry that `channelId` from `address`:`port` names (for a
  // `hello`, made from the client's recent registration if need be), or null.
  ExtensionEntry* FindSender(const P2PItem* channelId, uint32_t address, uint16_t port,
                             uint64_t nowMs, bool hello, std::string* key);
  // EXT_PEER to `entry`'s endpoint, about `peer`.
  void SendPeer(const std::string& key, const ExtensionEntry& entry, const ExtensionEntry& peer,
                std::vector<ExtensionAnswer>* out);
  void Log(const std::string& line) const;

  const uint32_t features_;
  const TurnGrantMaker turn_;
  ExtensionTable table_;
  std::mt19937_64 random_;
  ServerCounters* counters_;
  std::function<void(const std::string&)> log_;
};

}  // namespace veq
