// Load generator for veq-rendezvous: call set-ups (an inviter registers, an
// invitee registers with its storage id, both wait for their pairing
// message) from many source addresses, and optionally a flood of
// registrations from a source of its own beside them.
//
//   veq-rendezvous-load [--server ADDRESS] [--port PORT]
//       [--mode closed|open|flood] [--concurrency N] [--rate N] [--seconds S]
//       [--sources N] [--bind-from ADDRESS]
//       [--flood-rate N] [--flood-from ADDRESS] [--flood-sources N]
//
//   closed  N set-ups in flight at any time; each one done starts the next
//   open    --rate set-ups started a second, whatever the server does
//   flood   no set-ups: only the flood
// Sources: set-up i sends from sockets bound to --bind-from plus a number
// below --sources (127.1.0.1 onward: every 127/8 address is local), the
// inviter and invitee on different ones. A set-up repeats a registration
// not answered within 500 ms, as clients do, and fails after 5 s. The flood
// sends --flood-rate minimal registrations a second, each with identifiers
// of its own, from --flood-sources sockets (one by default) bound to
// --flood-from and the addresses after it, in turn, and counts what comes
// back.
//
// Sends only to --server, which must be an address of this machine or of a
// namespace the caller made; runs --seconds and stops by itself, or earlier
// on SIGINT or SIGTERM. Prints a summary and a last line `result {json}`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "apps/bench/registration_frames.h"
#include "p2p/tlv_message.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kRepeatNs = 500 * 1000 * 1000;
constexpr int64_t kGiveUpNs = 5ll * 1000 * 1000 * 1000;
constexpr int64_t kDrainNs = 2ll * 1000 * 1000 * 1000;  // after the run, for answers in flight
constexpr size_t kMaxDatagram = 2048;

volatile sig_atomic_t stopRequested = 0;
void OnStop(int) { stopRequested = 1; }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

struct Options {
  std::string server = "127.0.0.1";
  uint16_t port = 6060;
  std::string mode = "closed";
  int concurrency = 64;
  double rate = 1000;
  double seconds = 10;
  int sources = 64;
  std::string bindFrom = "127.1.0.1";
  double floodRate = 0;
  std::string floodFrom = "127.2.0.1";
  int floodSources = 1;
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--server") o->server = value;
    else if (flag == "--port") o->port = static_cast<uint16_t>(std::atoi(value));
    else if (flag == "--mode") o->mode = value;
    else if (flag == "--concurrency") o->concurrency = std::atoi(value);
    else if (flag == "--rate") o->rate = std::atof(value);
    else if (flag == "--seconds") o->seconds = std::atof(value);
    else if (flag == "--sources") o->sources = std::atoi(value);
    else if (flag == "--bind-from") o->bindFrom = value;
    else if (flag == "--flood-rate") o->floodRate = std::atof(value);
    else if (flag == "--flood-from") o->floodFrom = value;
    else if (flag == "--flood-sources") o->floodSources = std::atoi(value);
    else return false;
  }
  return (argc % 2) == 1 && (o->mode == "closed" || o->mode == "open" || o->mode == "flood") &&
         o->concurrency > 0 && o->sources >= 2 && o->seconds > 0 && o->seconds <= 3600 &&
         o->rate > 0 && o->floodSources >= 1 && o->floodSources <= 4096;
}

int OpenSocket(uint32_t address) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in bound;
  std::memset(&bound, 0, sizeof bound);
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(address);
  const int buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint32_t AddressOf(const std::string& text) {
  in_addr parsed;
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return 0;
  return ntohl(parsed.s_addr);
}

struct SetUp {
  uint64_t number = 0;
  int inviterSocket = 0;
  int inviteeSocket = 0;
  int64_t startNs = 0;
  int64_t lastSendNs = 0;
  std::string storageId;  // once the inviter's reply came
  bool inviterPaired = false;
  bool inviteePaired = false;
};

class Load {
 public:
  // Set-up numbers start at a point of their own for each run, so that the
  // identifiers of one run are never repeats of an earlier one's.
  explicit Load(const Options& options)
      : options_(options),
        next_((static_cast<uint64_t>(getpid()) << 40) ^ (static_cast<uint64_t>(NowNs()) << 8)),
        floodNext_(next_ + (1ull << 39)) {
    std::memset(&server_, 0, sizeof server_);
    server_.sin_family = AF_INET;
    server_.sin_port = htons(options.port);
    server_.sin_addr.s_addr = htonl(AddressOf(options.server));
  }

  bool Open() {
    if (options_.mode != "flood") {
      const uint32_t first = AddressOf(options_.bindFrom);
      for (int i = 0; i < options_.sources; ++i) {
        const int fd = OpenSocket(first + static_cast<uint32_t>(i));
        if (fd < 0) return false;
        sockets_.push_back(fd);
      }
    }
    if (options_.floodRate > 0) {
      const uint32_t first = AddressOf(options_.floodFrom);
      for (int i = 0; i < options_.floodSources; ++i) {
        const int fd = OpenSocket(first + static_cast<uint32_t>(i));
        if (fd < 0) return false;
        floodSockets_.push_back(fd);
      }
    }
    return true;
  }

