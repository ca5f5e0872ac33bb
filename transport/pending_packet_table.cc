/*
 * Keeps the entries sorted and free of gaps by shifting the tail on insertion and removal, so that
 * one binary search serves both of them and the ordered walk.
 */
#include "transport/pending_packet_table.h"

#include <algorithm>

namespace veq {

size_t PendingPacketTable::LowerBound(uint32_t sequence) const {
  const Entry* end = entries_ + size_;
  return static_cast<size_t>(std::lower_bound(entries_, end, sequence,
                                              [](const Entry& e, uint32_t s) { return e.sequence < s; }) -
                             entries_);
}

bool PendingPacketTable::Insert(uint32_t sequence, PendingPacket* record) {
  if (Full()) return false;
  const size_t at = LowerBound(sequence);
  if (at < size_ && entries_[at].sequence == sequence) return false;
  // Shifts from the back since the ranges overlap: with 3 entries and at 1, entry 2 moves to 3,
  // then 1 to 2.
  std::copy_backward(entries_ + at, entries_ + size_, entries_ + size_ + 1);
  entries_[at] = Entry{sequence, record};
  ++size_;
  return true;
}

PendingPacket* PendingPacketTable::Remove(uint32_t sequence) {
  const size_t at = LowerBound(sequence);
  if (at == size_ || entries_[at].sequence != sequence) return nullptr;
  PendingPacket* record = entries_[at].record;
  std::copy(entries_ + at + 1, entries_ + size_, entries_ + at);
  --size_;
  entries_[size_] = Entry{};
  return record;
}

bool PendingPacketTable::FirstAtOrAbove(uint32_t from, uint32_t* sequence,
                                        PendingPacket** record) const {
  const size_t at = LowerBound(from);
  // Both outputs stay untouched when nothing is found.
  if (at == size_) return false;
  *sequence = entries_[at].sequence;
  *record = entries_[at].record;
  return true;
}

void PendingPacketTable::ReleaseAll() {
  for (size_t i = 0; i < size_; ++i) ReleasePendingPacket(entries_[i].record);
  std::fill(entries_, entries_ + size_, Entry{});
  // With the size back at 0, a later call, such as the destructor's, frees nothing twice.
  size_ = 0;
}

}  // namespace veq
