/*
 * Holds registrations in a map by storage id, which owns them, while a second map and several
 * lists point into it. An entry waits in unpaired_ and in its source's own list until Pair moves
 * it to paired_; Remove undoes whichever links it has. Both main lists stay in expiry order as
 * long as nowMs never goes back. When the table is full, Add drops an entry or refuses.
 */
#include "apps/rendezvous/registration_table.h"

#include <functional>

namespace veq {

namespace {

// Storage ids are positive 31-bit numbers: the client reports them as a
// signed 32-bit value.
constexpr uint32_t kMinStorageId = 1;
constexpr uint32_t kMaxStorageId = 0x7FFFFFFF;

}  // namespace

// "ab" and "xyz" are kept as "ab\nxyz" with channelLength 2. That length has eight bits, so a
// channel id may have at most 255 bytes.
void Party::SetIds(std::string_view channelId, std::string_view seed) {
  ids.assign(channelId);
  ids += '\n';
  ids.append(seed);
  channelLength = static_cast<uint8_t>(channelId.size());
}

size_t RegistrationTable::InviterKeyHash::operator()(const InviterKey& key) const {
  return std::hash<std::string_view>()(key.ids) ^ (key.address * 0x9E3779B97F4A7C15ull);
}

RegistrationTable::RegistrationTable(const TableLimits& limits, uint64_t randomSeed)
    : limits_(limits), random_(randomSeed) {}

RegistrationTable::~RegistrationTable() {
  // The lists only point into the maps; unlink nothing, just forget them.
  byInviter_.clear();
  sources_.clear();
  byStorageId_.clear();
}

Registration* RegistrationTable::Add(const Party& inviter, uint64_t nowMs, bool* found) {
  *found = false;
  Expire(nowMs);
  auto known = byInviter_.find(InviterKey{inviter.ids, inviter.address});
  if (known != byInviter_.end()) {
    *found = true;
    // A repeat keeps its expiry time; extending it here would break the order of unpaired_.
    return known->second;
  }
  if (byStorageId_.size() >= limits_.capacity && !MakeRoom(nowMs)) return nullptr;

  const uint32_t storageId = NewStorageId();
  Registration& entry = byStorageId_[storageId];
  entry.storageId = storageId;
  entry.inviter = inviter;
  entry.expiresAtMs = nowMs + limits_.lifetimeMs;
  // The key is taken from the stored copy, not the caller's, so the text behind it lives as long
  // as the entry.
  byInviter_.emplace(InviterKey{entry.inviter.ids, entry.inviter.address}, &entry);
  unpaired_.PushBack(&entry);
  Attach(&entry);
  return &entry;
}

Registration* RegistrationTable::Find(uint32_t storageId, uint64_t nowMs) {
  Expire(nowMs);
  auto it = byStorageId_.find(storageId);
  return it == byStorageId_.end() ? nullptr : &it->second;
}

void RegistrationTable::Pair(Registration* registration, const Party& invitee, uint64_t nowMs) {
  // Both removals come before the flag changes, because Remove uses that flag to pick the lists an
  // entry is in.
  unpaired_.Remove(registration);
  Detach(registration);
  registration->paired = true;
  registration->invitee = std::make_unique<Party>(invitee);
  registration->expiresAtMs = nowMs + limits_.pairedLingerMs;
  paired_.PushBack(registration);
}

size_t RegistrationTable::Expire(uint64_t nowMs) {
  size_t dropped = 0;
  for (auto* list : {&unpaired_, &paired_}) {
    // Each list has one fixed lifetime, so the first live entry ends the search. An entry due at
    // 5000 is dropped when nowMs is 5000.
    while (!list->empty() && list->front()->expiresAtMs <= nowMs) {
      Remove(list->front());
      ++dropped;
    }
  }
  counters_.expired += dropped;
  return dropped;
}

bool RegistrationTable::MakeRoom(uint64_t nowMs) {
  if (Expire(nowMs) > 0) return true;
  if (!overLimit_.empty()) {
    // With a limit of 2, a source with 3 unpaired entries is listed; dropping its oldest leaves 2,
    // and Detach takes it off. Unpaired entries of sources within the limit are not evicted, so
    // Add may fail instead.
    Remove(overLimit_.front()->unpaired.front());
    ++counters_.evictedOverLimit;
    return true;
  }
  if (!paired_.empty()) {
    Remove(paired_.front());
    ++counters_.evictedPaired;
    return true;
  }
  return false;
}

void RegistrationTable::Remove(Registration* registration) {
  byInviter_.erase(InviterKey{registration->inviter.ids, registration->inviter.address});
  if (registration->paired) {
    paired_.Remove(registration);
  } else {
    unpaired_.Remove(registration);
    Detach(registration);
  }
  // Last, because this destroys the entry that the steps above still read.
  byStorageId_.erase(registration->storageId);
}

void RegistrationTable::Attach(Registration* registration) {
  Source& source = sources_[registration->inviter.address];
  source.unpaired.PushBack(registration);
  if (source.unpaired.size() > limits_.sourceRegistrations &&
      !decltype(overLimit_)::Linked(&source)) {
    overLimit_.PushBack(&source);
  }
}

void RegistrationTable::Detach(Registration* registration) {
  auto it = sources_.find(registration->inviter.address);
  Source& source = it->second;
  source.unpaired.Remove(registration);
  if (source.unpaired.size() <= limits_.sourceRegistrations &&
      decltype(overLimit_)::Linked(&source)) {
    overLimit_.Remove(&source);
  }
  // By now an empty source is off overLimit_, which would otherwise point at a destroyed one.
  if (source.unpaired.empty()) sources_.erase(it);
}

uint32_t RegistrationTable::NewStorageId() {
  std::uniform_int_distribution<uint32_t> pick(kMinStorageId, kMaxStorageId);
  uint32_t storageId = pick(random_);
  while (byStorageId_.count(storageId) != 0) storageId = pick(random_);
  return storageId;
}

}  // namespace veq
