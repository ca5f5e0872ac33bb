/*
 * Runs one RendezvousServer on one UDP socket as a poll-driven loop on a single thread. A turn
 * waits, drains the socket in batches into the server, lets a store that answers later send and
 * collect, sweeps when due, and publishes copies of the counters. Answers gather in one reused
 * vector, cleared before each of its two uses in a turn and sent before the next. Snapshot reads
 * only the published copies under the mutex, so it does not touch the server.
 */
#include "apps/rendezvous/server_loop.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

namespace veq {

uint64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

ServerLoop::ServerLoop(int fd, std::unique_ptr<RendezvousServer> server,
                       std::function<void(const std::string&)> log, std::function<void()> flushLog)
    : fd_(fd),
      server_(std::move(server)),
      log_(std::move(log)),
      flushLog_(std::move(flushLog)),
      udp_(fd) {
  // Gives Snapshot real gauges even before the first turn.
  Publish(true);
}

// Handles the datagrams waiting on the socket, at most kMaxDatagramsPerTurn,
// and sends their answers.
void ServerLoop::Receive() {
  answers_.clear();
  // The cap is tested between batches: full batches of 64 add up to 64, 128, 192 and 256, then the
  // loop ends even if more wait. What is left makes the next poll return at once.
  for (size_t taken = 0; taken < kMaxDatagramsPerTurn;) {
    const size_t count = udp_.Receive();
    if (count == 0) break;
    taken += count;
    const uint64_t nowMs = MonotonicMs();
    for (size_t i = 0; i < count; ++i) {
      const sockaddr_in& from = udp_.from(i);
      if (from.sin_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      server_->HandleDatagram(udp_.data(i), udp_.length(i), Endpoint{text, ntohs(from.sin_port)},
                              nowMs, &answers_);
    }
    if (count < UdpBatch::kMaxBatch) break;  // the socket is empty
  }
  udp_.Send(answers_);
}

void ServerLoop::Run(const std::atomic<bool>& stop, int wakeFd,
                     const std::function<void(uint64_t nowMs)>& afterTurn) {
  RendezvousServer& server = *server_;
  uint64_t nextSweep = MonotonicMs() + kPollIntervalMs;
  std::vector<pollfd> watched;
  std::vector<StoreSocket> storeSockets;
  while (!stop.load(std::memory_order_relaxed)) {
    // The UDP socket first, then the store's connections (Redis), if any,
    // then the wake-up.
    watched.assign(1, pollfd{fd_, POLLIN, 0});
    storeSockets.clear();
    server.store().Sockets(&storeSockets);
    for (const StoreSocket& socket : storeSockets) {
      watched.push_back(
          pollfd{socket.fd, static_cast<short>(POLLIN | (socket.wantsWrite ? POLLOUT : 0)), 0});
    }
    if (wakeFd >= 0) watched.push_back(pollfd{wakeFd, POLLIN, 0});
    // Requests in flight are timed out by the store: it needs its turns.
    const int timeoutMs = server.store().inFlight() > 0 ? kStoreTurnMs : kPollIntervalMs;
    const int ready = poll(watched.data(), watched.size(), timeoutMs);
    // An interrupted poll is no error: the turn goes on without a receive, and the loop then tests
    // stop again.
    if (ready < 0 && errno != EINTR) {
      if (log_) log_(std::string("event=error what=poll reason=") + std::strerror(errno));
      break;
    }
    if (ready > 0 && (watched[0].revents & POLLIN) != 0) Receive();
    if (server.store().answersLater()) {
      // Sends the requests just received and takes the answers that came.
      answers_.clear();
      server.ProcessStore(MonotonicMs(), &answers_);
      udp_.Send(answers_);
    }
    const uint64_t now = MonotonicMs();
    const bool sweep = now >= nextSweep;
    if (sweep) {
      server.Expire(now);
      // Counted from now rather than from the missed time, so a late sweep is not followed by a
      // run of catch-up sweeps.
      nextSweep = now + kPollIntervalMs;
    }
    Publish(sweep);
    if (afterTurn) afterTurn(now);
    if (flushLog_) flushLog_();  // before poll may sleep
  }
  Publish(true);
}

void ServerLoop::Publish(bool gauges) {
  TableGauges taken;
  // Gathered before the lock is taken, so a caller of Snapshot waits only for the copies below.
  if (gauges) taken = server_->gauges();
  platform::MutexLock hold(&mutex_);
  publishedCounters_ = server_->counters();
  if (gauges) publishedGauges_ = taken;
}

void ServerLoop::Snapshot(ServerCounters* counters, TableGauges* gauges) const {
  platform::MutexLock hold(&mutex_);
  *counters = publishedCounters_;
  *gauges = publishedGauges_;
}

}  // namespace veq
