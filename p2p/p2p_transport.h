// P2PTransport: the process's P2P sending path and receive queue. It owns the
// UDP engine on the local P2P port, sends P2PMessages through it, and queues
// every received datagram, in arrival order and at most kReceiveQueueLimit of
// them, for the dispatcher thread.
//
// The queue is kept in two lists: `arriving_`, which the receiving thread
// appends to, and `taken_`, the older part, which the taker has moved out in
// one piece and empties one datagram at a time. Moving a whole batch at once
// keeps the taker and the receive thread from meeting on the lock for every
// datagram. Together they are one first-in first-out queue: every datagram in
// `taken_` is older than those in `arriving_`, and PurgeQueue works on both.
// The engine hands over all the datagrams of one receive together
// (OnReceiveBatch): they are queued in one turn of the lock, with at most one
// wake-up of the taker. The datagrams come from a pool (`pool_`) and go back
// to it once handled, a batch at a time, so the two threads do not pass
// memory through the allocator for every datagram.
//
// Datagrams are handled one at a time, in arrival order, under
// `dispatchLock_`: by the dispatcher thread (HandleNext), or, for one that
// arrives after a pause while nothing is queued, directly by the receiving
// thread inside OnReceive or OnReceiveBatch (see kBackToBackGap), or by a
// frame clock's thread (ReceiveOnClock): what it drains from the socket is
// queued whole, and then the queued call data (DATA), oldest first, is
// handled at once on that thread, so that it is played at this frame; every
// other message is left to the dispatcher, in its order. Call data thus
// overtakes the other messages that still wait for the dispatcher, as the
// network may reorder them anyway. Queued first, the clock's datagrams stay
// within PurgeQueue's reach until they are handled.
//
// Threads: Send and SendBytes from any thread; OnReceive, OnReceiveBatch,
// OnError and OnTimeout on the engine's threads; HandleNext, Take,
// WaitAndTake and PurgeQueue on one taker thread (the dispatcher, or a test
// driving it), and PurgeQueue also from a handler that the receiving thread
// runs directly (the queue is empty then); QueuedCount, WaitForArrival,
// SetDirectHandler and Wake from any. `lock_` guards `arriving_`,
// `takerWaiting_`, `wakeRequested_`, `directHandler_` and `lastArrival_`;
// `taken_` is touched only by the taker (HandleNext and the clock's
// handling take it with `dispatchLock_` held); `takenCount_` is written by the
// taker and read by the receiving thread for the bound; `handled_` (the
// datagrams HandleNext is done with, not yet back in the pool) is guarded by
// `dispatchLock_`. `arrived_` signals a queued datagram (or a wake request)
// to a taker that waits for one, and only then: a busy taker is not woken.
// `sender_` and `engine_` are set before the transport is shared and never
// change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "p2p/datagram_pool.h"
#include "p2p/received_datagram.h"
#include "p2p/tlv_message.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "transport/udp_engine.h"

namespace veq {

constexpr int32_t kReceiveQueueLimit = 1024;  // datagrams

// What handles received datagrams one at a time: the dispatcher.
class IDatagramHandler {
 public:
  virtual void Handle(const ReceivedDatagram& datagram) = 0;

 protected:
  ~IDatagramHandler() = default;
};

// Arrivals closer together than this count as back to back: they are queued
// for the dispatcher thread, which then works beside the receive thread. A
// datagram after a longer pause is handled on the receiving thread at once
// when nothing is queued and nothing is being handled, which spares the
// hand-off: a wake-up of the dispatcher thread for every datagram of a call.
constexpr std::chrono::microseconds kBackToBackGap{100};

// Bytes of a send serialised on the stack; a larger one is allocated.
constexpr size_t kSmallSendBytes = 2048;

class P2PTransport : public IUdpTransportSink {
 public:
  // A transport that sends through `sender` (null: sends nothing) and owns no
  // engine; its queue is filled by calling OnReceive.
  explicit P2PTransport(IUdpTransport* sender);
  // Destroys the engine if it owns one, then releases the queued datagrams.
  virtual ~P2PTransport();
  P2PTransport(const P2PTransport&) = delete;
  P2PTransport& operator=(const P2PTransport&) = delete;

  // The process-wide transport, created on first use with its engine on
  // `port` when it is positive, else on the local P2P port. Never destroyed.
  static P2PTransport& Instance(int32_t port);

  bool HasEngine() const { return sender_ != nullptr; }

  // Serialises the message and sends it to host:port: the engine's result,
  // or -1 without an engine or when the message is longer than
  // kSendBufferSize.
  int32_t SendMessage(const P2PMessage& message, const char* host, int32_t port);
  // SendMessage for the protocol's own sends, which ignore the result: true
  // when the datagram was handed to the network.
  bool Send(const P2PMessage& message, const char* host, int32_t port) {
    return SendMessage(message, host, port) > 0;
  }
  // Sends bytes as they are; the engine's result, or -1 without an engine.
  int32_t SendBytes(const uint8_t* data, int32_t length, const char* host, int32_t port);

