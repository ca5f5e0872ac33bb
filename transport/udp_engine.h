// UdpEngine: the process's one UDP socket for P2P traffic. It puts the 8-byte
// frame header (frame_header.h) in front of every payload it sends, keeps each
// sent datagram until an acknowledgement for it arrives or kPendingLifetimeMs
// pass, and runs two threads: the receive thread strips the header from
// incoming datagrams and hands the payload to the sink, the worker expires
// unacknowledged datagrams. It never resends and never acknowledges.
//
// Receiving: the socket gets a large kernel receive buffer
// (kSocketReceiveBuffer); the receive thread blocks in the receive itself,
// with no time-out, which takes up to kReceiveBatch queued datagrams at once,
// so a busy socket costs one system call per batch and an idle one never
// wakes the thread: Close sets the stop event and then interrupts the
// receive (platform::InterruptReceive). The payloads of
// one receive go to the sink together (OnReceiveBatch), in arrival order. A
// datagram of at least 8 bytes whose header is kind 0x0101 with
// length 0 acknowledges the sequence number in it; whatever follows the first
// 8 bytes is delivered, the rest of the header is not looked at. Datagrams
// that carry nothing to deliver (empty, shorter than a header, longer than
// the receive buffer) and reset reports for earlier sends are dropped and
// receiving goes on; only a failure of the socket itself ends the receive
// thread, with OnError -2. Sending and expiring go on after that.
//
// Receiving on a frame clock: a thread that handles one audio frame per
// period (the capture and output of a call) may call ReceiveOnClock once a
// frame, so that what arrived since its last frame is taken in one
// non-blocking receive and handled on that thread, just before it plays the
// next frame, instead of waking the receive thread for every datagram. The
// first tick asks the receive thread to park: it does so after its next
// receive, and from then on each tick drains the socket (OnClockBatch). The
// parked thread goes back to the socket once no tick has come for
// kClockLapseMs (the call ended, or the clock stalled), looking only that
// often, so a clock that stops costs at most that much delay to what arrives
// next, and nothing waits in the socket for a clock that is gone.
//
// Expiring: while records are pending the worker sweeps the table every
// kExpirySweepMs; with none it waits with no time-out, until a Send lists a
// record in the empty table or Close stops it. An idle engine costs no wake.
//
// Threads: Send from any thread; the receive thread and the worker run inside;
// CreateUdpEngine / DestroyUdpEngine from the owner's thread, never from a
// callback, and no Send may still be running or start once destruction has
// begun. `lock_` (recursive) guards `pending_` and `nextSequence_`; Send
// holds it from taking a sequence number through the sendto until the record
// is listed (a batched send lists it before it goes out), so an
// acknowledgement cannot overtake the listing. Once the table is full a send
// builds no record: the datagram goes out untracked. Callbacks made
// with `lock_` held: OnError -5 (receive thread), OnError -6 (the sender's
// thread), OnTimeout (worker); a sink may call Send from them. OnReceive,
// OnReceiveBatch and OnError -2 are made without it. The stop event is the
// signal from the closer to the receive thread (with the interrupted
// receive); `workerMutex_` guards what wakes the worker (`workerStopping_`,
// `recordListed_`), taken inside `lock_` by Send and never the other way
// round. A thread that opens a
// UdpSendBatch (udp_send_batch.h) has its sends queued and sent together
// when it ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "transport/frame_header.h"
#include "transport/pending_packet_table.h"

