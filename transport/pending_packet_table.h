// PendingPacketTable: the UDP engine's sent datagrams that are not yet acknowledged
// or expired, in ascending order of sequence number, at most 32 of them. A
// fixed, sorted array: listing a datagram allocates nothing.
//
// Threads: none of its own; the engine's recursive lock guards every use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/frame_header.h"

namespace veq {

constexpr size_t kMaxPendingPackets = 32;  // records

class PendingPacketTable {
 public:
  PendingPacketTable() = default;
  PendingPacketTable(const PendingPacketTable&) = delete;
  PendingPacketTable& operator=(const PendingPacketTable&) = delete;
  ~PendingPacketTable() { ReleaseAll(); }

  size_t Size() const { return size_; }
  bool Full() const { return size_ == kMaxPendingPackets; }

  // Lists `record` under `sequence` and takes ownership. False (the caller
  // keeps the record) when the table is full or the number is already listed.
  bool Insert(uint32_t sequence, PendingPacket* record);

  // Unlists the record of `sequence` and hands it back; null when not listed.
  PendingPacket* Remove(uint32_t sequence);

  // The first listed sequence number that is `from` or above. False when
  // there is none.
  bool FirstAtOrAbove(uint32_t from, uint32_t* sequence, PendingPacket** record) const;

  // Releases every record and empties the table.
  void ReleaseAll();

 private:
  struct Entry {
    uint32_t sequence;
    PendingPacket* record;
  };
  // Index of the first entry whose sequence is `sequence` or above.
  size_t LowerBound(uint32_t sequence) const;

  Entry entries_[kMaxPendingPackets] = {};
  size_t size_ = 0;
};

}  // namespace veq
