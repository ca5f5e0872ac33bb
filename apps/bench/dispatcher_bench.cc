// Sustained receive rate of the P2P client on loopback, beside its yardstick.
//
// The program plays the rendezvous server on 127.0.0.1:6060 and the peer on a
// socket of its own; the process-wide client runs as in the library (UDP
// engine on port 3030, receive queue, dispatcher thread, type log). After the
// client is registered and pointed at the peer, the peer sends framed DATA
// messages to 127.0.0.1:3030 and the program counts the OnData reports.
//
// The yardstick is a plain drain: one thread in a loop of blocking recvfrom
// on a socket of default settings, counting datagrams. Both receivers get the
// same senders and the same datagrams; the saturation rounds alternate between
// them, so a machine that gets busier during the run slows both alike.
// Saturation sends from several threads at once on the peer's socket: on
// loopback the sender pays for most of the kernel's work, so one sending
// thread alone is slower than one receiver and would measure itself.
//
//   burst       N datagrams back to back; how many were reported
//   saturation  the peer sends as fast as it can from SENDERS threads for a
//               while; received/second by the plain drain and by the client,
//               and their ratio
//   paced       a fixed offered rate; reports/second and losses
//   queue-fed   the datagrams are put straight into the receive queue, as the
//               engine's receive thread would, as fast as the queue takes
//               them: the dispatcher's own rate, without the socket path
//
// The type log (xxx.log) is written to the working directory, as in the
// library. Usage: veq-p2p-bench [seconds per phase] [saturation rounds] [senders]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "apps/cli/program_flags.h"
#include "p2p/p2p_client.h"
#include "p2p/p2p_client_interface.h"
#include "p2p/p2p_manager.h"
#include "p2p/rendezvous_address.h"
#include "p2p/tlv_message.h"
#include "transport/frame_header.h"

namespace {

using Clock = std::chrono::steady_clock;
using veq::P2PMessage;

constexpr char kLoopback[] = "127.0.0.1";
constexpr size_t kPayloadBytes = 160;  // one encoded audio frame
constexpr int kBurst = 1000;
constexpr int kSettleMs = 500;          // for the queue to drain after a phase
constexpr int kSetupTimeoutMs = 5000;
constexpr int kSaturationSenders = 4;   // sending threads, default

class CountingEvents final : public veq::IP2PClientEvents {
 public:
  int32_t OnRegistered(const char*, int32_t, int32_t, const char*, const char*, const char*,
                       bool) override {
    registered.store(true);
    return 0;
  }
  void Reserved2() override {}
  void OnConnected() override {}
  void OnConnectFailed() override {}
  void OnData(const uint8_t*, int32_t, const char*, int32_t) override { data.fetch_add(1); }

