#include "apps/rendezvous/extension_table.h"

#include <utility>

namespace veq {

ExtensionTable::ExtensionTable(size_t capacity, uint64_t lifetimeMs, uint64_t pairedLingerMs)
    : capacity_(capacity), lifetimeMs_(lifetimeMs), pairedLingerMs_(pairedLingerMs) {}

std::string ExtensionTable::Key(std::string_view channelId, uint32_t address) {
  std::string key(channelId);
  key.push_back('\n');
  for (int shift = 24; shift >= 0; shift -= 8) {
    key.push_back(static_cast<char>((address >> shift) & 0xFF));
  }
  return key;
}

std::string_view ExtensionTable::ChannelId(const std::string& key) {
  return std::string_view(key).substr(0, key.size() < 5 ? 0 : key.size() - 5);
}

ExtensionEntry* ExtensionTable::Registered(const std::string& key, uint32_t address,
                                           uint16_t port, uint64_t nowMs) {
  ExtensionEntry* entry = Find(key, nowMs);
  if (entry == nullptr) {
    if (entries_.size() >= capacity_) {
      Expire(nowMs);
      if (entries_.size() >= capacity_) return nullptr;
    }
    entry = &entries_[key];
    *entry = ExtensionEntry();
    entry->address = address;
    entry->expiresAtMs = nowMs + lifetimeMs_;
    Schedule(unpairedDue_, key, entry->expiresAtMs);
  }
  entry->port = port;
  return entry;
}

void ExtensionTable::Pair(const std::string& inviterKey, const std::string& inviteeKey,
                          uint64_t nowMs) {
  ExtensionEntry* inviter = Find(inviterKey, nowMs);
  ExtensionEntry* invitee = Find(inviteeKey, nowMs);
  if (inviter == nullptr || invitee == nullptr) return;
  const std::pair<ExtensionEntry*, const std::string*> sides[] = {{inviter, &inviteeKey},
                                                                   {invitee, &inviterKey}};
  for (const auto& [entry, peer] : sides) {
    if (entry->paired && entry->peerKey == *peer) continue;
    entry->paired = true;
    entry->peerKey = *peer;
    entry->peerSent = false;
    entry->expiresAtMs = nowMs + pairedLingerMs_;
    Schedule(pairedDue_, entry == inviter ? inviterKey : inviteeKey, entry->expiresAtMs);
  }
}

ExtensionEntry* ExtensionTable::Find(const std::string& key, uint64_t nowMs) {
  const auto found = entries_.find(key);
  if (found == entries_.end() || found->second.expiresAtMs <= nowMs) return nullptr;
  return &found->second;
}

void ExtensionTable::Schedule(std::deque<Due>& queue, const std::string& key, uint64_t atMs) {
  queue.push_back(Due{atMs, key});
}

void ExtensionTable::Pop(std::deque<Due>& queue, uint64_t nowMs) {
  while (!queue.empty() && queue.front().atMs <= nowMs) {
    const auto found = entries_.find(queue.front().key);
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
