#include "apps/rendezvous/registration_table.h"

#include <iterator>

namespace veq {

namespace {

// Storage ids are positive 31-bit numbers: the client reports them as a
// signed 32-bit value.
constexpr uint32_t kMinStorageId = 1;
constexpr uint32_t kMaxStorageId = 0x7FFFFFFF;

}  // namespace

std::string Endpoint::ToString() const { return address + ":" + std::to_string(port); }

RegistrationTable::RegistrationTable(size_t capacity, uint64_t lifetimeMs, uint64_t randomSeed)
    : capacity_(capacity), lifetimeMs_(lifetimeMs), random_(randomSeed) {
  byStorageId_.reserve(capacity);
  byInviter_.reserve(capacity);
}

std::string RegistrationTable::DuplicateKey(const Registrant& inviter) {
  std::string key = inviter.channelId;
  key += '\n';
  key += inviter.seed;
  key += '\n';
  key += inviter.observed.ToString();
  return key;
}

const Registration* RegistrationTable::Add(const Registrant& inviter, uint64_t nowMs,
                                           bool* repeated) {
  *repeated = false;
  const std::string key = DuplicateKey(inviter);
  auto known = byInviter_.find(key);
  if (known != byInviter_.end()) {
    Registration* existing = Find(known->second, nowMs);
    if (existing != nullptr) {
      *repeated = true;
      return existing;
    }
  }
  if (byStorageId_.size() >= capacity_ && Expire(nowMs) == 0) return nullptr;

  std::uniform_int_distribution<uint32_t> pick(kMinStorageId, kMaxStorageId);
  uint32_t storageId = pick(random_);
  while (byStorageId_.count(storageId) != 0) storageId = pick(random_);

  Registration& entry = byStorageId_[storageId];
  entry.storageId = storageId;
  entry.inviter = inviter;
  entry.expiresAtMs = nowMs + lifetimeMs_;
  byInviter_[key] = storageId;
  return &entry;
}

Registration* RegistrationTable::Find(uint32_t storageId, uint64_t nowMs) {
  auto it = byStorageId_.find(storageId);
  if (it == byStorageId_.end()) return nullptr;
  if (nowMs >= it->second.expiresAtMs) {
    Erase(it);
    return nullptr;
  }
  return &it->second;
}

size_t RegistrationTable::Expire(uint64_t nowMs) {
  size_t dropped = 0;
  for (auto it = byStorageId_.begin(); it != byStorageId_.end();) {
    auto next = std::next(it);
    if (nowMs >= it->second.expiresAtMs) {
      Erase(it);
      ++dropped;
    }
    it = next;
  }
  return dropped;
}

void RegistrationTable::Erase(std::unordered_map<uint32_t, Registration>::iterator it) {
  byInviter_.erase(DuplicateKey(it->second.inviter));
  byStorageId_.erase(it);
}

}  // namespace veq
