#include "transport/udp_engine.h"

#include <chrono>
#include <cstring>
#include <new>

#include "platform/message_loop.h"
#include "support/catch_all.h"
#include "transport/udp_send_batch.h"

namespace veq {
namespace {

// Sequence numbers run 0 .. 0xFFFFFFFE; this one is never used.
constexpr uint32_t kUnusedSequence = 0xFFFFFFFFu;

// Resolves a dotted address or a host name; kNoAddress when there is none,
// also for the broadcast address that a failed parse would give.
uint32_t ResolveHost(const char* host) {
  uint32_t address = platform::ParseDottedAddress(host);
  if (address == platform::kNoAddress && platform::LookupHost(host, &address, 1) < 1) {
    return platform::kNoAddress;
  }
  return address;
}

}  // namespace

UdpEngine::~UdpEngine() {
  Close();
  if (stopEvent_ != nullptr) platform::CloseEvent(stopEvent_);
}

bool UdpEngine::Open(uint16_t port, IUdpTransportSink* sink) {
  if (sink == nullptr) return false;
  sink_ = sink;

  if (!platform::StartSockets()) return false;
  socketsStarted_ = true;

  socket_ = platform::OpenUdpSocket();
  if (socket_ == platform::kInvalidSocket) return false;
  if (!platform::BindSocket(socket_, 0, port)) {
    platform::CloseSocket(socket_);
    socket_ = platform::kInvalidSocket;
    return false;
  }
  // Less than asked for (the system's cap) still works, with less headroom.
  platform::SetReceiveBufferSize(socket_, kSocketReceiveBuffer);

  if (stopEvent_ == nullptr) stopEvent_ = platform::MakeEvent(true, false, nullptr);
  if (stopEvent_ == nullptr) return false;
  receiveBuffers_.reset(new (std::nothrow) uint8_t[kReceiveBatch * kReceiveBufferSize]());
  if (!receiveBuffers_) return false;
  clockBuffers_.reset(new (std::nothrow) uint8_t[kReceiveBatch * kReceiveBufferSize]());
  if (!clockBuffers_) return false;

  receiveThread_ = platform::StartThread(&UdpEngine::ReceiveMain, this, 0);
  if (receiveThread_ == nullptr) return false;
  workerThread_ = platform::StartThread(&UdpEngine::WorkerMain, this, 0);
  return workerThread_ != nullptr;
}

void UdpEngine::Close() {
  if (stopEvent_ != nullptr) platform::SetEvent(stopEvent_);
  {
    // No tick drains from now on; one in progress ends before the socket goes.
    platform::MutexLock guard(&clockMutex_);
    clockClosing_ = true;
    drainWatched_ = true;
    clockChanged_.NotifyAll();
    clockChanged_.Wait(&clockMutex_, [this]() REQUIRES(clockMutex_) {
      return clockState_ != ClockState::kDraining;
    });
  }
  // The receive thread sleeps in the receive with no time-out: it sees the
  // stop event once its receive returns.
  if (receiveThread_ != nullptr) platform::InterruptReceive(socket_);
  {
    platform::MutexLock guard(&workerMutex_);
    workerStopping_ = true;
  }
  workerWake_.NotifyAll();

  platform::ThreadHandle started[2];
  int count = 0;
  if (receiveThread_ != nullptr) started[count++] = receiveThread_;
  if (workerThread_ != nullptr) started[count++] = workerThread_;
  if (count > 0) platform::WaitForThreadsPumping(started, count);
  for (int i = 0; i < count; ++i) platform::JoinThread(started[i]);
  receiveThread_ = nullptr;
  workerThread_ = nullptr;

  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
  socket_ = platform::kInvalidSocket;
  if (socketsStarted_) platform::StopSockets();
  socketsStarted_ = false;

  platform::RecursiveMutexLock hold(&lock_);
  pending_.ReleaseAll();
  nextSequence_ = 0;
}

int32_t UdpEngine::Send(const uint8_t* data, int32_t length, const char* host, uint16_t port) {
  if (host == nullptr || length < 0 || (data == nullptr && length > 0)) return kUdpBadHost;
  const uint32_t address = ResolveHost(host);
  if (address == platform::kNoAddress) return kUdpBadHost;

  const size_t payloadSize = static_cast<size_t>(length);
  FrameHeader header;
  header.length = static_cast<uint16_t>(payloadSize);
  const size_t datagramSize = kFrameHeaderSize + payloadSize;

  // Queued in the thread's batch when one is open and has room; what it
  // holds goes first when this one does not fit.
  UdpSendBatch* batch = UdpSendBatch::Current();
  if (batch != nullptr && !batch->Fits(this, datagramSize)) {
    batch->Flush();
    if (!batch->Fits(this, datagramSize)) batch = nullptr;
  }

  platform::RecursiveMutexLock hold(&lock_);
  header.sequence = nextSequence_;
  if (pending_.Full()) {
    // Nothing more can be tracked (every peer that never acknowledges keeps it
    // so): the datagram goes out untracked, gathered from the header and the
    // caller's payload, without a record to build.
    if (batch != nullptr) {
      uint8_t* out = batch->Append(this, datagramSize, address, port, false, header.sequence);
      EncodeFrameHeader(header, out);
      if (payloadSize > 0) std::memcpy(out + kFrameHeaderSize, data, payloadSize);
    } else {
      uint8_t encoded[kFrameHeaderSize];
      EncodeFrameHeader(header, encoded);
      platform::OutgoingDatagram datagram{encoded, kFrameHeaderSize, data, payloadSize, address, port};
      platform::SendBatch(socket_, &datagram, 1);
      if (datagram.sent < 0 || static_cast<size_t>(datagram.sent) != datagramSize) {
        return kUdpSendFailed;
      }
    }
    sink_->OnError(kUdpTableFull, 0, std::string());
    return kUdpTableFull;
  }

  PendingPacket* record = AllocatePendingPacket(data, payloadSize);
  if (record == nullptr) return kUdpNoMemory;
  record->sendTick = Now();
  EncodeFrameHeader(header, record->Datagram());
  if (batch != nullptr) {
    // Listed before it goes out; an acknowledgement cannot come earlier than
    // the datagram, and one that does (forged) frees the record, not the copy.
    const bool tracked = pending_.Insert(header.sequence, record);
    if (tracked && pending_.Size() == 1) NoteRecordListed();
    uint8_t* out = batch->Append(this, datagramSize, address, port, tracked, header.sequence);
    std::memcpy(out, record->Datagram(), datagramSize);
    if (!tracked) {
      sink_->OnError(kUdpTableFull, 0, std::string());
      ReleasePendingPacket(record);
      return kUdpTableFull;
    }
  } else {
    const int32_t sent = platform::SendTo(socket_, record->Datagram(), datagramSize, address, port);
    if (sent < 0 || static_cast<size_t>(sent) != datagramSize) {
      ReleasePendingPacket(record);
      return kUdpSendFailed;
    }
    // A number still pending (only in a test that sets the counter) leaves the
    // datagram untracked.
    if (!pending_.Insert(header.sequence, record)) {
      sink_->OnError(kUdpTableFull, 0, std::string());
      ReleasePendingPacket(record);
      return kUdpTableFull;
    }
    if (pending_.Size() == 1) NoteRecordListed();
  }
  ++nextSequence_;
  if (nextSequence_ == kUnusedSequence) nextSequence_ = 0;
  return static_cast<int32_t>(datagramSize);
}

void UdpEngine::SendQueued(platform::OutgoingDatagram* datagrams, const uint32_t* sequences,
                           const bool* tracked, size_t count) {
  if (platform::SendBatch(socket_, datagrams, count) == count) return;
  platform::RecursiveMutexLock hold(&lock_);
  for (size_t i = 0; i < count; ++i) {
    if (datagrams[i].sent == static_cast<int32_t>(datagrams[i].headLength) || !tracked[i]) continue;
    if (PendingPacket* record = pending_.Remove(sequences[i])) ReleasePendingPacket(record);
  }
}

void UdpEngine::ReceiveMain(void* engine) { static_cast<UdpEngine*>(engine)->ReceiveLoop(); }
void UdpEngine::WorkerMain(void* engine) { static_cast<UdpEngine*>(engine)->WorkerLoop(); }

// Datagrams that say nothing about the socket (empty ones, ones longer than
// the buffer, a reset reported for an earlier send) are dropped and receiving
// goes on: otherwise one stray packet from anywhere would silence the engine
// for good. Only a failure of the socket itself ends the thread.
void UdpEngine::ReceiveLoop() {
  platform::ReceiveSlot slots[kReceiveBatch];
  for (int32_t i = 0; i < kReceiveBatch; ++i) {
    slots[i].buffer = receiveBuffers_.get() + static_cast<size_t>(i) * kReceiveBufferSize;
    slots[i].capacity = kReceiveBufferSize;
  }
  // The bytes after a delivered payload must be zero; only those the last
  // receive wrote need clearing again (all of a slot after a datagram that
  // did not fit).
  int32_t filled = 0;

  while (platform::WaitForEvent(stopEvent_, 0) == platform::WaitResult::kTimeout) {
    for (int32_t i = 0; i < filled; ++i) {
      const size_t written =
          slots[i].length >= 0 ? static_cast<size_t>(slots[i].length) : kReceiveBufferSize;
      std::memset(slots[i].buffer, 0, written);
    }
    filled = 0;

    // Datagrams already queued are taken at once; an empty socket is waited
    // on inside the receive, until a datagram comes or Close interrupts it.
    int32_t error = 0;
    const int32_t count = platform::ReceiveBatch(socket_, slots, kReceiveBatch, &error);
    if (count < 0) {
      if (error == platform::kSocketTimedOut || error == platform::kSocketConnectionReset ||
          error == platform::kSocketMessageTooLong) {
        continue;
      }
      sink_->OnError(kUdpReceiveFailed, error, std::string());
      return;
    }
    filled = count;
    HandleBatch(slots, count);
    if (!ParkWhileClocked()) return;
  }
}

bool UdpEngine::ParkWhileClocked() {
  platform::MutexLock guard(&clockMutex_);
  if (!clockWanted_ || clockClosing_) return !clockClosing_;
  clockWanted_ = false;
  clockState_ = ClockState::kParked;
  const auto lapse = std::chrono::milliseconds(kClockLapseMs);
  const auto drained = [this]() REQUIRES(clockMutex_) {
    return clockClosing_ || clockState_ != ClockState::kDraining;
  };
  const auto lapsed = [this, lapse]() REQUIRES(clockMutex_) {
    return clockClosing_ || std::chrono::steady_clock::now() >= lastTick_ + lapse;
  };
  // Ticks do not wake this thread: it looks once a lapse whether one came.
  while (!clockClosing_) {
    if (clockState_ == ClockState::kDraining) {
      drainWatched_ = true;
      clockChanged_.Wait(&clockMutex_, drained);
      continue;
    }
    if (lapsed()) break;
    clockChanged_.WaitUntil(&clockMutex_, lastTick_ + lapse, lapsed);
  }
  clockState_ = ClockState::kSocket;
  return !clockClosing_;
}

bool UdpEngine::ReceiveOnClock() {
  {
    platform::MutexLock guard(&clockMutex_);
    if (clockClosing_ || clockBuffers_ == nullptr) return false;
    lastTick_ = std::chrono::steady_clock::now();
    if (clockState_ == ClockState::kSocket) clockWanted_ = true;
    if (clockState_ != ClockState::kParked) return false;
    clockState_ = ClockState::kDraining;
  }
  platform::ReceiveSlot slots[kReceiveBatch];
  for (int32_t i = 0; i < kReceiveBatch; ++i) {
    slots[i].buffer = clockBuffers_.get() + static_cast<size_t>(i) * kReceiveBufferSize;
    slots[i].capacity = kReceiveBufferSize;
  }
  // The bytes after a payload are zero, as in the receive thread's buffers;
  // the buffers are cleared again after each batch. A full batch may have
  // left more behind: a few more batches are taken, then the rest waits for
  // the next tick (a flood must not hold the frame thread for long).
  constexpr int kMaxBatchesPerTick = 8;
  bool failed = false;
  for (int batch = 0; batch < kMaxBatchesPerTick; ++batch) {
    int32_t error = 0;
    const int32_t count = platform::ReceiveQueuedBatch(socket_, slots, kReceiveBatch, &error);
    if (count < 0) {
      // Nothing queued, or what a datagram did to the socket (a reset, one too
      // long) that the receive thread would skip too; anything else is the
      // receive thread's to report, back on the socket.
      failed = error != platform::kSocketTimedOut && error != platform::kSocketConnectionReset &&
               error != platform::kSocketMessageTooLong;
      break;
    }
    HandleBatch(slots, count, true);
    for (int32_t i = 0; i < count; ++i) {
      const size_t written =
          slots[i].length >= 0 ? static_cast<size_t>(slots[i].length) : kReceiveBufferSize;
      std::memset(slots[i].buffer, 0, written);
    }
    if (count < kReceiveBatch) break;
  }
  platform::MutexLock guard(&clockMutex_);
  clockState_ = ClockState::kParked;
  // A failing socket: the receive thread goes back at once and reports it.
  if (failed) lastTick_ = std::chrono::steady_clock::time_point{};
  if (drainWatched_ || failed) {
    drainWatched_ = false;
    clockChanged_.NotifyAll();
  }
  return true;
}

// A sink callback that throws costs only what it was handling: the rest of
// the receive is still delivered and the thread goes on with the next.
void UdpEngine::HandleBatch(const platform::ReceiveSlot* slots, int32_t count, bool onClock) {
  UdpPayload payloads[kReceiveBatch];
  char addresses[kReceiveBatch][16];
  int32_t pending = 0;
  const auto deliver = [&] {
    if (pending > 0) {
      CatchPass("UDP receive thread", [&] {
        if (onClock) {
          sink_->OnClockBatch(payloads, pending);
        } else {
          sink_->OnReceiveBatch(payloads, pending);
        }
      });
    }
    pending = 0;
  };
  for (int32_t i = 0; i < count && i < kReceiveBatch; ++i) {
    const platform::ReceiveSlot& slot = slots[i];
    // Too long for the buffer, empty or too short to frame: nothing to deliver.
    if (slot.length < static_cast<int32_t>(kFrameHeaderSize)) continue;
    const auto* bytes = static_cast<const uint8_t*>(slot.buffer);
    const FrameHeader header = DecodeFrameHeader(bytes);
    if (IsAcknowledgement(header)) {
      deliver();
      // An acknowledgement whose handling throws is dropped, payload and all.
      if (!CatchPass("UDP receive thread", [&] { Acknowledge(header.sequence); })) continue;
    }
    if (slot.length > static_cast<int32_t>(kFrameHeaderSize)) {
      platform::FormatDottedAddress(slot.address, addresses[pending]);
      payloads[pending] = UdpPayload{bytes + kFrameHeaderSize,
                                     slot.length - static_cast<int32_t>(kFrameHeaderSize),
                                     addresses[pending], slot.port};
      ++pending;
    }
  }
  deliver();
}

int32_t IUdpTransportSink::OnReceiveBatch(const UdpPayload* payloads, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const UdpPayload& payload = payloads[i];
    // One payload whose delivery throws is dropped; the others still go.
    CatchPass("UDP receive thread", [&] {
      OnReceive(payload.data, payload.length, payload.address, payload.port);
    });
  }
  return 0;
}

