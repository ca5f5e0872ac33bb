// ReceivedDatagram, one datagram as the receive queue holds it, and
// DatagramList, a first-in first-out list of them linked through the
// datagrams themselves, so listing one allocates nothing.
//
// Threads: no lock of its own; the owner's lock (or its one thread) guards
// every use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace veq {

// Datagrams up to this size (every call-audio and protocol message) are kept
// inside their ReceivedDatagram, so queueing one needs no memory of its own.
constexpr size_t kInlineDatagramBytes = 1280;

// One queued datagram: its sender and a copy of its bytes with a zero after them.
struct ReceivedDatagram {
  std::string address;  // sender, dotted IPv4
  uint16_t port = 0;    // sender, host byte order
  // 0 for a datagram from the P2P socket; for one that a TURN allocation
  // received for us, that allocation's relay id, and the sender is the peer
  // as the TURN server saw it.
  uint32_t relay = 0;
  int32_t length = 0;
  std::unique_ptr<uint8_t[]> data;  // length + 1 bytes, only when they do not fit inline
  ReceivedDatagram* next = nullptr;  // the link of the list that holds it
  uint8_t inlineBytes[kInlineDatagramBytes + 1];

  const uint8_t* bytes() const { return data ? data.get() : inlineBytes; }
};

// Makes `datagram` (new or used before) a copy of the arguments; false when
// out of memory for bytes that do not fit inline.
bool FillDatagram(ReceivedDatagram& datagram, const uint8_t* data, int32_t length,
                  const char* address, uint16_t port);

// A new datagram copied from the arguments, or null when out of memory.
std::unique_ptr<ReceivedDatagram> CopyDatagram(const uint8_t* data, int32_t length,
                                               const char* address, uint16_t port);

// The message type of a datagram's bytes, or -1 when there is none.
int32_t PeekType(const ReceivedDatagram* datagram);

// Datagrams in order, not owned: whoever empties the list releases them.
class DatagramList {
 public:
  DatagramList() = default;
  DatagramList(const DatagramList&) = delete;
  DatagramList& operator=(const DatagramList&) = delete;

  bool empty() const { return head_ == nullptr; }
  int32_t count() const { return count_; }
  ReceivedDatagram* head() const { return head_; }

  void Append(ReceivedDatagram* datagram);
  // Moves every datagram of `other` behind this list's, in order.
  void AppendAll(DatagramList& other);
  // Removes and returns the head; null when empty.
  ReceivedDatagram* Take();
  // Removes `datagram`; `previous` is the one before it, or null for the head.
  void Unlink(ReceivedDatagram* datagram, ReceivedDatagram* previous);
  // Deletes every datagram listed.
  void DeleteAll();

 private:
  ReceivedDatagram* head_ = nullptr;
  ReceivedDatagram* tail_ = nullptr;
  int32_t count_ = 0;
};

}  // namespace veq
