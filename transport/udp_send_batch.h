// UdpSendBatch: while one is open on a thread, that thread's sends through
// UdpEngine::Send are queued and go out together, in the order they were
// made, with one platform batch send (one system call on Linux) when the batch
// ends. A phone that sends one audio frame to every peer of a conference opens
// one around the walk over its channels.
//
// A queued send is numbered, tracked (or found untracked, with OnError -6) and
// reported at once, as an immediate send would be; its bytes are copied into
// the batch, so nothing the engine frees can be sent. A datagram that the
// system refuses when the batch goes out is then dropped from the pending
// table: its Send has already returned success, and its number stays used. A
// datagram larger than the batch holds, or one for another engine, first sends
// what is queued and then goes out on its own, so the order stays.
//
// Threads: a batch belongs to the thread that opened it and is used by that
// thread only. One batch is open in the process at a time: one opened while
// another is open (on the same thread, or on another) does nothing, and that
// thread's sends go out as they are made; the open one sends everything of
// its own thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket.h"

namespace veq {

class UdpEngine;

class UdpSendBatch {
 public:
  static constexpr size_t kMaxDatagrams = 64;
  static constexpr size_t kMaxBytes = 16384;

  UdpSendBatch();
  ~UdpSendBatch();  // sends what is queued
  UdpSendBatch(const UdpSendBatch&) = delete;
  UdpSendBatch& operator=(const UdpSendBatch&) = delete;

  // The batch open on the calling thread, or null.
  static UdpSendBatch* Current();

  // Whether a datagram of `size` bytes for `engine` can be queued now.
  bool Fits(const UdpEngine* engine, size_t size) const;
  // Queues a datagram of `size` bytes to address:port and returns the room
  // for its bytes; only after Fits. `sequence` is its number when `tracked`.
  uint8_t* Append(UdpEngine* engine, size_t size, uint32_t address, uint16_t port, bool tracked,
                  uint32_t sequence);
  // Sends what is queued and empties the batch.
  void Flush();

 private:
  bool open_ = false;  // this is the thread's batch (not a nested one)
  UdpEngine* engine_ = nullptr;
  size_t count_ = 0;
  size_t used_ = 0;  // bytes of bytes_ taken
  platform::OutgoingDatagram datagrams_[kMaxDatagrams];
  uint32_t sequences_[kMaxDatagrams] = {};
  bool tracked_[kMaxDatagrams] = {};
  uint8_t bytes_[kMaxBytes];
};

}  // namespace veq