namespace veq {

constexpr uint32_t kPendingLifetimeMs = 5000;   // unacknowledged datagrams expire after this
constexpr uint32_t kExpirySweepMs = 125;        // the worker's period
constexpr size_t kReceiveBufferSize = 24832;    // bytes, the largest datagram received
constexpr int32_t kReceiveBatch = 32;           // datagrams taken per receive, at most
// A parked receive thread goes back to the socket after this long without a
// clock tick: several frame periods, so a tick that comes late is no lapse.
constexpr uint32_t kClockLapseMs = 40;
// Bytes of kernel receive buffer asked for: room for a few thousand datagrams
// of call traffic, so a burst waits in the kernel while the receive thread is
// busy instead of being dropped (the default holds only a couple of hundred).
constexpr int32_t kSocketReceiveBuffer = 4 * 1024 * 1024;

// Failure codes of Send and OnError.
constexpr int32_t kUdpBadHost = -1;        // Send: no address for the host (or bad arguments)
constexpr int32_t kUdpReceiveFailed = -2;  // OnError: the socket failed; the receive thread ended
constexpr int32_t kUdpNoMemory = -3;       // Send: no memory for the record
constexpr int32_t kUdpSendFailed = -4;     // Send: sendto failed or was short
constexpr int32_t kUdpUnknownAck = -5;     // OnError: acknowledgement of a number not pending
constexpr int32_t kUdpTableFull = -6;      // Send and OnError: sent, but not tracked

// One received payload, as OnReceive gets it.
struct UdpPayload {
  const uint8_t* data;
  int32_t length;
  const char* address;  // dotted IPv4
  uint16_t port;        // host order
};

// Callbacks from the engine, in this order (each result is ignored).
class IUdpTransportSink {
 public:
  // code is -2, -5 or -6; detail is the socket error for -2 and 0 otherwise;
  // text is empty.
  virtual int32_t OnError(int32_t code, int32_t detail, std::string text) = 0;         // 1
  // The payload of one datagram and its sender (dotted IPv4, port in host
  // order). `data` and `address` are valid only during the call; the bytes
  // after data[length] up to the end of the receive buffer are zero.
  virtual int32_t OnReceive(const uint8_t* data, int32_t length, const char* address,
                            uint16_t port) = 0;                                         // 2
  // A tracked datagram was not acknowledged in time; released after the call.
  virtual int32_t OnTimeout(const PendingPacket* record) = 0;                           // 3
  // The payloads of `count` (1 or more) datagrams taken from the socket by one
  // receive, in arrival order, each valid as OnReceive's are. The engine
  // delivers through this call only; unless a sink handles a batch as a
  // whole, it gets one OnReceive per payload (one that throws costs that
  // payload only). A sink's own version that throws loses what it had not
  // yet taken in.
  virtual int32_t OnReceiveBatch(const UdpPayload* payloads, int32_t count);            // 4
  // A batch taken by ReceiveOnClock, on the thread that ticks the clock; as
  // OnReceiveBatch otherwise (a sink that does not tell them apart gets that).
  virtual int32_t OnClockBatch(const UdpPayload* payloads, int32_t count) {               // 5
    return OnReceiveBatch(payloads, count);
  }

 protected:
  ~IUdpTransportSink() = default;
};

class IUdpTransport {
 public:
  // Sends `length` bytes behind a frame header to host:port (host: dotted IPv4
  // or a name, looked up on the caller's thread). Returns the bytes handed to
  // the network (length + 8) or a negative code: -1 bad host, -3 no memory,
  // -4 sendto failed, -6 pending table full (the datagram went out untracked).
  virtual int32_t Send(const uint8_t* data, int32_t length, const char* host,
                       uint16_t port) = 0;

 protected:
  ~IUdpTransport() = default;
};

class UdpEngine final : public IUdpTransport {
 public:
  using TickSource = uint32_t (*)();

  UdpEngine() = default;
  UdpEngine(const UdpEngine&) = delete;
  UdpEngine& operator=(const UdpEngine&) = delete;
  ~UdpEngine();  // closes first

  // Starts the socket library, binds the socket on all interfaces at `port`
  // (blocking, with a large receive buffer) and starts
  // both threads. False on any failure;
  // Close then undoes what was done. An engine is opened once: a closed
  // engine is not reopened.
  bool Open(uint16_t port, IUdpTransportSink* sink);
  // Stops and waits for the threads (pumping the caller's message queue, so
  // a quit request is never swallowed), closes the socket, undoes the socket
  // library's start-up, releases pending records without OnTimeout and resets
  // the sequence to 0. Only the threads that were started are waited for.
  void Close();

  int32_t Send(const uint8_t* data, int32_t length, const char* host, uint16_t port) override;

  // One tick of a frame clock, from any thread: once the receive thread has
  // parked, takes what the socket holds and delivers it through
  // OnClockBatch on the calling thread. False when nothing was taken because
  // the receive thread still reads the socket (it parks after its next
  // receive), another tick is draining, or the engine is closing.
  bool ReceiveOnClock();