  // Handles the oldest queued datagram with `handler` under the dispatch
  // lock; false when none is queued. The dispatcher thread's step.
  bool HandleNext(IDatagramHandler& handler);
  // Waits up to `timeoutMs` (platform::kWaitForever: with no bound) until a
  // datagram is queued; Wake ends the wait.
  void WaitForArrival(uint32_t timeoutMs);
  // Lets OnReceive hand a datagram that arrives after a pause straight to
  // `handler`, on the receiving thread, when none is queued or being handled.
  // Null turns that off, and returns once a datagram so handled is done.
  void SetDirectHandler(IDatagramHandler* handler);

  // The oldest queued datagram, or null.
  std::unique_ptr<ReceivedDatagram> Take();
  // Like Take, but waits up to `timeoutMs` for a datagram to arrive; an
  // earlier Wake ends the wait with null.
  std::unique_ptr<ReceivedDatagram> WaitAndTake(uint32_t timeoutMs);
  void Wake();

  // One tick of a frame clock, on the thread that plays the call's audio
  // (UdpEngine::ReceiveOnClock): what arrived since the last tick is taken
  // from the socket and its call data handled with the direct handler on this
  // thread. The caller holds whatever a handler may want that the dispatcher
  // would take first, or none (the dispatch lock is only tried). False when
  // nothing was taken (no engine, or the receive thread still has the socket).
  bool ReceiveOnClock();

  // Removes every queued datagram from address:port whose type is `type`, or
  // of any type when `type` is -1. The others keep their order; datagrams
  // that came through a TURN allocation are never removed.
  void PurgeQueue(const char* address, int32_t port, int32_t type);
  int32_t QueuedCount();

  // IUdpTransportSink.
  int32_t OnError(int32_t code, int32_t detail, std::string text) override;  // -1
  // Queues a copy: 1, or -1 when the queue is full (the datagram is dropped).
  int32_t OnReceive(const uint8_t* data, int32_t length, const char* address,
                    uint16_t port) override;
  int32_t OnTimeout(const PendingPacket* record) override;  // -1
  // Queues a payload that the TURN allocation `relay` received from the peer
  // at address:port, as OnReceive would, marked with the relay id: 1, or -1
  // when it was dropped. Called on the allocation's thread.
  int32_t OnRelayed(const uint8_t* data, int32_t length, const char* address, uint16_t port,
                    uint32_t relay);
  // Queues copies of all, as that many OnReceive would; the number queued or
  // handled (the others were dropped: queue full, or out of memory).
  int32_t OnReceiveBatch(const UdpPayload* payloads, int32_t count) override;
  // Queues copies of all, then handles the queued call data on this thread
  // (see ReceiveOnClock); the number queued or handled.
  int32_t OnClockBatch(const UdpPayload* payloads, int32_t count) override;

 private:
  // Queues `batch` (copies, in arrival order), or hands its first datagram
  // to the direct handler after a pause; the number queued or handled.
  int32_t Deliver(DatagramList& batch);
  // Copies of `payloads` from the pool, in order, into `batch`.
  void CopyIn(const UdpPayload* payloads, int32_t count, DatagramList& batch);
  // The oldest queued call data, taken out of the queue, or null. Caller
  // holds `dispatchLock_`.
  ReceivedDatagram* TakeCallData() REQUIRES(dispatchLock_);
  // The oldest datagram: from `taken_`, after moving `arriving_` there when
  // it is empty. Caller holds `lock_`.
  ReceivedDatagram* TakeLocked() REQUIRES(lock_);
  // Queues the datagrams of `batch` within the bound, the ones beyond it
  // moved to `dropped`; the number queued. Caller holds `lock_`; wakes a
  // waiting taker.
  int32_t AppendLocked(DatagramList& batch, DatagramList& dropped, bool wake = true)
      REQUIRES(lock_);
  // The oldest datagram of `taken_`, or null; taker only, no lock.
  ReceivedDatagram* TakeFromTaken();
  // Removes the matching datagrams of `list` into `removed`.
  static void PurgeList(DatagramList& list, const char* address, int32_t port, int32_t type,
                        DatagramList& removed);

  // Held by whoever handles a datagram: HandleNext, or the receiving thread
  // handling one directly. Taken before `lock_`, never while waiting.
  platform::Mutex dispatchLock_;
  platform::Mutex lock_;
  platform::CondVar arrived_;
  IDatagramHandler* directHandler_ GUARDED_BY(lock_) = nullptr;
  std::chrono::steady_clock::time_point lastArrival_ GUARDED_BY(lock_){};
  DatagramList lists_[2];  // owned
  DatagramList* arriving_ GUARDED_BY(lock_) PT_GUARDED_BY(lock_) = &lists_[0];
  DatagramList* taken_ = &lists_[1];       // taker only; swapped with arriving_ under lock_
  std::atomic<int32_t> takenCount_{0};     // taken_->count(), for the bound
  bool wakeRequested_ GUARDED_BY(lock_) = false;
  bool takerWaiting_ GUARDED_BY(lock_) = false;
  DatagramPool pool_;
  DatagramList handled_ GUARDED_BY(dispatchLock_);
  UdpEngine* engine_ = nullptr;
  IUdpTransport* sender_ = nullptr;
};

}  // namespace veq
