#include "p2p/p2p_transport.h"

#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "p2p/rendezvous_address.h"

namespace veq {

std::unique_ptr<ReceivedDatagram> CopyDatagram(const uint8_t* data, int32_t length,
                                               const char* address, uint16_t port) {
  if (data == nullptr || length < 0) return nullptr;
  try {
    // Not value-initialised: the inline bytes are written below, up to the zero.
    std::unique_ptr<ReceivedDatagram> datagram(new ReceivedDatagram);
    datagram->address = address != nullptr ? address : "";
    datagram->port = port;
    datagram->length = length;
    const auto size = static_cast<size_t>(length);
    uint8_t* bytes = datagram->inlineBytes;
    if (size > kInlineDatagramBytes) {
      datagram->data.reset(new uint8_t[size + 1]);
      bytes = datagram->data.get();
    }
    if (size > 0) std::memcpy(bytes, data, size);
    bytes[size] = 0;
    return datagram;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int32_t PeekType(const ReceivedDatagram* datagram) {
  if (datagram == nullptr) return -1;
  return PeekType(datagram->bytes(), static_cast<size_t>(datagram->length));
}

P2PTransport::P2PTransport(IUdpTransport* sender) : sender_(sender) {}

P2PTransport::~P2PTransport() {
  if (engine_ != nullptr) DestroyUdpEngine();
  platform::MutexLock guard(&lock_);
  for (TrackedList& list : lists_) {
    while (!list.empty()) delete static_cast<ReceivedDatagram*>(list.Take());
  }
}

P2PTransport& P2PTransport::Instance(int32_t port) {
  static P2PTransport* transport = [port] {
    auto* created = new P2PTransport(nullptr);
    const uint16_t localPort = port > 0 ? static_cast<uint16_t>(port) : kP2PLocalPort;
    created->engine_ = CreateUdpEngine(localPort, created);
    if (created->engine_ != nullptr) created->sender_ = AsTransport(created->engine_);
    return created;
  }();
  return *transport;
}

int32_t P2PTransport::SendMessage(const P2PMessage& message, const char* host, int32_t port) {
  if (sender_ == nullptr) return -1;
  // Only the serialised bytes are sent, so the buffer needs only their room:
  // on the stack for the protocol's messages, else allocated.
  const size_t needed = message.SerializedSize();
  if (needed == 0 || needed > kSendBufferSize) return -1;  // an empty send would read as an acknowledgement
  uint8_t small[kSmallSendBytes];
  std::unique_ptr<uint8_t[]> large;
  uint8_t* buffer = small;
  if (needed > sizeof small) {
    large.reset(new (std::nothrow) uint8_t[needed]);
    if (!large) return -1;
    buffer = large.get();
  }
  const size_t size = message.Serialize(buffer, needed);
  if (size == 0) return -1;
  return SendBytes(buffer, static_cast<int32_t>(size), host, port);
}

int32_t P2PTransport::SendBytes(const uint8_t* data, int32_t length, const char* host,
                                int32_t port) {
  if (sender_ == nullptr || host == nullptr) return -1;
  return sender_->Send(data, length, host, static_cast<uint16_t>(port));
}

bool P2PTransport::HandleNext(IDatagramHandler& handler) {
  platform::MutexLock handling(&dispatchLock_);
  std::unique_ptr<ReceivedDatagram> datagram = Take();
  if (!datagram) return false;
  handler.Handle(*datagram);
  return true;
}

void P2PTransport::WaitForArrival(uint32_t timeoutMs) {
  platform::MutexLock guard(&lock_);
  takerWaiting_ = true;
  arrived_.WaitFor(&lock_, std::chrono::milliseconds(timeoutMs), [this]() REQUIRES(lock_) {
    return !arriving_->empty() || takenCount_.load(std::memory_order_relaxed) > 0 ||
           wakeRequested_;
  });
  takerWaiting_ = false;
  wakeRequested_ = false;
}

void P2PTransport::SetDirectHandler(IDatagramHandler* handler) {
  {
    platform::MutexLock guard(&lock_);
    directHandler_ = handler;
  }
  // A datagram being handled directly right now finishes before this returns.
  platform::MutexLock handling(&dispatchLock_);
}

std::unique_ptr<ReceivedDatagram> P2PTransport::Take() {
  if (ReceivedDatagram* datagram = TakeFromTaken()) return std::unique_ptr<ReceivedDatagram>(datagram);
  platform::MutexLock guard(&lock_);
  return std::unique_ptr<ReceivedDatagram>(TakeLocked());
}

std::unique_ptr<ReceivedDatagram> P2PTransport::WaitAndTake(uint32_t timeoutMs) {
  if (ReceivedDatagram* datagram = TakeFromTaken()) return std::unique_ptr<ReceivedDatagram>(datagram);
  platform::MutexLock guard(&lock_);
  takerWaiting_ = true;
  arrived_.WaitFor(&lock_, std::chrono::milliseconds(timeoutMs),
                   [this]() REQUIRES(lock_) { return !arriving_->empty() || wakeRequested_; });
  takerWaiting_ = false;
  wakeRequested_ = false;
  return std::unique_ptr<ReceivedDatagram>(TakeLocked());
}

void P2PTransport::Wake() {
  {
    platform::MutexLock guard(&lock_);
    wakeRequested_ = true;
  }
  arrived_.NotifyAll();
}

ReceivedDatagram* P2PTransport::TakeFromTaken() {
  if (taken_->empty()) return nullptr;
  auto* datagram = static_cast<ReceivedDatagram*>(taken_->Take());
  takenCount_.store(taken_->count(), std::memory_order_relaxed);
  return datagram;
}

ReceivedDatagram* P2PTransport::TakeLocked() {
  if (taken_->empty()) {
    std::swap(arriving_, taken_);  // the whole arrived batch, in order; arriving_ is now empty
    takenCount_.store(taken_->count(), std::memory_order_relaxed);
  }
  return TakeFromTaken();
}

void P2PTransport::PurgeList(TrackedList& list, const char* address, int32_t port, int32_t type) {
  TrackedList::Entry* previous = nullptr;
  TrackedList::Entry* entry = list.head();
  while (entry != nullptr) {
    TrackedList::Entry* next = entry->next;
    auto* datagram = static_cast<ReceivedDatagram*>(entry->payload);
    const bool match = datagram->port == port && datagram->address == address &&
                       (type == -1 || PeekType(datagram) == type);
    if (match) {
      list.Unlink(entry, previous);
      delete datagram;
    } else {
      previous = entry;
    }
    entry = next;
  }
}

void P2PTransport::PurgeQueue(const char* address, int32_t port, int32_t type) {
  if (address == nullptr) return;
  platform::MutexLock guard(&lock_);
  // Under the lock too: a handler run directly by OnReceive purges from the
  // receiving thread (and finds both lists empty).
  if (!taken_->empty()) {
    PurgeList(*taken_, address, port, type);
    takenCount_.store(taken_->count(), std::memory_order_relaxed);
  }
  PurgeList(*arriving_, address, port, type);
}

int32_t P2PTransport::QueuedCount() {
  platform::MutexLock guard(&lock_);
  return arriving_->count() + takenCount_.load(std::memory_order_relaxed);
}

int32_t P2PTransport::OnError(int32_t, int32_t, std::string) { return -1; }

int32_t P2PTransport::OnReceive(const uint8_t* data, int32_t length, const char* address,
                                uint16_t port) {
  // The copy is made before taking the lock, so the dispatcher is never held
  // up by it; the bound is checked under the lock.
  std::unique_ptr<ReceivedDatagram> datagram = CopyDatagram(data, length, address, port);
  if (!datagram) return -1;
  const auto now = std::chrono::steady_clock::now();
  IDatagramHandler* direct = nullptr;
  {
    platform::MutexLock guard(&lock_);
    if (now - lastArrival_ >= kBackToBackGap) direct = directHandler_;
    lastArrival_ = now;
    // Back to back (or no direct handler): queued at once, in the same turn
    // of the lock.
    if (direct == nullptr) return AppendLocked(std::move(datagram));
  }
  // Handled here only when nothing older waits: with the dispatch lock held,
  // nobody takes from the queue, so an empty queue stays the oldest state.
  if (dispatchLock_.TryLock()) {
    platform::MutexLock handling(&dispatchLock_, platform::kAdoptLock);
    bool empty;
    {
      platform::MutexLock guard(&lock_);
      empty = directHandler_ == direct && arriving_->empty() &&
              takenCount_.load(std::memory_order_relaxed) == 0;
    }
    if (empty) {
      direct->Handle(*datagram);
      return 1;
    }
  }
  platform::MutexLock guard(&lock_);
  return AppendLocked(std::move(datagram));
}

int32_t P2PTransport::AppendLocked(std::unique_ptr<ReceivedDatagram> datagram) {
  if (arriving_->count() + takenCount_.load(std::memory_order_relaxed) >= kReceiveQueueLimit) {
    return -1;
  }
  if (arriving_->Append(datagram.get()) != 0) return -1;
  datagram.release();
  // Notified under the lock: the taker cannot miss it, and only a waiting
  // one costs a wake-up.
  if (takerWaiting_) arrived_.NotifyOne();
  return 1;
}

int32_t P2PTransport::OnTimeout(const PendingPacket*) { return -1; }

}  // namespace veq
