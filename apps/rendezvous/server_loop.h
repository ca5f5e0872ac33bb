// ServerLoop: one rendezvous server on one UDP socket. It waits (poll) for
// datagrams and for the store's connections, hands the datagrams to the
// server a batch at a time, sends the answers together, and lets the server
// sweep its expired entries once a second.
//
// One loop serves a port alone, on the program's main thread; with
// --threads N, N loops serve one port together, each on a thread of its own
// with a socket of its own in one group (OpenUdpSockets) and a server and
// store of its own: like N instances behind one address, in one process.
//
// Threads: Run, and the server and socket it owns, on the loop's thread
// (server() is for that thread, or while no Run is going); Snapshot from any
// thread, under the loop's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/rendezvous/rendezvous_server.h"
#include "apps/rendezvous/server_counters.h"
#include "apps/rendezvous/udp_batch.h"
#include "platform/mutex.h"

namespace veq {

// Milliseconds of a monotonic clock.
uint64_t MonotonicMs();

class ServerLoop {
 public:
  static constexpr int kPollIntervalMs = 1000;        // also the expiry sweep's period
  static constexpr size_t kMaxDatagramsPerTurn = 256;  // then the store and the sweep get a turn
  static constexpr int kStoreTurnMs = 50;  // poll's time-out while the store has requests out

  // `fd`: the bound UDP socket, which the loop does not own. `log` takes
  // the loop's own lines (as the server's), `flushLog` writes out the lines
  // buffered so far; either may be empty.
  ServerLoop(int fd, std::unique_ptr<RendezvousServer> server,
             std::function<void(const std::string&)> log, std::function<void()> flushLog);
  ServerLoop(const ServerLoop&) = delete;
  ServerLoop& operator=(const ServerLoop&) = delete;

  // Turns until `stop` is set, seen at the latest when poll returns: a
  // signal interrupts it, or `wakeFd` (-1: none) becomes readable.
  // `afterTurn` (may be empty) is called on this thread after every turn
  // with the time.
  void Run(const std::atomic<bool>& stop, int wakeFd,
           const std::function<void(uint64_t nowMs)>& afterTurn);

  RendezvousServer& server() { return *server_; }

  // The counters as the last turn left them, the gauges as of the last
  // sweep (they cost more to gather: a store's look at its connections).
  void Snapshot(ServerCounters* counters, TableGauges* gauges) const EXCLUDES(mutex_);

 private:
  void Receive();
  void Publish(bool gauges) EXCLUDES(mutex_);

  const int fd_;
  const std::unique_ptr<RendezvousServer> server_;
  const std::function<void(const std::string&)> log_;
  const std::function<void()> flushLog_;
  UdpBatch udp_;
  std::vector<OutgoingDatagram> answers_;
  mutable platform::Mutex mutex_;
  ServerCounters publishedCounters_ GUARDED_BY(mutex_);
  TableGauges publishedGauges_ GUARDED_BY(mutex_);
};

}  // namespace veq