  void Run() {
    const int64_t start = NowNs();
    const int64_t end = start + static_cast<int64_t>(options_.seconds * 1e9);
    int64_t nextOpenNs = start;
    int64_t nextFloodNs = start;
    std::vector<pollfd> watched;
    for (int fd : sockets_) watched.push_back(pollfd{fd, POLLIN, 0});
    for (int fd : floodSockets_) watched.push_back(pollfd{fd, POLLIN, 0});
    int64_t nextSweepNs = start;
    for (;;) {
      const int64_t now = NowNs();
      if (stopRequested) break;
      const bool running = now < end;
      if (!running && (pending_.empty() || now >= end + kDrainNs)) break;
      if (running) {
        if (options_.mode == "closed") {
          while (static_cast<int>(pending_.size()) < options_.concurrency) Start(now);
        } else if (options_.mode == "open") {
          for (; nextOpenNs <= now; nextOpenNs += static_cast<int64_t>(1e9 / options_.rate)) {
            Start(now);
          }
        }
        if (!floodSockets_.empty()) {
          for (int burst = 0; nextFloodNs <= now && burst < 1000; ++burst) {
            Flood();
            nextFloodNs += static_cast<int64_t>(1e9 / options_.floodRate);
          }
        }
      }
      if (now >= nextSweepNs) {
        Sweep(now);
        nextSweepNs = now + 20 * 1000 * 1000;
      }
      if (poll(watched.data(), watched.size(), 1) > 0) {
        for (size_t i = 0; i < watched.size(); ++i) {
          if ((watched[i].revents & POLLIN) != 0) Receive(static_cast<int>(i), watched[i].fd);
        }
      }
    }
    failed_ += pending_.size();
    elapsedS_ = static_cast<double>(std::min(NowNs(), end) - start) / 1e9;
  }

  void Report() const {
    std::vector<int64_t> sorted = latenciesNs_;
    std::sort(sorted.begin(), sorted.end());
    auto percentile = [&](double p) {
      if (sorted.empty()) return 0.0;
      const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
      return static_cast<double>(sorted[index]) / 1e6;
    };
    const double pairingsPerSecond = static_cast<double>(sorted.size()) / elapsedS_;
    std::printf("%s: %zu set-ups done in %.1f s (%.0f pairings/s), %llu failed, %llu repeats; "
                "registration to pairing p50 %.2f ms, p99 %.2f ms\n",
                options_.mode.c_str(), sorted.size(), elapsedS_, pairingsPerSecond,
                static_cast<unsigned long long>(failed_),
                static_cast<unsigned long long>(repeats_), percentile(0.5), percentile(0.99));
    if (!floodSockets_.empty()) {
      std::printf("flood: %llu datagrams (%llu bytes) sent, %llu datagrams (%llu bytes) came "
                  "back\n",
                  static_cast<unsigned long long>(floodSent_),
                  static_cast<unsigned long long>(floodSentBytes_),
                  static_cast<unsigned long long>(floodReceived_),
                  static_cast<unsigned long long>(floodReceivedBytes_));
    }
    std::printf("result {\"mode\": \"%s\", \"done\": %zu, \"failed\": %llu, \"repeats\": %llu, "
                "\"answers\": %llu, "
                "\"seconds\": %.3f, \"pairings_per_second\": %.1f, \"p50_ms\": %.3f, "
                "\"p99_ms\": %.3f, \"flood_sent\": %llu, \"flood_sent_bytes\": %llu, "
                "\"flood_received\": %llu, \"flood_received_bytes\": %llu}\n",
                options_.mode.c_str(), sorted.size(), static_cast<unsigned long long>(failed_),
                static_cast<unsigned long long>(repeats_),
                static_cast<unsigned long long>(answers_), elapsedS_, pairingsPerSecond,
                percentile(0.5), percentile(0.99), static_cast<unsigned long long>(floodSent_),
                static_cast<unsigned long long>(floodSentBytes_),
                static_cast<unsigned long long>(floodReceived_),
                static_cast<unsigned long long>(floodReceivedBytes_));
  }

 private:
  std::string InviterChannel(uint64_t n) const { return veq::bench::Identifier('c', n); }
  std::string InviteeChannel(uint64_t n) const { return veq::bench::Identifier('d', n); }

