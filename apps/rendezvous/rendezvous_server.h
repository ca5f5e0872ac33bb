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
// Input from the network is untrusted: anything malformed, oversized or not
// matching a registration is dropped and counted. Answers are never larger
// than a few hundred bytes and go only to the endpoint that sent the request
// or to the endpoint its registration came from.
//
// Threads: one (the server's loop); no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "apps/rendezvous/registration_table.h"

namespace veq {

class P2PMessage;

constexpr size_t kDefaultMaxRegistrations = 4096;
constexpr uint64_t kDefaultRegistrationLifetimeMs = 300 * 1000;
// Largest registration datagram accepted: far above what a client with its 8
// local addresses sends.
constexpr size_t kMaxRegistrationDatagram = 2048;  // bytes, frame header included
constexpr size_t kMaxIdentifierLength = 64;        // bytes of a seed or channel id
constexpr size_t kMaxLocalAddresses = 8;           // kept per registration

struct ServerCounters {
  uint64_t datagrams = 0;
  uint64_t inviterRegistrations = 0;  // new ones
  uint64_t inviteeRegistrations = 0;
  uint64_t repeatedRegistrations = 0;  // a registration datagram seen again
  uint64_t pairings = 0;
  // Dropped input, by reason.
  uint64_t badFrame = 0;          // too short, too long, wrong kind or length
  uint64_t badMessage = 0;        // header or items missing or malformed
  uint64_t unhandledType = 0;     // not a registration
  uint64_t unknownStorageId = 0;  // no live registration (never made or expired)
  uint64_t keyMismatch = 0;       // inviter seed or channel id do not match
  uint64_t alreadyPaired = 0;     // the registration is paired with another invitee
  uint64_t tableFull = 0;

  uint64_t dropped() const {
    return badFrame + badMessage + unhandledType + unknownStorageId + keyMismatch +
           alreadyPaired + tableFull;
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
  uint64_t randomSeed = 0;  // storage ids are drawn from it
};

class RendezvousServer {
 public:
  // `log` receives one line per registration and pairing; it may be empty.
  RendezvousServer(const ServerConfig& config, std::function<void(const std::string&)> log);

  // Handles one datagram of `length` bytes received from `from` at `nowMs` (a
  // monotonic clock) and appends the datagrams to send to `out`.
  void HandleDatagram(const uint8_t* data, size_t length, const Endpoint& from, uint64_t nowMs,
                      std::vector<OutgoingDatagram>* out);

  // Drops expired registrations.
  void Expire(uint64_t nowMs) { table_.Expire(nowMs); }

  const ServerCounters& counters() const { return counters_; }
  size_t registrations() const { return table_.size(); }

 private:
  void HandleInviter(const P2PMessage& message, const Endpoint& from, uint64_t nowMs,
                     std::vector<OutgoingDatagram>* out);
  void HandleInvitee(const P2PMessage& message, const Endpoint& from, uint64_t nowMs,
                     std::vector<OutgoingDatagram>* out);
  void Pair(const Registration& registration, std::vector<OutgoingDatagram>* out);
  void Reply(const std::string& storageId, const Endpoint& to, const std::string& channelId,
             std::vector<OutgoingDatagram>* out);
  void Send(const P2PMessage& message, const Endpoint& to, std::vector<OutgoingDatagram>* out);
  void Log(const std::string& line) const;

  const ServerConfig config_;
  std::function<void(const std::string&)> log_;
  RegistrationTable table_;
  ServerCounters counters_;
  uint32_t nextSequence_ = 0;
};

}  // namespace veq