  std::atomic<bool> registered{false};
  std::atomic<uint64_t> data{0};
};

sockaddr_in Endpoint(const char* host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  inet_pton(AF_INET, host, &address.sin_addr);
  return address;
}

int BoundSocket(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = Endpoint(kLoopback, port);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

std::vector<uint8_t> Framed(const P2PMessage& message, uint32_t sequence) {
  std::vector<uint8_t> datagram(veq::kFrameHeaderSize + message.SerializedSize());
  veq::FrameHeader header;
  header.length = static_cast<uint16_t>(message.SerializedSize());
  header.sequence = sequence;
  veq::EncodeFrameHeader(header, datagram.data());
  message.Serialize(datagram.data() + veq::kFrameHeaderSize, message.SerializedSize());
  return datagram;
}

P2PMessage Build(uint32_t type, std::initializer_list<std::pair<uint16_t, std::string>> items) {
  P2PMessage message;
  message.SetHeader(veq::kP2PProtocol, type, veq::kP2PVersion);
  for (const auto& [tag, text] : items) message.AddText(tag, text.c_str());
  return message;
}

// Waits for the registration, answers it and points the client at
// `peerPort`; the client's channel id, or "" when no registration came.
std::string ServeRegistration(int server, uint16_t peerPort) {
  std::vector<uint8_t> buffer(65536);
  pollfd ready{server, POLLIN, 0};
  if (poll(&ready, 1, kSetupTimeoutMs) <= 0) return "";
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  const ssize_t count = recvfrom(server, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (count <= static_cast<ssize_t>(veq::kFrameHeaderSize)) return "";
  P2PMessage* registration = veq::Parse(buffer.data() + veq::kFrameHeaderSize,
                                        static_cast<size_t>(count) - veq::kFrameHeaderSize);
  if (registration == nullptr) return "";
  const char* channel = registration->LastText(veq::tags::kInviterChannelId);
  const std::string channelId = channel != nullptr ? channel : "";
  veq::DestroyMessage(registration);

  const auto reply = Framed(Build(veq::REGISTER_REPLY, {{1, "1"}, {3, "192.0.2.1"}, {4, "1"},
                                                       {5, channelId}}), 1);
  const auto pair = Framed(Build(veq::PAIR_INVITEE, {{1, kLoopback},
                                                     {2, std::to_string(peerPort)},
                                                     {3, "BENCH-SEED"},
                                                     {4, "BENCH-PEER"},
                                                     {5, channelId}}), 2);
  for (const auto* datagram : {&reply, &pair}) {
    sendto(server, datagram->data(), datagram->size(), 0, reinterpret_cast<sockaddr*>(&from),
           fromLength);
  }
  return channelId;
}

struct Phase {
  uint64_t sent = 0;
  uint64_t reported = 0;
  double seconds = 0;
};

// Sends `datagram` from `peer` to the client: `count` times, or for
// `seconds` at `rate` per second (0: as fast as possible).
Phase Blast(int peer, const std::vector<uint8_t>& datagram, CountingEvents& events,
            uint64_t count, double seconds, double rate) {
  const sockaddr_in client = Endpoint(kLoopback, veq::kP2PLocalPort);
  const uint64_t before = events.data.load();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  Phase phase;
  while (count > 0 ? phase.sent < count : Clock::now() < end) {
    if (rate > 0) {
      const auto due = start + std::chrono::duration<double>(phase.sent / rate);
      while (Clock::now() < due) std::this_thread::yield();
    }
    if (sendto(peer, datagram.data(), datagram.size(), 0,
               reinterpret_cast<const sockaddr*>(&client), sizeof client) > 0) {
      ++phase.sent;
    }
  }
  const auto sendEnd = Clock::now();
  // Reports still arriving belong to this phase; wait until they stop.
  uint64_t last = events.data.load();
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const uint64_t now = events.data.load();
    if (now == last) break;
    last = now;
  } while (true);
  phase.reported = last - before;
  phase.seconds = std::chrono::duration<double>(sendEnd - start).count();
  return phase;
}

// The yardstick: a thread that drains `socket` with plain blocking recvfrom
// and counts what it got.
class PlainDrain {
 public:
  PlainDrain() : socket_(BoundSocket(0)) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &length);
    port_ = ntohs(bound.sin_port);
    // A wait of at most 100 ms, so the thread sees the end of the run.
    timeval wait{0, 100000};
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    thread_ = std::thread([this] {
      uint8_t buffer[65536];
      while (running_.load(std::memory_order_relaxed)) {
        if (recvfrom(socket_, buffer, sizeof buffer, 0, nullptr, nullptr) > 0) {
          received_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  ~PlainDrain() {
    running_.store(false);
    thread_.join();
    close(socket_);
  }
  uint16_t port() const { return port_; }
  uint64_t received() const { return received_.load(); }

 private:
  int socket_;
  uint16_t port_ = 0;
  std::atomic<bool> running_{true};
  std::atomic<uint64_t> received_{0};
  std::thread thread_;
};

// Sends as fast as it can from `peer` to 127.0.0.1:`port` for `seconds`, on
// `senders` threads at once; `received` counts what arrived. Returns the sent
// count and, once arrivals stop, the arrived count.
template <typename Counter>
Phase Saturate(int peer, uint16_t port, const std::vector<uint8_t>& datagram, double seconds,
               int senders, Counter received) {
  const sockaddr_in to = Endpoint(kLoopback, port);
  const uint64_t before = received();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < senders; ++i) {
    threads.emplace_back([&] {
      uint64_t mine = 0;
      while (Clock::now() < end) {
        if (sendto(peer, datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) {
          ++mine;
        }
      }
      sent.fetch_add(mine);
    });
  }
  for (std::thread& thread : threads) thread.join();
  Phase phase;
  phase.sent = sent.load();
  phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  uint64_t last = received();
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    const uint64_t now = received();
    if (now == last) break;
    last = now;
  } while (true);
  phase.reported = last - before;
  return phase;
}

// Feeds the receive queue directly for `seconds`; a full queue is retried.
Phase FeedQueue(const std::vector<uint8_t>& datagram, uint16_t peerPort, CountingEvents& events,
                double seconds) {
  veq::P2PTransport& transport = veq::P2PManager::Instance().transport();
  const uint8_t* payload = datagram.data() + veq::kFrameHeaderSize;
  const auto length = static_cast<int32_t>(datagram.size() - veq::kFrameHeaderSize);
  const uint64_t before = events.data.load();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  Phase phase;
  while (Clock::now() < end) {
    if (transport.OnReceive(payload, length, kLoopback, peerPort) == 1) {
      ++phase.sent;
    } else {
      std::this_thread::yield();
    }
  }
  while (transport.QueuedCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  phase.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  phase.reported = events.data.load() - before;
  return phase;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kUsage[] =
      "usage: veq-p2p-bench [SECONDS [ROUNDS [SENDERS]]]\n"
      "       veq-p2p-bench --help | --version\n"
      "Measures the P2P client's received DATA datagrams per second on loopback\n"
      "beside a plain recvfrom drain, for SECONDS (default 3) per phase and\n"
      "ROUNDS (default 3) saturation rounds of each, sent from SENDERS (default 4)\n"
      "threads at once, and prints the figures.\n";
  int status = 0;
  if (veq::cli::HandleInfoFlags(argc, argv, "veq-p2p-bench", kUsage, &status)) return status;
  double seconds = 3.0;
  int rounds = 3;
  int senders = kSaturationSenders;
  if (argc > 4) return veq::cli::UsageError("veq-p2p-bench", "too many arguments", kUsage);
  if (argc >= 2) {
    char* end = nullptr;
    seconds = std::strtod(argv[1], &end);
    if (end == argv[1] || *end != '\0' || !(seconds > 0.0 && seconds <= 3600.0)) {
      return veq::cli::UsageError("veq-p2p-bench",
                                  std::string("SECONDS must be a number above 0, not ") + argv[1],
                                  kUsage);
    }
  }
  if (argc >= 3) {
    char* end = nullptr;
    const long parsed = std::strtol(argv[2], &end, 10);
    if (end == argv[2] || *end != '\0' || parsed < 1 || parsed > 100) {
      return veq::cli::UsageError("veq-p2p-bench",
                                  std::string("ROUNDS must be 1 to 100, not ") + argv[2], kUsage);
    }
    rounds = static_cast<int>(parsed);
  }
  if (argc == 4) {
    char* end = nullptr;
    const long parsed = std::strtol(argv[3], &end, 10);
    if (end == argv[3] || *end != '\0' || parsed < 1 || parsed > 16) {
      return veq::cli::UsageError("veq-p2p-bench",
                                  std::string("SENDERS must be 1 to 16, not ") + argv[3], kUsage);
    }
    senders = static_cast<int>(parsed);
  }
  const int server = BoundSocket(veq::kRendezvousPort);
  const int peer = BoundSocket(0);
  if (server < 0 || peer < 0) {
    std::fprintf(stderr, "cannot bind 127.0.0.1:%u (another instance running?)\n",
                 veq::kRendezvousPort);
    return 1;
  }
  sockaddr_in peerAddress{};
  socklen_t peerLength = sizeof peerAddress;
  getsockname(peer, reinterpret_cast<sockaddr*>(&peerAddress), &peerLength);
  const uint16_t peerPort = ntohs(peerAddress.sin_port);

  CountingEvents events;
  veq::IP2PClient* client = veq::CreateInviterClient(&events, "bench", 0, -1);
  const std::string channelId = client != nullptr ? ServeRegistration(server, peerPort) : "";
  if (channelId.empty()) {
    std::fprintf(stderr, "registration did not arrive (is UDP port %u free?)\n",
                 veq::kP2PLocalPort);
    return 1;
  }
  const uint8_t probe[1] = {0};
  const auto setupEnd = Clock::now() + std::chrono::milliseconds(kSetupTimeoutMs);
  while (client->SendData(probe, 1) < 0 && Clock::now() < setupEnd) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!events.registered.load() || client->SendData(probe, 1) < 0) {
    std::fprintf(stderr, "the client was not paired\n");
    return 1;
  }

  const std::vector<uint8_t> datagram =
      Framed(Build(veq::DATA, {{veq::tags::kDataChannelId, channelId},
                               {veq::tags::kDataSeed, "BENCH-SEED"},
                               {veq::tags::kDataPayload, std::string(kPayloadBytes, 'a')}}),
             3);
  std::printf("P2P dispatcher on loopback: DATA datagrams of %zu bytes (%zu payload bytes)\n",
              datagram.size(), kPayloadBytes);

  const Phase burst = Blast(peer, datagram, events, kBurst, 0, 0);
  std::printf("burst       %6llu sent back to back, %6llu reported (%.1f%%)\n",
              static_cast<unsigned long long>(burst.sent),
              static_cast<unsigned long long>(burst.reported),
              100.0 * burst.reported / burst.sent);

  PlainDrain plain;
  double plainRate = 0, clientRate = 0;
  uint64_t clientSent = 0, clientReported = 0;
  for (int round = 0; round < rounds; ++round) {
    const Phase yardstick = Saturate(peer, plain.port(), datagram, seconds, senders,
                                     [&plain] { return plain.received(); });
    const Phase saturation = Saturate(peer, veq::kP2PLocalPort, datagram, seconds, senders,
                                      [&events] { return events.data.load(); });
    const double plainPerSecond = yardstick.reported / yardstick.seconds;
    const double clientPerSecond = saturation.reported / saturation.seconds;
    std::printf("saturation  round %d: plain recvfrom %8.0f/s (of %8.0f sent/s), client %8.0f "
                "reported/s (of %8.0f sent/s): %.0f%%\n",
                round + 1, plainPerSecond, yardstick.sent / yardstick.seconds, clientPerSecond,
                saturation.sent / saturation.seconds, 100.0 * clientPerSecond / plainPerSecond);
    plainRate += plainPerSecond;
    clientRate += clientPerSecond;
    clientSent += saturation.sent;
    clientReported += saturation.reported;
  }
  std::printf("saturation  mean of %d rounds from %d sending threads: plain recvfrom %8.0f/s, "
              "client %8.0f reported/s = %.0f%% of the plain drain; client lost %.1f%% of what "
              "was sent\n",
              rounds, senders, plainRate / rounds, clientRate / rounds,
              100.0 * clientRate / plainRate, 100.0 * (clientSent - clientReported) / clientSent);

  for (double rate : {1000.0, 10000.0, 50000.0}) {
    const Phase paced = Blast(peer, datagram, events, 0, seconds, rate);
    std::printf("paced       %8.0f offered/s, %8.0f reported/s, %llu of %llu lost\n", rate,
                paced.reported / paced.seconds,
                static_cast<unsigned long long>(paced.sent - paced.reported),
                static_cast<unsigned long long>(paced.sent));
  }
  const Phase fed = FeedQueue(datagram, peerPort, events, seconds);
  std::printf("queue-fed   %8.0f dispatched and reported/s over %.1f s (%llu of %llu reported)\n",
              fed.reported / fed.seconds, fed.seconds,
              static_cast<unsigned long long>(fed.reported),
              static_cast<unsigned long long>(fed.sent));
  std::printf("datagrams sent by the client: %llu\n",
              static_cast<unsigned long long>(veq::DatagramsSentBy(client)));
  client->Release();
  close(server);
  close(peer);
  return 0;
}
