// RendezvousServer: the message handling of the rendezvous server, without
// sockets. It takes one received datagram at a time and returns the datagrams
// to send in answer.
//
// What the P2P clients rely on:
//   - every datagram carries the UDP engine's 8-byte frame header (kind
//     0x0101, payload length, a sequence number) in front of one P2P message;
//     the server strips it from what it receives and puts one in front of
//     everything it sends, and never sends a bare header (an acknowledgement);
//   - every registration (REGISTER_INVITER, REGISTER_INVITEE) is answered with
//     a REGISTER_REPLY to the endpoint it came from: storage id (tag 1), the
//     observed port (tag 2), the observed address (tag 3), the registration's
//     lifetime in seconds (tag 4) and the registering client's channel id
//     (tag 5);
//   - an invitee whose storage id, inviter seed and inviter channel id match a
//     live registration is paired with its inviter: each side gets the other's
//     observed address and port, the inviter's seed and both channel ids, in a
//     PAIR_LAN with the other side's local addresses when both are seen behind
//     the same address, else PAIR_INVITER (to the inviter) and PAIR_INVITEE.
//
// Repeats: a client may send the same registration again (a lost datagram, or
// to keep its NAT's mapping alive while it waits). The same kind, channel id
// and seed from the same source address (for an invitee also the same storage
// id and inviter keys) is the same registration: it is answered with the same
// storage id, and a paired one with the same pairing messages again; it never
// makes a second registration nor a second pairing. A repeat from another
// port of the same address is a NAT that rebound its mapping: an unpaired
// inviter's registration moves to the new port; a paired one keeps the
// endpoints both sides were given, and only the requester is answered. The
// same identifiers from another address never touch a registration: an
// inviter gets a registration of its own, an invitee is refused as already
// paired. A paired registration is kept a short while for repeats only.
//
// Input from the network is untrusted: anything malformed, oversized or not
// matching a registration is dropped and counted. Each source address, and
// each /24 for all its addresses together, has a request rate and an answer
// budget (AddressLimiter); a request over either rate is dropped unanswered,
// an answer past either budget is not sent. Answers are
// never larger than a few hundred bytes, at most three per request, and go
// only to the endpoint that sent the request or to the endpoint its
// registration came from. A refused inviter registration is answered with a
// REGISTER_REPLY without storage id and lifetime (which a client applies as
// nothing) and the reason as text in tag 6.
//
// Extensions for our own clients (EXT_HELLO, EXT_RELAY_ADDRESS and what
// answers them) are handled by an ExtensionService beside the store; a
// client that sends none of them is answered exactly as without them.
//
// Threads: one (the server's loop); no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "apps/rendezvous/extension_service.h"
#include "apps/rendezvous/registration_store.h"
#include "apps/rendezvous/server_counters.h"
#include "apps/rendezvous/source_limiter.h"

namespace veq {

class P2PMessage;

// About 400 bytes each: a million fit in a few hundred megabytes.
constexpr size_t kDefaultMaxRegistrations = 1000000;
constexpr uint64_t kDefaultRegistrationLifetimeMs = 300 * 1000;
// Long enough for a client's repeats after a lost pairing message.
constexpr uint64_t kDefaultPairedLingerMs = 30 * 1000;
constexpr size_t kDefaultSourceRegistrations = 64;
constexpr uint32_t kDefaultSourceRequestsPerSecond = 50;
constexpr uint32_t kDefaultSourceAnswerBytesPerSecond = 4096;
// A /24's together: twenty sources at their full rate, about 300 call set-ups
// a second; answers for about 200 set-ups a second beyond what it sent.
constexpr uint32_t kDefaultSubnetRequestsPerSecond = 1000;
constexpr uint32_t kDefaultSubnetAnswerBytesPerSecond = 65536;
// Largest registration datagram accepted: far above what a client with its 8
// local addresses sends.
constexpr size_t kMaxRegistrationDatagram = 2048;  // bytes, frame header included
// Largest extension datagram accepted (EXT_HELLO, EXT_RELAY_ADDRESS): a
// client's are below 100 bytes.
constexpr size_t kMaxExtensionDatagram = 256;  // bytes, frame header included
constexpr size_t kMaxIdentifierLength = 64;        // bytes of a seed or channel id
// Refusal log lines a second; the rest are counted in one line.
constexpr uint32_t kMaxRefusalLinesPerSecond = 100;

// A UDP endpoint as the server sees it: dotted IPv4 text and port.
struct Endpoint {
  std::string address;
  uint16_t port = 0;

