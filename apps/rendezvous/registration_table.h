// RegistrationTable: the inviters' registrations that the rendezvous server
// keeps until an invitee pairs with them, bounded in number and in time.
//
// A registration is found by its storage id, a random number handed to the
// inviter in its reply and passed on to the invitee in the invitation. The
// seed and channel id that come with it are what an invitee must repeat.
//
// Threads: one (the server's loop); no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace veq {

// A UDP endpoint as the server sees it: dotted IPv4 text and port.
struct Endpoint {
  std::string address;
  uint16_t port = 0;

  bool operator==(const Endpoint& other) const {
    return port == other.port && address == other.address;
  }
  std::string ToString() const;
};

// One side of a pairing: what a client sent in its registration and where
// the registration came from.
struct Registrant {
  std::string seed;
  std::string channelId;
  Endpoint observed;
  std::vector<std::string> localAddresses;

  bool SameAs(const Registrant& other) const {
    return seed == other.seed && channelId == other.channelId && observed == other.observed;
  }
};

struct Registration {
  uint32_t storageId = 0;
  Registrant inviter;
  uint64_t expiresAtMs = 0;
  bool paired = false;
  Registrant invitee;  // meaningful once paired
};

class RegistrationTable {
 public:
  // `capacity` registrations at most, each kept `lifetimeMs` after it was
  // made; storage ids are drawn from a generator seeded with `randomSeed`.
  RegistrationTable(size_t capacity, uint64_t lifetimeMs, uint64_t randomSeed);

  // A new registration for `inviter`, or the one already made for the same
  // seed, channel id and endpoint (a repeated datagram). Null when the table
  // is full; expired entries are dropped first. `*repeated` tells which.
  const Registration* Add(const Registrant& inviter, uint64_t nowMs, bool* repeated);

  // The live registration with `storageId`, or null.
  Registration* Find(uint32_t storageId, uint64_t nowMs);

  // Drops every registration whose time is up; returns how many.
  size_t Expire(uint64_t nowMs);

  size_t size() const { return byStorageId_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  static std::string DuplicateKey(const Registrant& inviter);
  void Erase(std::unordered_map<uint32_t, Registration>::iterator it);

  const size_t capacity_;
  const uint64_t lifetimeMs_;
  std::mt19937_64 random_;
  std::unordered_map<uint32_t, Registration> byStorageId_;
  std::unordered_map<std::string, uint32_t> byInviter_;  // DuplicateKey -> storage id
};

}  // namespace veq
