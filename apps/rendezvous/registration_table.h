// RegistrationTable: the inviters' registrations that the rendezvous server
// keeps until an invitee pairs with them, bounded in number and in time.
//
// A registration is found by its storage id, a random number handed to the
// inviter in its reply and passed on to the invitee in the invitation, and by
// the inviter's channel id, seed and source address, so that a repeated
// registration finds the one it made. The seed and channel id are what an
// invitee must repeat.
//
// Every operation costs the same at any size: registrations sit in two lists
// in the order they expire (unpaired ones by creation, paired ones by pairing;
// each list has one fixed lifetime), and expiry takes them from the front.
// An unpaired registration also sits in its source address's list, oldest
// first. A source that holds more than `sourceRegistrations` is over its
// limit; when the table is full, room is made by dropping the oldest unpaired
// registration of an over-limit source, else the oldest paired registration
// (kept only for answering repeats), and only then is a new one refused.
//
// Threads: one (the server's loop); no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "apps/rendezvous/intrusive_list.h"

namespace veq {

constexpr size_t kMaxLocalAddresses = 8;  // kept per registration

// One side of a pairing as it is stored: the identifiers it registered with,
// the endpoint the registration came from and its local addresses. IPv4
// addresses are in host byte order.
struct Party {
  std::string ids;  // channel id, '\n', seed: one allocation for both
  uint32_t address = 0;
  uint16_t port = 0;
  uint8_t channelLength = 0;
  uint8_t localCount = 0;
  uint32_t local[kMaxLocalAddresses] = {};

  void SetIds(std::string_view channelId, std::string_view seed);
  std::string_view channelId() const { return std::string_view(ids).substr(0, channelLength); }
  std::string_view seed() const { return std::string_view(ids).substr(channelLength + 1u); }
  // The same client: same channel id and seed, seen from the same address.
  bool SameClient(const Party& other) const {
    return address == other.address && ids == other.ids;
  }
};

struct Registration {
  uint32_t storageId = 0;
  bool paired = false;
  uint64_t expiresAtMs = 0;
  Party inviter;
  std::unique_ptr<Party> invitee;  // set once paired
  ListLink<Registration> byAge;
  ListLink<Registration> bySource;  // while unpaired
};

struct TableLimits {
  size_t capacity = 0;
  uint64_t lifetimeMs = 0;       // an unpaired registration, from its creation
  uint64_t pairedLingerMs = 0;   // a paired one, from its pairing
  size_t sourceRegistrations = 0;  // unpaired ones a source holds before it is over its limit
};

struct TableCounters {
  uint64_t expired = 0;
  uint64_t evictedOverLimit = 0;  // dropped for room: an over-limit source's oldest
  uint64_t evictedPaired = 0;     // dropped for room: the oldest paired one
};

class RegistrationTable {
 public:
  // Storage ids are drawn from a generator seeded with `randomSeed`.
  RegistrationTable(const TableLimits& limits, uint64_t randomSeed);
  ~RegistrationTable();
  RegistrationTable(const RegistrationTable&) = delete;
  RegistrationTable& operator=(const RegistrationTable&) = delete;

  // The live registration that `inviter` made before from the same address
  // (`*found` set), else a new one; null when there is no room.
  Registration* Add(const Party& inviter, uint64_t nowMs, bool* found);

  // The live registration with `storageId`, or null.
  Registration* Find(uint32_t storageId, uint64_t nowMs);

  // Records that `invitee` paired with `registration`, which is unpaired and
  // from now on kept `pairedLingerMs` for repeats.
  void Pair(Registration* registration, const Party& invitee, uint64_t nowMs);

  // Drops every registration whose time is up; returns how many.
  size_t Expire(uint64_t nowMs);

  size_t size() const { return byStorageId_.size(); }
  size_t paired() const { return paired_.size(); }
  size_t sources() const { return sources_.size(); }
  size_t overLimitSources() const { return overLimit_.size(); }
  size_t capacity() const { return limits_.capacity; }
  const TableCounters& counters() const { return counters_; }

 private:
  struct Source {
    IntrusiveList<Registration, &Registration::bySource> unpaired;  // oldest first
    ListLink<Source> overLimitLink;
  };
  struct InviterKey {
    std::string_view ids;  // views the registration's own text
    uint32_t address;
    bool operator==(const InviterKey& other) const {
      return address == other.address && ids == other.ids;
    }
  };
  struct InviterKeyHash {
    size_t operator()(const InviterKey& key) const;
  };

  bool MakeRoom(uint64_t nowMs);
  void Remove(Registration* registration);
  void Attach(Registration* registration);
  void Detach(Registration* registration);
  uint32_t NewStorageId();

  const TableLimits limits_;
  std::mt19937_64 random_;
  std::unordered_map<uint32_t, Registration> byStorageId_;  // nodes never move
  std::unordered_map<InviterKey, Registration*, InviterKeyHash> byInviter_;
  std::unordered_map<uint32_t, Source> sources_;  // by address, while it holds unpaired ones
  IntrusiveList<Registration, &Registration::byAge> unpaired_;  // by expiry
  IntrusiveList<Registration, &Registration::byAge> paired_;    // by expiry
  IntrusiveList<Source, &Source::overLimitLink> overLimit_;
  TableCounters counters_;
};

}  // namespace veq
