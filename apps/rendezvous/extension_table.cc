/*
 * Holds clients in two stages: a registration is written to a hashed slot, and a hello turns that
 * slot into an entry in the map. Pairing is written to whichever of the two a side has at that
 * moment. Lookups treat an entry past its time as absent, so answers do not depend on when Expire
 * runs; sweeping only frees room. The expiry queues rely on callers passing times that do not go
 * backwards.
 */
#include "apps/rendezvous/extension_table.h"

#include <functional>
#include <utility>

namespace veq {

namespace {

// 5 gives 8, 8 stays 8 and 0 gives 1, so there is at least one slot and size - 1 works as a bit
// mask.
size_t PowerOfTwoAtLeast(size_t count) {
  size_t power = 1;
  while (power < count) power <<= 1;
  return power;
}

}  // namespace

ExtensionTable::ExtensionTable(size_t capacity, uint64_t lifetimeMs, uint64_t pairedLingerMs,
                               size_t recentSlots)
    : capacity_(capacity),
      lifetimeMs_(lifetimeMs),
      pairedLingerMs_(pairedLingerMs),
      recent_(PowerOfTwoAtLeast(recentSlots)) {}

// The address follows the separator as four bytes, highest first, so a 3-byte channel id gives an
// 8-byte key. The tail has a fixed length, so a zero or newline byte within the address does no
// harm.
std::string ExtensionTable::Key(std::string_view channelId, uint32_t address) {
  std::string key(channelId);
  key.push_back('\n');
  for (int shift = 24; shift >= 0; shift -= 8) {
    key.push_back(static_cast<char>((address >> shift) & 0xFF));
  }
  return key;
}

// Cuts off the 5-byte tail. The view points into `key`, which must outlive it.
std::string_view ExtensionTable::ChannelId(const std::string& key) {
  return std::string_view(key).substr(0, key.size() < 5 ? 0 : key.size() - 5);
}

// There is no probing: different keys may share a slot, so callers must check Holds before
// trusting its contents.
ExtensionTable::Recent& ExtensionTable::SlotOf(const std::string& key) {
  return recent_[std::hash<std::string>{}(key) & (recent_.size() - 1)];
}

void ExtensionTable::Registered(const std::string& key, uint32_t address, uint16_t port,
                                uint32_t storageId, bool invitee, uint64_t nowMs) {
  // A live entry takes the new endpoint but keeps its expiry, pairing and counts; the slot is left
  // alone.
  if (ExtensionEntry* entry = Find(key, nowMs)) {
    entry->port = port;
    entry->storageId = storageId;
    entry->invitee = invitee;
    return;
  }
  if (key.size() > kMaxExtensionKeyLength) return;
  Recent& recent = SlotOf(key);
  // A slot held by another key, or out of time, starts afresh without a peer. A live slot of the
  // same key keeps its pairing, and then its expiry too.
  if (!recent.Holds(key) || recent.expiresAtMs <= nowMs) {
    recent.keyLength = static_cast<uint8_t>(key.size());
    key.copy(recent.key, key.size());
    recent.peerLength = 0;
    recent.address = address;
  }
  recent.port = port;
  recent.storageId = storageId;
  recent.invitee = invitee;
  // A repeat of an expired registration makes a new one in the store.
  if (recent.peerLength == 0) recent.expiresAtMs = nowMs + lifetimeMs_;
}

void ExtensionTable::Pair(const std::string& inviterKey, const std::string& inviteeKey,
                          uint64_t nowMs) {
  const std::pair<const std::string*, const std::string*> sides[] = {{&inviterKey, &inviteeKey},
                                                                     {&inviteeKey, &inviterKey}};
  for (const auto& [self, peer] : sides) {
    ExtensionEntry* entry = Find(*self, nowMs);
    if (entry == nullptr) {
      // Said no hello yet: its hello will find the pairing in its slot.
      Recent& recent = SlotOf(*self);
      // Only a changed peer is written, so repeating the same pairing does not prolong the slot.
      // If another key has taken the slot, the pairing is not noted for this side.
      if (recent.Holds(*self) && peer->size() <= kMaxExtensionKeyLength &&
          (recent.peerLength != peer->size() ||
           peer->compare(0, recent.peerLength, recent.peer, recent.peerLength) != 0)) {
        recent.peerLength = static_cast<uint8_t>(peer->size());
        peer->copy(recent.peer, peer->size());
        recent.expiresAtMs = nowMs + pairedLingerMs_;
      }
      continue;
    }
    // A repeated pairing must not extend the entry or clear peerSent, or the peer would be told
    // again at the next hello.
    if (entry->paired && entry->peerKey == *peer) continue;
    entry->paired = true;
    entry->peerKey = *peer;
    entry->peerSent = false;
    entry->expiresAtMs = nowMs + pairedLingerMs_;
    Schedule(pairedDue_, *self, entry->expiresAtMs);
  }
}

ExtensionEntry* ExtensionTable::Hello(const std::string& key, uint16_t port, uint64_t nowMs) {
  if (ExtensionEntry* entry = Find(key, nowMs)) return entry->port == port ? entry : nullptr;
  if (key.size() > kMaxExtensionKeyLength) return nullptr;
  const Recent& recent = SlotOf(key);
  if (!recent.Holds(key) || recent.port != port || recent.expiresAtMs <= nowMs) return nullptr;
  // Expired entries count towards the size until swept, so a full table is swept once before the
  // hello is refused.
  if (entries_.size() >= capacity_) {
    Expire(nowMs);
    if (entries_.size() >= capacity_) return nullptr;
  }
  ExtensionEntry& entry = entries_[key];
  // The map may still hold an expired entry under this key; the reset keeps its token, forward
  // count and old peer out of the new one.
  entry = ExtensionEntry();
  entry.address = recent.address;
  entry.port = port;
  entry.storageId = recent.storageId;
  entry.invitee = recent.invitee;
  // The entry's time runs from this hello; what was left of the slot's time is not carried over.
  if (recent.peerLength == 0) {
    entry.expiresAtMs = nowMs + lifetimeMs_;
    Schedule(unpairedDue_, key, entry.expiresAtMs);
  } else {
    entry.paired = true;
    entry.peerKey.assign(recent.peer, recent.peerLength);
    entry.expiresAtMs = nowMs + pairedLingerMs_;
    Schedule(pairedDue_, key, entry.expiresAtMs);
  }
  return &entry;
}

ExtensionEntry* ExtensionTable::Find(const std::string& key, uint64_t nowMs) {
  if (entries_.empty()) return nullptr;  // no client said hello: the common case costs nothing
  const auto found = entries_.find(key);
  if (found == entries_.end() || found->second.expiresAtMs <= nowMs) return nullptr;
  return &found->second;
}

void ExtensionTable::Park(const std::string& key, uint16_t port, uint32_t features,
                          uint64_t nowMs) {
  if (key.size() > kMaxExtensionKeyLength) return;
  if (parked_.empty()) parked_.resize(kParkedSlots);
  Parked& parked = parked_[std::hash<std::string>{}(key) & (kParkedSlots - 1)];
  // Overwriting an occupied slot leaves the count as it is, since one hello replaces another.
  if (parked.keyLength == 0) ++parkedCount_;
  parked.keyLength = static_cast<uint8_t>(key.size());
  key.copy(parked.key, key.size());
  parked.port = port;
  parked.features = features;
  parked.atMs = nowMs;
}

bool ExtensionTable::TakeParked(const std::string& key, uint16_t port, uint64_t nowMs,
                                uint32_t* features) {
  // A zero count also covers the time before the first Park, when parked_ has no slots to index.
  if (parkedCount_ == 0 || key.size() > kMaxExtensionKeyLength) return false;
  Parked& parked = parked_[std::hash<std::string>{}(key) & (kParkedSlots - 1)];
  if (parked.keyLength != key.size() || key.compare(0, parked.keyLength, parked.key,
                                                    parked.keyLength) != 0) {
    return false;
  }
  // A hello parked at 1000 can be taken up to 2999. From another port within that time it stays
  // parked; from 3000 on it is cleared whichever port asks.
  const bool taken = parked.port == port && nowMs < parked.atMs + kParkedMs;
  if (taken || nowMs >= parked.atMs + kParkedMs) {
    parked.keyLength = 0;
    --parkedCount_;
  }
  *features = parked.features;
  return taken;
}

void ExtensionTable::Schedule(std::deque<Due>& queue, const std::string& key, uint64_t atMs) {
  queue.push_back(Due{atMs, key});
}

void ExtensionTable::Pop(std::deque<Due>& queue, uint64_t nowMs) {
  while (!queue.empty() && queue.front().atMs <= nowMs) {
    const auto found = entries_.find(queue.front().key);
    // Erases only if the times match. An entry queued for 61000 and then paired to last until
    // 15000 goes with its paired item, and the item for 61000 finds nothing or a newer entry with
    // another time.
    if (found != entries_.end() && found->second.expiresAtMs == queue.front().atMs) {
      entries_.erase(found);
    }
    queue.pop_front();
  }
}

void ExtensionTable::Expire(uint64_t nowMs) {
  Pop(unpairedDue_, nowMs);
  Pop(pairedDue_, nowMs);
}

}  // namespace veq