void UdpEngine::ReceiveForTest(const uint8_t* buffer, int32_t count, uint32_t address,
                               uint16_t port) {
  if (buffer == nullptr || count < 0 || sink_ == nullptr) return;
  platform::ReceiveSlot slot;
  slot.buffer = const_cast<uint8_t*>(buffer);
  slot.capacity = static_cast<size_t>(count);
  slot.length = count;
  slot.address = address;
  slot.port = port;
  HandleBatch(&slot, 1);
}

void UdpEngine::Acknowledge(uint32_t sequence) {
  platform::RecursiveMutexLock hold(&lock_);
  PendingPacket* record = pending_.Remove(sequence);
  if (record == nullptr) {
    sink_->OnError(kUdpUnknownAck, 0, std::string());
    return;
  }
  ReleasePendingPacket(record);
}

void UdpEngine::NoteRecordListed() {
  bool wake = false;
  {
    platform::MutexLock guard(&workerMutex_);
    wake = !recordListed_;
    recordListed_ = true;
  }
  if (wake) workerWake_.NotifyOne();
}

void UdpEngine::WorkerLoop() {
  // A sweep every kExpirySweepMs while records are pending, so each expires
  // within that of its lifetime; with none pending the worker sleeps until a
  // Send lists one (recordListed_, set after the table was found empty, is
  // not missed) or Close stops it. A sweep that throws leaves the records it
  // did not reach to the next one, and keeps sweeping.
  bool pending = false;
  {
    platform::RecursiveMutexLock hold(&lock_);
    pending = pending_.Size() > 0;
  }
  for (;;) {
    {
      platform::MutexLock guard(&workerMutex_);
      const auto stopping = [this]() REQUIRES(workerMutex_) { return workerStopping_; };
      if (!pending && !recordListed_) {
        workerWake_.Wait(&workerMutex_, [this]() REQUIRES(workerMutex_) {
          return workerStopping_ || recordListed_;
        });
      } else {
        workerWake_.WaitFor(&workerMutex_, std::chrono::milliseconds(kExpirySweepMs), stopping);
      }
      if (workerStopping_) return;
      recordListed_ = false;
    }
    pending = true;
    CatchPass("UDP expiry worker", [&] { pending = ExpireRecords(); });
  }
}