  bool operator==(const Endpoint& other) const {
    return port == other.port && address == other.address;
  }
  std::string ToString() const;
};

struct OutgoingDatagram {
  Endpoint to;
  std::vector<uint8_t> bytes;  // frame header and message
};

struct ServerConfig {
  size_t maxRegistrations = kDefaultMaxRegistrations;
  uint64_t registrationLifetimeMs = kDefaultRegistrationLifetimeMs;
  uint64_t pairedLingerMs = kDefaultPairedLingerMs;
  size_t sourceRegistrations = kDefaultSourceRegistrations;
  uint32_t sourceRequestsPerSecond = kDefaultSourceRequestsPerSecond;        // 0: no limit
  uint32_t sourceAnswerBytesPerSecond = kDefaultSourceAnswerBytesPerSecond;  // 0: no limit
  // The same for all the addresses of one /24 together.
  uint32_t subnetRequestsPerSecond = kDefaultSubnetRequestsPerSecond;        // 0: no limit
  uint32_t subnetAnswerBytesPerSecond = kDefaultSubnetAnswerBytesPerSecond;  // 0: no limit
  uint64_t randomSeed = 0;  // storage ids are drawn from it
  // Makes the TURN credentials of grants; empty: the server does not relay.
  TurnGrantMaker turn;
  // Registrations whose hellos may follow, remembered at once (ExtensionTable).
  size_t extensionSlots = kDefaultRecentSlots;
};

class RendezvousServer {
 public:
  // `log` receives one line per registration, pairing and refusal; it may be
  // empty. The registrations are kept in memory, bounded by `config`.
  RendezvousServer(const ServerConfig& config, std::function<void(const std::string&)> log);
  // The same with the registrations kept in `store`.
  RendezvousServer(const ServerConfig& config, std::unique_ptr<RegistrationStore> store,
                   std::function<void(const std::string&)> log);

  // Handles one datagram of `length` bytes received from `from` at `nowMs` (a
  // monotonic clock) and appends the datagrams to send to `out`.
  void HandleDatagram(const uint8_t* data, size_t length, const Endpoint& from, uint64_t nowMs,
                      std::vector<OutgoingDatagram>* out);

  // Drops expired registrations and logs the refusals left out of the log;
  // about once a second.
  void Expire(uint64_t nowMs);

  // A store that answers later (Redis): its sockets to poll, and after each
  // poll ProcessStore, which appends the answers of the decisions that came
  // back to `out`. The memory store has no sockets, and every answer to a
  // datagram is in HandleDatagram's `out`.
  const RegistrationStore& store() const { return *store_; }
  void ProcessStore(uint64_t nowMs, std::vector<OutgoingDatagram>* out);
  // Appends the answers decided since the last call to `out`.
  void TakeAnswers(std::vector<OutgoingDatagram>* out);

  const ServerCounters& counters() const { return counters_; }
  TableGauges gauges() const;
  size_t registrations() const { return gauges().registrations; }

 private:
  struct Request;
  // A registration request while the store decides it.
  struct Call {
    bool inviter = false;
    Endpoint from;
    uint32_t address = 0;  // of `from`, host byte order
    uint64_t nowMs = 0;
    std::string channel;
    uint32_t storageId = 0;  // an invitee's
    bool isPublic = false;   // an invitee's: it names a public inviter
    uint8_t localCount = 0;
  };

  void HandleInviter(const P2PMessage& message, const Request& request);
  void HandleInvitee(const P2PMessage& message, const Request& request);
  template <typename Start>
  void Decide(Call&& call, const Start& start);
  void Finish(const Call& call, const StoreResult& result);
  void FinishInviter(const Call& call, const StoreResult& result, const Request& request);
  void FinishInvitee(const Call& call, const StoreResult& result, const Request& request);
  void SendPairing(const StoredRegistration& registration, const Endpoint* inviterAt,
                   const Endpoint* inviteeAt, const Request& request);
  void Reply(const std::string& storageId, const std::string& channelId, const char* refusal,
             const Request& request);
  void Send(const P2PMessage& message, const Endpoint& to, const Request& request);
  // Sends the extension service's answers in answer to `request`.
  void SendExtensions(std::vector<ExtensionAnswer>* answers, const Request& request);
  void Refuse(const std::string& line);
  void Log(const std::string& line) const;

  const ServerConfig config_;
  std::function<void(const std::string&)> log_;
  // Calls a store that answers later is deciding, by ticket. Declared before
  // the store, so that the store (whose destructor calls no callback) goes
  // first.
  std::unordered_map<uint64_t, Call> calls_;
  uint64_t nextTicket_ = 1;
  uint64_t lastDecidedTicket_ = 0;  // the latest ticket decided so far
  std::vector<OutgoingDatagram> later_;  // answers decided outside HandleDatagram
  std::vector<OutgoingDatagram>* out_ = &later_;  // where answers go now
  std::unique_ptr<RegistrationStore> store_;
  AddressLimiter limiter_;
  ServerCounters counters_;
  ExtensionService extensions_;
  uint32_t nextSequence_ = 0;
  uint64_t refusalWindowMs_ = 0;  // start of the second the refusal lines count in
  uint32_t refusalLines_ = 0;
  uint64_t refusalsUnlogged_ = 0;
};

}  // namespace veq
