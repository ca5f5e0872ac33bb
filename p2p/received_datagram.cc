/*
 * Copies received packets into queueable datagrams and keeps those in arrival order. FillDatagram
 * picks inline or heap storage and can refill a used datagram; CopyDatagram applies it to a new
 * one. The list runs through each datagram's own `next`, so a datagram can be in one list at a
 * time. Take and DeleteAll remove through Unlink, which keeps head_, tail_ and count_ in step.
 */
#include "p2p/received_datagram.h"

#include <cstring>
#include <new>

#include "p2p/tlv_message.h"

namespace veq {

bool FillDatagram(ReceivedDatagram& datagram, const uint8_t* data, int32_t length,
                  const char* address, uint16_t port) {
  if (data == nullptr || length < 0) return false;
  const auto size = static_cast<size_t>(length);
  uint8_t* bytes = datagram.inlineBytes;
  // 1280 bytes fit inline with their zero at index 1280; 1281 bytes take a heap block of 1282.
  if (size > kInlineDatagramBytes) {
    datagram.data.reset(new (std::nothrow) uint8_t[size + 1]);
    if (!datagram.data) return false;
    bytes = datagram.data.get();
  } else {
    // bytes() prefers `data` whenever it is set, so a block left from earlier use would hide the
    // inline bytes.
    datagram.data.reset();
  }
  try {
    // Within the short-string room for every dotted address: no allocation.
    datagram.address.assign(address != nullptr ? address : "");
  } catch (const std::bad_alloc&) {
    return false;
  }
  datagram.port = port;
  datagram.relay = 0;
  datagram.length = length;
  datagram.next = nullptr;
  if (size > 0) std::memcpy(bytes, data, size);
  // Written for an empty datagram too, whose inline bytes are otherwise uninitialised.
  bytes[size] = 0;
  return true;
}

std::unique_ptr<ReceivedDatagram> CopyDatagram(const uint8_t* data, int32_t length,
                                               const char* address, uint16_t port) {
  if (data == nullptr || length < 0) return nullptr;
  // Not value-initialised: the inline bytes are written by the fill, up to the zero.
  std::unique_ptr<ReceivedDatagram> datagram(new (std::nothrow) ReceivedDatagram);
  if (!datagram || !FillDatagram(*datagram, data, length, address, port)) return nullptr;
  return datagram;
}

int32_t PeekType(const ReceivedDatagram* datagram) {
  if (datagram == nullptr) return -1;
  return PeekType(datagram->bytes(), static_cast<size_t>(datagram->length));
}

void DatagramList::Append(ReceivedDatagram* datagram) {
  datagram->next = nullptr;
  if (tail_ == nullptr) {
    head_ = datagram;
  } else {
    tail_->next = datagram;
  }
  tail_ = datagram;
  ++count_;
}

void DatagramList::AppendAll(DatagramList& other) {
  if (other.empty()) return;
  if (tail_ == nullptr) {
    head_ = other.head_;
  } else {
    tail_->next = other.head_;
  }
  tail_ = other.tail_;
  count_ += other.count_;
  other.head_ = other.tail_ = nullptr;
  other.count_ = 0;
}

ReceivedDatagram* DatagramList::Take() {
  ReceivedDatagram* datagram = head_;
  if (datagram != nullptr) Unlink(datagram, nullptr);
  return datagram;
}

// `previous` must be the direct predecessor. In A, B, C, unlinking C after B moves tail_ back to
// B; unlinking a sole datagram leaves both ends null.
void DatagramList::Unlink(ReceivedDatagram* datagram, ReceivedDatagram* previous) {
  if (previous == nullptr) {
    head_ = datagram->next;
  } else {
    previous->next = datagram->next;
  }
  if (tail_ == datagram) tail_ = previous;
  datagram->next = nullptr;
  --count_;
}

void DatagramList::DeleteAll() {
  while (ReceivedDatagram* datagram = Take()) delete datagram;
}

}  // namespace veq
