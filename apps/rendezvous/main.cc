// veq-rendezvous: the UDP rendezvous server that registers P2P clients and
// pairs an invitee with its inviter.
//
//   veq-rendezvous [--bind ADDRESS] [--port PORT] [--lifetime SECONDS]
//                  [--max-registrations N]
//
// Logs one line per registration and pairing on stdout. SIGINT or SIGTERM
// stops it (it prints its counters first); SIGUSR1 prints the counters.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "apps/rendezvous/rendezvous_server.h"
#include "p2p/rendezvous_address.h"

namespace {

constexpr int kPollIntervalMs = 1000;     // also the expiry sweep's period
constexpr int kMaxDatagramsPerWake = 64;  // then expiry and signals get a turn
constexpr int kExitUsage = 2;

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t countersRequested = 0;

void OnStop(int) { stopRequested = 1; }
void OnCounters(int) { countersRequested = 1; }

uint64_t MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

void LogLine(const std::string& line) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm parts;
  gmtime_r(&now.tv_sec, &parts);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &parts);
  std::printf("%s.%03ldZ %s\n", stamp, now.tv_nsec / 1000000, line.c_str());
  std::fflush(stdout);
}

struct Options {
  std::string bindAddress = "0.0.0.0";
  uint16_t port = veq::kRendezvousPort;  // the port every client sends to
  veq::ServerConfig config;
};

bool ParseNumber(const char* text, unsigned long long low, unsigned long long high,
                 unsigned long long* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0' && *value >= low && *value <= high && text[0] != '-';
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    unsigned long long number = 0;
    if (flag == "--bind" && value != nullptr) {
      in_addr parsed;
      if (inet_pton(AF_INET, value, &parsed) != 1) return false;
      options->bindAddress = value;
    } else if (flag == "--port" && ParseNumber(value, 1, 65535, &number)) {
      options->port = static_cast<uint16_t>(number);
    } else if (flag == "--lifetime" && ParseNumber(value, 1, 86400, &number)) {
      options->config.registrationLifetimeMs = number * 1000;
    } else if (flag == "--max-registrations" && ParseNumber(value, 1, 1u << 20, &number)) {
      options->config.maxRegistrations = static_cast<size_t>(number);
    } else {
      return false;
    }
    ++i;
  }
  return true;
}

void InstallSignals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = OnStop;  // no SA_RESTART: poll() returns at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = OnCounters;
  sigaction(SIGUSR1, &action, nullptr);
}

int OpenSocket(const Options& options) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  inet_pton(AF_INET, options.bindAddress.c_str(), &address.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, const std::vector<veq::OutgoingDatagram>& datagrams) {
  for (const veq::OutgoingDatagram& datagram : datagrams) {
    sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(datagram.to.port);
    if (inet_pton(AF_INET, datagram.to.address.c_str(), &to.sin_addr) != 1) continue;
    // A failed send is like a lost datagram: the clients' own time-outs apply.
    sendto(fd, datagram.bytes.data(), datagram.bytes.size(), MSG_DONTWAIT,
           reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

// Takes the datagrams waiting on the socket, at most kMaxDatagramsPerWake.
void ReceiveAll(int fd, veq::RendezvousServer* server) {
  // One byte more than the largest accepted datagram, so that an oversized
  // one is seen as such.
  static uint8_t buffer[veq::kMaxRegistrationDatagram + 1];
  std::vector<veq::OutgoingDatagram> out;
  for (int i = 0; i < kMaxDatagramsPerWake; ++i) {
    sockaddr_in from;
    socklen_t fromLength = sizeof from;
    const ssize_t received = recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (received < 0) return;
    if (fromLength != sizeof from || from.sin_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    veq::Endpoint sender{text, ntohs(from.sin_port)};
    const size_t length = received > static_cast<ssize_t>(sizeof buffer)
                              ? sizeof buffer
                              : static_cast<size_t>(received);
    out.clear();
    server->HandleDatagram(buffer, length, sender, MonotonicMs(), &out);
    SendAll(fd, out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s [--bind ADDRESS] [--port PORT] [--lifetime SECONDS] "
                 "[--max-registrations N]\n",
                 argv[0]);
    return kExitUsage;
  }
  options.config.randomSeed = std::random_device{}();
  options.config.randomSeed = (options.config.randomSeed << 32) ^ std::random_device{}();

  InstallSignals();
  const int fd = OpenSocket(options);
  if (fd < 0) {
    std::fprintf(stderr, "veq-rendezvous: cannot bind %s:%u: %s\n", options.bindAddress.c_str(),
                 options.port, std::strerror(errno));
    return EXIT_FAILURE;
  }
  veq::RendezvousServer server(options.config, LogLine);
  LogLine("listening on " + options.bindAddress + ":" + std::to_string(options.port));

  uint64_t nextSweep = MonotonicMs() + kPollIntervalMs;
  while (!stopRequested) {
    pollfd watched{fd, POLLIN, 0};
    const int ready = poll(&watched, 1, kPollIntervalMs);
    if (ready < 0 && errno != EINTR) {
      LogLine(std::string("poll failed: ") + std::strerror(errno));
      break;
    }
    if (ready > 0) ReceiveAll(fd, &server);
    const uint64_t now = MonotonicMs();
    if (now >= nextSweep) {
      server.Expire(now);
      nextSweep = now + kPollIntervalMs;
    }
    if (countersRequested) {
      countersRequested = 0;
      LogLine("counters: " + server.counters().ToString());
    }
  }
  LogLine("stopping; counters: " + server.counters().ToString());
  close(fd);
  return EXIT_SUCCESS;
}
