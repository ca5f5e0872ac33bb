#include "transport/udp_send_batch.h"

#include <atomic>
#include <thread>

#include "transport/udp_engine.h"

namespace veq {
namespace {

// The thread whose batch is open (the default id when none is), and that
// batch, which only that thread writes and reads. Kept process-wide rather
// than thread-local: the library is loaded into the host at run time, where a
// thread-local variable costs a lookup per access (and trips the thread
// sanitizer's handling of such storage).
std::atomic<std::thread::id> theOwner{};
UdpSendBatch* theBatch = nullptr;

}  // namespace

UdpSendBatch::UdpSendBatch() {
  std::thread::id none;
  if (!theOwner.compare_exchange_strong(none, std::this_thread::get_id(),
                                        std::memory_order_acquire)) {
    return;
  }
  theBatch = this;
  open_ = true;
}

UdpSendBatch::~UdpSendBatch() {
  if (!open_) return;
  Flush();
  theBatch = nullptr;
  theOwner.store(std::thread::id(), std::memory_order_release);
}

UdpSendBatch* UdpSendBatch::Current() {
  if (theOwner.load(std::memory_order_acquire) != std::this_thread::get_id()) return nullptr;
  return theBatch;
}

bool UdpSendBatch::Fits(const UdpEngine* engine, size_t size) const {
  return open_ && (engine_ == nullptr || engine_ == engine) && count_ < kMaxDatagrams &&
         size <= kMaxBytes - used_;
}

uint8_t* UdpSendBatch::Append(UdpEngine* engine, size_t size, uint32_t address, uint16_t port,
                              bool tracked, uint32_t sequence) {
  engine_ = engine;
  uint8_t* room = bytes_ + used_;
  used_ += size;
  platform::OutgoingDatagram& datagram = datagrams_[count_];
  datagram = platform::OutgoingDatagram{room, size, nullptr, 0, address, port};
  sequences_[count_] = sequence;
  tracked_[count_] = tracked;
  ++count_;
  return room;
}

void UdpSendBatch::Flush() {
  if (count_ > 0 && engine_ != nullptr) {
    engine_->SendQueued(datagrams_, sequences_, tracked_, count_);
  }
  engine_ = nullptr;
  count_ = 0;
  used_ = 0;
}

}  // namespace veq