bool UdpEngine::ExpireRecords() {
  platform::RecursiveMutexLock hold(&lock_);
  const uint32_t now = Now();
  uint32_t sequence = 0;
  PendingPacket* record = nullptr;
  // Walks by number rather than by position: a Send made from OnTimeout may
  // list a new record while the walk is under way.
  for (uint32_t from = 0; pending_.FirstAtOrAbove(from, &sequence, &record); from = sequence + 1) {
    if (HasExpired(record->sendTick, now, kPendingLifetimeMs)) {
      sink_->OnTimeout(record);
      ReleasePendingPacket(pending_.Remove(sequence));
    }
    if (sequence == kUnusedSequence) break;
  }
  return pending_.Size() > 0;
}

void UdpEngine::SetNextSequenceForTest(uint32_t sequence) {
  platform::RecursiveMutexLock hold(&lock_);
  nextSequence_ = sequence;
}

void UdpEngine::SetTickSourceForTest(TickSource source) {
  tickSource_.store(source, std::memory_order_relaxed);
}

size_t UdpEngine::PendingCountForTest() {
  platform::RecursiveMutexLock hold(&lock_);
  return pending_.Size();
}

void UdpEngine::ReleasePendingForTest() {
  platform::RecursiveMutexLock hold(&lock_);
  pending_.ReleaseAll();
}

// The process-wide engine. `engineLock` serialises creating and destroying it.
namespace {
platform::Mutex engineLock;
UdpEngine* theEngine GUARDED_BY(engineLock) = nullptr;
}  // namespace

UdpEngine* CreateUdpEngine(uint16_t port, IUdpTransportSink* sink) {
  platform::MutexLock hold(&engineLock);
  if (theEngine != nullptr) return theEngine;
  UdpEngine* engine = new (std::nothrow) UdpEngine;
  if (engine == nullptr) return nullptr;
  if (!engine->Open(port, sink)) {
    delete engine;
    return nullptr;
  }
  theEngine = engine;
  return engine;
}

void DestroyUdpEngine() {
  UdpEngine* engine;
  {
    platform::MutexLock hold(&engineLock);
    engine = theEngine;
    theEngine = nullptr;
  }
  delete engine;
}

IUdpTransport* AsTransport(UdpEngine* engine) { return engine; }

}  // namespace veq
