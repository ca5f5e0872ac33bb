#include "p2p/p2p_transport.h"

#include <chrono>
#include <cstring>
#include <new>
#include <utility>

#include "p2p/rendezvous_address.h"

namespace veq {

P2PTransport::P2PTransport(IUdpTransport* sender) : sender_(sender) {}

P2PTransport::~P2PTransport() {
  if (engine_ != nullptr) DestroyUdpEngine();
  {
    platform::MutexLock handling(&dispatchLock_);
    handled_.DeleteAll();
  }
  platform::MutexLock guard(&lock_);
  for (DatagramList& list : lists_) list.DeleteAll();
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

namespace {
// Handled datagrams go back to the pool at the latest after this many.
constexpr int32_t kPoolReturnBatch = 32;
}  // namespace

bool P2PTransport::HandleNext(IDatagramHandler& handler) {
  platform::MutexLock handling(&dispatchLock_);
  ReceivedDatagram* datagram = TakeFromTaken();
  if (datagram == nullptr) {
    platform::MutexLock guard(&lock_);
    datagram = TakeLocked();
  }
  if (datagram != nullptr) {
    handled_.Append(datagram);  // listed first: released also when the handler throws
    handler.Handle(*datagram);
  }
  // Back to the pool when the taken batch is done (the next take or wait
  // needs the lock anyway) or the list has grown; the receiving thread
  // refills from there.
  if (!handled_.empty() && (taken_->empty() || handled_.count() >= kPoolReturnBatch)) {
    pool_.Give(handled_);
  }
  return datagram != nullptr;
}

void P2PTransport::WaitForArrival(uint32_t timeoutMs) {
  platform::MutexLock guard(&lock_);
  takerWaiting_ = true;
  const auto done = [this]() REQUIRES(lock_) {
    return !arriving_->empty() || takenCount_.load(std::memory_order_relaxed) > 0 ||
           wakeRequested_;
  };
  if (timeoutMs == platform::kWaitForever) {
    arrived_.Wait(&lock_, done);
  } else {
    arrived_.WaitFor(&lock_, std::chrono::milliseconds(timeoutMs), done);
  }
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
  ReceivedDatagram* datagram = taken_->Take();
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

void P2PTransport::PurgeList(DatagramList& list, const char* address, int32_t port, int32_t type,
                             DatagramList& removed) {
  ReceivedDatagram* previous = nullptr;
  ReceivedDatagram* datagram = list.head();
  while (datagram != nullptr) {
    ReceivedDatagram* next = datagram->next;
    const bool match = datagram->relay == 0 && datagram->port == port &&
                       datagram->address == address &&
                       (type == -1 || PeekType(datagram) == type);
    if (match) {
      list.Unlink(datagram, previous);
      removed.Append(datagram);
    } else {
      previous = datagram;
    }
    datagram = next;
  }
}

void P2PTransport::PurgeQueue(const char* address, int32_t port, int32_t type) {
  if (address == nullptr) return;
  DatagramList removed;
  {
    platform::MutexLock guard(&lock_);
    // Under the lock too: a handler run directly by the receiving thread
    // purges from there (and finds both lists empty).
    if (!taken_->empty()) {
      PurgeList(*taken_, address, port, type, removed);
      takenCount_.store(taken_->count(), std::memory_order_relaxed);
    }
    PurgeList(*arriving_, address, port, type, removed);
  }
  pool_.Give(removed);
}

int32_t P2PTransport::QueuedCount() {
  platform::MutexLock guard(&lock_);
  return arriving_->count() + takenCount_.load(std::memory_order_relaxed);
}

int32_t P2PTransport::OnError(int32_t, int32_t, std::string) { return -1; }

int32_t P2PTransport::OnReceive(const uint8_t* data, int32_t length, const char* address,
                                uint16_t port) {
  const UdpPayload payload{data, length, address, port};
  return OnReceiveBatch(&payload, 1) == 1 ? 1 : -1;
}

int32_t P2PTransport::OnRelayed(const uint8_t* data, int32_t length, const char* address,
                                uint16_t port, uint32_t relay) {
  DatagramList batch;
  pool_.Take(1, batch);
  ReceivedDatagram* datagram = batch.head();
  if (datagram == nullptr) return -1;
  if (!FillDatagram(*datagram, data, length, address, port)) {
    pool_.Give(batch);
    return -1;
  }
  datagram->relay = relay;
  return Deliver(batch) == 1 ? 1 : -1;
}

int32_t P2PTransport::OnReceiveBatch(const UdpPayload* payloads, int32_t count) {
  if (payloads == nullptr || count <= 0) return 0;
  DatagramList batch;
  CopyIn(payloads, count, batch);
  return Deliver(batch);
}

void P2PTransport::CopyIn(const UdpPayload* payloads, int32_t count, DatagramList& batch) {
  // The copies are made before taking the lock, so the dispatcher is never
  // held up by them; the bound is checked under the lock.
  DatagramList fresh;
  pool_.Take(count, fresh);
  DatagramList unused;
  for (int32_t i = 0; i < count && !fresh.empty(); ++i) {
    ReceivedDatagram* datagram = fresh.Take();
    const UdpPayload& payload = payloads[i];
    if (FillDatagram(*datagram, payload.data, payload.length, payload.address, payload.port)) {
      batch.Append(datagram);
    } else {
      unused.Append(datagram);
    }
  }
  unused.AppendAll(fresh);
  if (!unused.empty()) pool_.Give(unused);
}

namespace {
// Datagrams that are done with (handled, dropped or not needed), given back
// to the pool when the scope ends, also when a handler throws.
class PoolReturn {
 public:
  explicit PoolReturn(DatagramPool& pool) : pool_(pool) {}
  ~PoolReturn() { pool_.Give(list); }
  PoolReturn(const PoolReturn&) = delete;
  PoolReturn& operator=(const PoolReturn&) = delete;

  DatagramList list;

 private:
  DatagramPool& pool_;
};
}  // namespace

int32_t P2PTransport::Deliver(DatagramList& batch) {
  if (batch.empty()) return 0;
  const auto now = std::chrono::steady_clock::now();
  PoolReturn done(pool_);
  IDatagramHandler* direct = nullptr;
  {
    platform::MutexLock guard(&lock_);
    // Only the first datagram of a receive can follow a pause: the others
    // were already waiting behind it.
    if (now - lastArrival_ >= kBackToBackGap) direct = directHandler_;
    lastArrival_ = now;
    // Back to back (or no direct handler): queued at once, in the same turn
    // of the lock.
    if (direct == nullptr) return AppendLocked(batch, done.list);
  }
  // Handled here only when nothing older waits: with the dispatch lock held,
  // nobody takes from the queue, so an empty queue stays the oldest state.
  // The rest of the batch is queued behind it first and handled after it
  // (the dispatcher needs the dispatch lock), also when the handler throws.
  if (dispatchLock_.TryLock()) {
    platform::MutexLock handling(&dispatchLock_, platform::kAdoptLock);
    ReceivedDatagram* first = nullptr;
    int32_t delivered = 0;
    {
      platform::MutexLock guard(&lock_);
      if (directHandler_ == direct && arriving_->empty() &&
          takenCount_.load(std::memory_order_relaxed) == 0) {
        first = batch.Take();
        delivered = 1 + AppendLocked(batch, done.list);
      }
    }
    if (first != nullptr) {
      done.list.Append(first);  // back to the pool once handled
      direct->Handle(*first);
      return delivered;
    }
  }
  platform::MutexLock guard(&lock_);
  return AppendLocked(batch, done.list);
}

bool P2PTransport::ReceiveOnClock() { return engine_ != nullptr && engine_->ReceiveOnClock(); }

namespace {
// Unlinks the oldest call data of `list`, or returns null.
ReceivedDatagram* UnlinkCallData(DatagramList& list) {
  ReceivedDatagram* previous = nullptr;
  for (ReceivedDatagram* datagram = list.head(); datagram != nullptr;
       previous = datagram, datagram = datagram->next) {
    if (datagram->relay == 0 && PeekType(datagram) == static_cast<int32_t>(DATA)) {
      list.Unlink(datagram, previous);
      return datagram;
    }
  }
  return nullptr;
}
}  // namespace

ReceivedDatagram* P2PTransport::TakeCallData() {
  if (ReceivedDatagram* datagram = UnlinkCallData(*taken_)) {
    takenCount_.store(taken_->count(), std::memory_order_relaxed);
    return datagram;
  }
  platform::MutexLock guard(&lock_);
  return UnlinkCallData(*arriving_);
}

int32_t P2PTransport::OnClockBatch(const UdpPayload* payloads, int32_t count) {
  if (payloads == nullptr || count <= 0) return 0;
  DatagramList batch;
  CopyIn(payloads, count, batch);
  if (batch.empty()) return 0;
  PoolReturn done(pool_);
  int32_t queued = 0;
  IDatagramHandler* handler = nullptr;
  {
    platform::MutexLock guard(&lock_);
    lastArrival_ = std::chrono::steady_clock::now();
    handler = directHandler_;
    // The dispatcher is woken below only if something is left for it.
    queued = AppendLocked(batch, done.list, handler == nullptr);
  }
  if (handler == nullptr) return queued;
  // Only tried: the dispatcher may hold it while it waits for a lock that
  // this thread's caller holds (the clock's caller enters the call first).
  // While the dispatcher is busy, the call data waits for it like the rest.
  if (dispatchLock_.TryLock()) {
    platform::MutexLock handling(&dispatchLock_, platform::kAdoptLock);
    while (ReceivedDatagram* datagram = TakeCallData()) {
      done.list.Append(datagram);  // back to the pool once handled, also when the handler throws
      handler->Handle(*datagram);
    }
  }
  platform::MutexLock guard(&lock_);
  if (takerWaiting_ && (!arriving_->empty() || takenCount_.load(std::memory_order_relaxed) > 0)) {
    arrived_.NotifyOne();
  }
  return queued;
}

int32_t P2PTransport::AppendLocked(DatagramList& batch, DatagramList& dropped, bool wake) {
  if (batch.empty()) return 0;
  const int32_t room =
      kReceiveQueueLimit - arriving_->count() - takenCount_.load(std::memory_order_relaxed);
  int32_t queued = 0;
  if (batch.count() <= room) {
    queued = batch.count();
    arriving_->AppendAll(batch);
  } else {
    for (; queued < room; ++queued) arriving_->Append(batch.Take());
    dropped.AppendAll(batch);
  }
  // Notified under the lock: the taker cannot miss it, and only a waiting
  // one costs a wake-up.
  if (wake && queued > 0 && takerWaiting_) arrived_.NotifyOne();
  return queued;
}

int32_t P2PTransport::OnTimeout(const PendingPacket*) { return -1; }

}  // namespace veq