  void SendTo(int fd, const std::vector<uint8_t>& bytes) {
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server_),
           sizeof server_);
  }

  void SendInviter(SetUp* setUp, int64_t now) {
    SendTo(sockets_[setUp->inviterSocket],
           veq::bench::InviterFrame(veq::bench::Identifier('s', setUp->number),
                                    InviterChannel(setUp->number)));
    setUp->lastSendNs = now;
  }

  void SendInvitee(SetUp* setUp, int64_t now) {
    const uint64_t n = setUp->number;
    SendTo(sockets_[setUp->inviteeSocket],
           veq::bench::InviteeFrame(setUp->storageId, veq::bench::Identifier('s', n),
                                    InviterChannel(n), InviteeChannel(n),
                                    veq::bench::Identifier('t', n)));
    setUp->lastSendNs = now;
  }

  void Start(int64_t now) {
    const uint64_t n = next_++;
    SetUp& setUp = pending_[n];
    setUp.number = n;
    setUp.inviterSocket = static_cast<int>(n % sockets_.size());
    setUp.inviteeSocket = static_cast<int>((n + sockets_.size() / 2) % sockets_.size());
    setUp.startNs = now;
    byChannel_[InviterChannel(n)] = n;
    byChannel_[InviteeChannel(n)] = n;
    SendInviter(&setUp, now);
  }

  void Finish(uint64_t n, bool done, int64_t now) {
    auto it = pending_.find(n);
    if (it == pending_.end()) return;
    if (done) {
      latenciesNs_.push_back(now - it->second.startNs);
    } else {
      ++failed_;
    }
    byChannel_.erase(InviterChannel(n));
    byChannel_.erase(InviteeChannel(n));
    pending_.erase(it);
  }

  // Repeats what was not answered in time, gives up on what took too long.
  void Sweep(int64_t now) {
    std::vector<uint64_t> late;
    for (auto& [n, setUp] : pending_) {
      if (now - setUp.startNs >= kGiveUpNs) {
        late.push_back(n);
      } else if (now - setUp.lastSendNs >= kRepeatNs) {
        ++repeats_;
        if (setUp.storageId.empty()) {
          SendInviter(&setUp, now);
        } else {
          SendInvitee(&setUp, now);
        }
      }
    }
    for (uint64_t n : late) Finish(n, false, now);
  }

  void Flood() {
    const uint64_t n = floodNext_++;
    ++floodSent_;
    const std::vector<uint8_t> bytes =
        veq::bench::InviterFrame(veq::bench::Identifier('f', n), veq::bench::Identifier('g', n));
    SendTo(floodSockets_[n % floodSockets_.size()], bytes);
    floodSentBytes_ += bytes.size();
  }

  void Receive(int index, int fd) {
    uint8_t buffer[kMaxDatagram];
    for (int i = 0; i < 256; ++i) {
      const ssize_t length = recv(fd, buffer, sizeof buffer, 0);
      if (length <= 0) return;
      if (index >= static_cast<int>(sockets_.size())) {  // a flood socket
        ++floodReceived_;
        floodReceivedBytes_ += static_cast<uint64_t>(length);
        continue;
      }
      ++answers_;
      veq::bench::Answer answer;
      if (!veq::bench::ParseAnswer(buffer, static_cast<size_t>(length), &answer)) continue;
      auto known = byChannel_.find(answer.channelId);
      if (known == byChannel_.end()) continue;
      SetUp& setUp = pending_[known->second];
      const int64_t now = NowNs();
      if (answer.type == veq::REGISTER_REPLY) {
        if (index == setUp.inviterSocket && setUp.storageId.empty() &&
            !answer.storageId.empty()) {
          setUp.storageId = answer.storageId;
          SendInvitee(&setUp, now);
        }
        continue;
      }
      if (index == setUp.inviterSocket) setUp.inviterPaired = true;
      if (index == setUp.inviteeSocket) setUp.inviteePaired = true;
      if (setUp.inviterPaired && setUp.inviteePaired) Finish(setUp.number, true, now);
    }
  }

  const Options options_;
  uint64_t next_;
  uint64_t floodNext_;
  sockaddr_in server_;
  std::vector<int> sockets_;
  std::vector<int> floodSockets_;
  std::unordered_map<uint64_t, SetUp> pending_;
  std::unordered_map<std::string, uint64_t> byChannel_;
  std::vector<int64_t> latenciesNs_;
  uint64_t failed_ = 0;
  uint64_t repeats_ = 0;
  uint64_t answers_ = 0;  // datagrams that came back to the set-ups' sockets
  uint64_t floodSent_ = 0;
  uint64_t floodSentBytes_ = 0;
  uint64_t floodReceived_ = 0;
  uint64_t floodReceivedBytes_ = 0;
  double elapsedS_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--server ADDRESS] [--port PORT] [--mode closed|open|flood]\n"
                 "          [--concurrency N] [--rate N] [--seconds S] [--sources N>=2]\n"
                 "          [--bind-from ADDRESS] [--flood-rate N] [--flood-from ADDRESS]\n"
                 "          [--flood-sources N]\n",
                 argv[0]);
    return 2;
  }
  if (options.mode == "flood" && options.floodRate <= 0) options.floodRate = options.rate;
  // SIGINT or SIGTERM ends the run early; the summary is still printed.
  std::signal(SIGINT, OnStop);
  std::signal(SIGTERM, OnStop);
  Load load(options);
  if (!load.Open()) {
    std::fprintf(stderr, "veq-rendezvous-load: cannot bind its sockets: %s\n",
                 std::strerror(errno));
    return 1;
  }
  load.Run();
  load.Report();
  return 0;
}
