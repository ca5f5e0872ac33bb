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
// Beside a store shared by several servers (RegistrationStore::
// sharesExtensions()), the two sides of a pair may talk to different servers:
// then what each side said in its hello goes into its registration in the
// store (NoteHello), and whether EXT_PEER is due, and where a relayed address
// goes, is decided from the registration as the store returns it, not from
// this server's table. The answers then go to the endpoints that registration
// holds (the sender's is checked to be the one it came from), whichever
// server the peer talks to: the servers answer from one shared address, as
// they must for the pairing messages too. This table still decides who may
// say hello here: the clients whose registrations this server answered.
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

// Answers decided after the request that caused them, once the store has
// answered: to be sent charged to `requester` (host byte order), the
// request's source, as at `nowMs`, the request's time.
using LaterAnswers =
    std::function<void(std::vector<ExtensionAnswer>* answers, uint32_t requester, uint64_t nowMs)>;

struct ExtensionConfig {
  size_t capacity = 0;
  uint64_t lifetimeMs = 0;
  uint64_t pairedLingerMs = 0;
  TurnGrantMaker turn;  // empty: the server does not relay
  uint64_t randomSeed = 0;  // the clients' credential names are drawn from it
  size_t recentSlots = kDefaultRecentSlots;  // ExtensionTable
  // The server's store: when it answers later, hellos that come before their
  // registration's answer wait for it; when it shares extensions, pairs are
  // decided from it. Null: as a memory store.
  RegistrationStore* store = nullptr;
  LaterAnswers later;  // with a store that shares extensions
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
  // `hello`, made from the client's recent registration if need be), or null;
  // a hello that finds none beside a store that answers later is parked
  // (`asked`: its features).
  ExtensionEntry* FindSender(const P2PItem* channelId, uint32_t address, uint16_t port,
                             uint64_t nowMs, bool hello, uint32_t asked, std::string* key);
  // The grant for a hello from `entry`'s endpoint, and what the pair's state
  // makes due besides.
  void Greet(const std::string& key, ExtensionEntry* entry, uint32_t asked, uint64_t nowMs,
             std::vector<ExtensionAnswer>* out);
  // With a store that shares extensions: the sender `entry` said hello
  // (`hello`) or offers `relayed` ("a.b.c.d:port") to its peer; the store's
  // registration decides what is sent.
  void AskStore(const ExtensionEntry& entry, bool hello, uint32_t asked,
                const std::string& relayed, uint64_t nowMs);
  void Decided(const StoreResult& result, const ExtensionEntry& sender, bool hello,
               const std::string& relayed, std::vector<ExtensionAnswer>* out);
  // EXT_PEER to `channelId` at `address`:`port`, telling its peer's features.
  void SendPeer(std::string_view channelId, uint32_t address, uint16_t port,
                uint32_t peerFeatures, std::vector<ExtensionAnswer>* out);
  void Forward(std::string_view channelId, uint32_t address, uint16_t port,
               const std::string& relayed, std::vector<ExtensionAnswer>* out);
  void Log(const std::string& line) const;

  const uint32_t features_;
  const TurnGrantMaker turn_;
  RegistrationStore* const store_;
  const bool park_;    // the store answers later
  const bool shared_;  // the store shares extensions
  const LaterAnswers later_;
  ExtensionTable table_;
  std::mt19937_64 random_;
  ServerCounters* counters_;
  std::function<void(const std::string&)> log_;
};

}  // namespace veq