  // Seams for tests and benchmarks.
  void SetNextSequenceForTest(uint32_t sequence);
  void SetTickSourceForTest(TickSource source);  // before the first Send
  size_t PendingCountForTest();
  void ReleasePendingForTest();
  // The receive thread's handling of one datagram of `count` bytes from
  // address:port (address and port in host order), without a socket: the
  // acknowledgement, then the delivery, as a receive of one datagram. For an
  // opened engine; the bytes after buffer[count] must be zero, as in the
  // receive thread's own buffers.
  void ReceiveForTest(const uint8_t* buffer, int32_t count, uint32_t address, uint16_t port);

 private:
  friend class UdpSendBatch;
  // Sends a batch's datagrams; a tracked one that did not go out whole is
  // dropped from the pending table.
  void SendQueued(platform::OutgoingDatagram* datagrams, const uint32_t* sequences,
                  const bool* tracked, size_t count);

  static void ReceiveMain(void* engine);
  static void WorkerMain(void* engine);
  void ReceiveLoop();
  // The datagrams of one receive, in order (a slot's length -1: one that did
  // not fit, dropped): acknowledgements are applied, payloads delivered in
  // one OnReceiveBatch, split where an acknowledgement comes between them so
  // that each is applied after the payloads that arrived before it.
  void HandleBatch(const platform::ReceiveSlot* slots, int32_t count, bool onClock = false);
  // After a receive: parks while a frame clock ticks, if one asked; false
  // when the engine is closing.
  bool ParkWhileClocked();
  void WorkerLoop();
  void Acknowledge(uint32_t sequence);
  // Expires what is due; true while records are still pending.
  bool ExpireRecords();
  // Wakes a worker that waits for a first record (Send, with `lock_` held).
  void NoteRecordListed() REQUIRES(lock_);
  uint32_t Now() const { return tickSource_.load(std::memory_order_relaxed)(); }

  PendingPacketTable pending_ GUARDED_BY(lock_);
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  platform::ThreadHandle receiveThread_ = nullptr;
  platform::ThreadHandle workerThread_ = nullptr;
  IUdpTransportSink* sink_ = nullptr;                     // not owned; outlives the engine
  uint32_t nextSequence_ GUARDED_BY(lock_) = 0;
  platform::RecursiveLock lock_;
  platform::EventHandle stopEvent_ = nullptr;             // manual reset, set once when closing
  enum class ClockState { kSocket, kParked, kDraining };
  platform::Mutex clockMutex_;
  platform::CondVar clockChanged_;
  ClockState clockState_ GUARDED_BY(clockMutex_) = ClockState::kSocket;
  bool clockWanted_ GUARDED_BY(clockMutex_) = false;   // a tick came while the socket was read
  bool clockClosing_ GUARDED_BY(clockMutex_) = false;
  bool drainWatched_ GUARDED_BY(clockMutex_) = false;  // someone waits for a drain to end
  std::chrono::steady_clock::time_point lastTick_ GUARDED_BY(clockMutex_){};
  // Buffers as `receiveBuffers_`, used by the draining tick only.
  std::unique_ptr<uint8_t[]> clockBuffers_;
  platform::Mutex workerMutex_;
  platform::CondVar workerWake_;
  bool workerStopping_ GUARDED_BY(workerMutex_) = false;
  bool recordListed_ GUARDED_BY(workerMutex_) = false;   // since the worker last looked
  bool socketsStarted_ = false;
  // kReceiveBatch buffers of kReceiveBufferSize, zeroed; made by Open, then
  // used by the receive thread only.
  std::unique_ptr<uint8_t[]> receiveBuffers_;
  std::atomic<TickSource> tickSource_{&platform::TickCount};
};

// The process-wide engine bound to `port`, or null when it cannot be opened.
// While an engine exists, a further call returns it unchanged.
UdpEngine* CreateUdpEngine(uint16_t port, IUdpTransportSink* sink);
// Closes and destroys the process-wide engine, if any.
void DestroyUdpEngine();
IUdpTransport* AsTransport(UdpEngine* engine);

}  // namespace veq
