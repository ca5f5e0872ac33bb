// veq-rendezvous: the UDP rendezvous server that registers P2P clients and
// pairs an invitee with its inviter. `veq-rendezvous --help` lists its flags.
//
// Logs one key=value line per registration, pairing and refusal on stdout.
// SIGINT or SIGTERM stops it (it logs its counters first); SIGUSR1 logs the
// counters; --metrics-file keeps them in a file for a textfile collector.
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
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apps/rendezvous/rendezvous_server.h"
#include "apps/rendezvous/turn_credentials.h"
#include "apps/rendezvous/udp_batch.h"
#ifdef VEQ_HAVE_REDIS
#include "apps/rendezvous/redis_store.h"
#endif
#include "p2p/extension_messages.h"
#include "p2p/rendezvous_address.h"

namespace {

constexpr int kPollIntervalMs = 1000;     // also the expiry sweep's period
constexpr size_t kMaxDatagramsPerWake = 256;  // then expiry and signals get a turn
constexpr int kStoreTurnMs = 50;          // poll's time-out while the store has requests out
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

// Log lines are buffered and written once per turn of the loop (FlushLog):
// one write for a batch of datagrams' lines instead of one each. The time
// stamp's text is made once a second.
void LogLine(const std::string& line) {
  static time_t stampSecond = -1;
  static char stamp[32];
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (now.tv_sec != stampSecond) {
    tm parts;
    gmtime_r(&now.tv_sec, &parts);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &parts);
    stampSecond = now.tv_sec;
  }
  std::printf("%s.%03ldZ %s\n", stamp, now.tv_nsec / 1000000, line.c_str());
}

void FlushLog() { std::fflush(stdout); }

struct Options {
  std::string bindAddress = "0.0.0.0";
  uint16_t port = veq::kRendezvousPort;  // the port every client sends to
  std::string metricsFile;
  std::string store;  // empty: in memory
  std::string turn;   // "a.b.c.d:port"; empty: no relay
  std::string turnSecretFile;
  uint32_t turnLifetimeSeconds = veq::kDefaultTurnLifetimeSeconds;
  veq::ServerConfig config;
};

const char kUsage[] =
    "usage: veq-rendezvous [FLAG VALUE]...\n"
    "\n"
    "The UDP rendezvous server: registers P2P clients and pairs an invitee with\n"
    "its inviter. Logs one line per registration, pairing and refusal on stdout.\n"
    "\n"
    "  --bind ADDRESS                      IPv4 address to listen on (0.0.0.0)\n"
    "  --port PORT                         UDP port (6060, the one clients use)\n"
    "  --lifetime SECONDS                  an unpaired registration is kept (300)\n"
    "  --paired-linger SECONDS             a paired one is kept for repeats (30)\n"
    "  --max-registrations N               registrations held at once (1000000)\n"
    "  --source-registrations N            unpaired ones a source address holds\n"
    "                                      before its oldest go first (64)\n"
    "  --source-requests-per-second N      per source address; 0: no limit (50)\n"
    "  --source-answer-bytes-per-second N  answer bytes per source address beyond\n"
    "                                      what it sent; 0: no limit (4096)\n"
    "  --subnet-requests-per-second N      all the addresses of one /24 together;\n"
    "                                      0: no limit (1000)\n"
    "  --subnet-answer-bytes-per-second N  answer bytes per /24 beyond what it sent;\n"
    "                                      0: no limit (65536)\n"
    "  --metrics-file PATH                 counters in Prometheus text format,\n"
    "                                      rewritten every second\n"
    "  --store redis://HOST[:PORT]         share registrations with other instances\n"
    "                                      in Redis (in memory when not given)\n"
    "  --store redis+cluster://HOST:PORT[,HOST:PORT...]\n"
    "                                      the same in a Redis Cluster (seed nodes)\n"
    "  --turn ADDRESS:PORT                 a TURN server our clients may relay through;\n"
    "                                      their grants carry it and a credential\n"
    "  --turn-secret-file PATH             the secret shared with that TURN server\n"
    "                                      (its static-auth-secret), read once at start;\n"
    "                                      others than owner and group must not read it\n"
    "  --turn-lifetime SECONDS             how long a credential is valid (3600)\n"
    "  --help                              this text\n"
    "  --version                           the version\n"
    "\n"
    "SIGUSR1 logs the counters; SIGINT or SIGTERM stops the server.\n"
    "Exit status: 0 when stopped, 1 when it cannot run, 2 for a bad command line.\n";

bool ParseNumber(const char* text, unsigned long long low, unsigned long long high,
                 unsigned long long* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoull(text, &end, 10);
  return errno == 0 && *end == '\0' && *value >= low && *value <= high;
}

enum class Parsed { kRun, kHelp, kVersion, kBad };

// A numeric flag: its name, its range and where its value goes.
struct NumericFlag {
  const char* name;
  unsigned long long low;
  unsigned long long high;
  std::function<void(Options*, unsigned long long)> store;
};

const std::vector<NumericFlag>& NumericFlags() {
  static const std::vector<NumericFlag> flags = {
      {"--port", 1, 65535, [](Options* o, unsigned long long v) { o->port = uint16_t(v); }},
      {"--lifetime", 1, 86400,
       [](Options* o, unsigned long long v) { o->config.registrationLifetimeMs = v * 1000; }},
      {"--paired-linger", 1, 3600,
       [](Options* o, unsigned long long v) { o->config.pairedLingerMs = v * 1000; }},
      {"--max-registrations", 1, 1ull << 26,
       [](Options* o, unsigned long long v) { o->config.maxRegistrations = size_t(v); }},
      {"--source-registrations", 1, 1ull << 26,
       [](Options* o, unsigned long long v) { o->config.sourceRegistrations = size_t(v); }},
      {"--source-requests-per-second", 0, 1000000,
       [](Options* o, unsigned long long v) { o->config.sourceRequestsPerSecond = uint32_t(v); }},
      {"--source-answer-bytes-per-second", 0, 100000000,
       [](Options* o, unsigned long long v) {
         o->config.sourceAnswerBytesPerSecond = uint32_t(v);
       }},
      {"--turn-lifetime", 60, 86400,
       [](Options* o, unsigned long long v) { o->turnLifetimeSeconds = uint32_t(v); }},
      {"--subnet-requests-per-second", 0, 10000000,
       [](Options* o, unsigned long long v) { o->config.subnetRequestsPerSecond = uint32_t(v); }},
      {"--subnet-answer-bytes-per-second", 0, 1000000000,
       [](Options* o, unsigned long long v) {
         o->config.subnetAnswerBytesPerSecond = uint32_t(v);
       }},
  };
  return flags;
}

// Takes FLAG VALUE or FLAG=VALUE pairs; prints what is wrong on stderr.
Parsed ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") return Parsed::kHelp;
    if (flag == "--version") return Parsed::kVersion;
    std::string value;
    bool hasValue = false;
    const size_t equals = flag.find('=');
    if (equals != std::string::npos) {
      value = flag.substr(equals + 1);
      flag.resize(equals);
      hasValue = true;
    } else if (i + 1 < argc) {
      value = argv[++i];
      hasValue = true;
    }
    bool known = false;
    bool good = false;
    std::string range;
    if (flag == "--bind") {
      known = true;
      in_addr parsed;
      good = hasValue && inet_pton(AF_INET, value.c_str(), &parsed) == 1;
      if (good) options->bindAddress = value;
      range = "a dotted IPv4 address";
    } else if (flag == "--store") {
      known = true;
#ifdef VEQ_HAVE_REDIS
      std::vector<veq::RedisAddress> seeds;
      bool cluster = false;
      good = hasValue && veq::RedisStore::ParseUrl(value, &seeds, &cluster);
      range = "redis://HOST[:PORT] or redis+cluster://HOST:PORT[,HOST:PORT...]";
#else
      good = false;
      range = "a build with Redis support (this one has none)";
#endif
      if (good) options->store = value;
    } else if (flag == "--turn") {
      known = true;
      std::string address;
      uint16_t port = 0;
      good = hasValue && veq::ReadEndpointText(value, &address, &port);
      if (good) options->turn = value;
      range = "a dotted IPv4 address and a port, ADDRESS:PORT";
    } else if (flag == "--turn-secret-file") {
      known = true;
      good = hasValue && !value.empty();
      if (good) options->turnSecretFile = value;
      range = "a file path";
    } else if (flag == "--metrics-file") {
      known = true;
      good = hasValue && !value.empty();
      if (good) options->metricsFile = value;
      range = "a file path";
    }
    for (const NumericFlag& numeric : NumericFlags()) {
      if (flag != numeric.name) continue;
      known = true;
      unsigned long long number = 0;
      good = hasValue && ParseNumber(value.c_str(), numeric.low, numeric.high, &number);
      if (good) numeric.store(options, number);
      range = "a whole number from " + std::to_string(numeric.low) + " to " +
              std::to_string(numeric.high);
    }
    if (!known) {
      std::fprintf(stderr, "veq-rendezvous: unknown flag %s\n", flag.c_str());
      return Parsed::kBad;
    }
    if (!good && !hasValue) {
      std::fprintf(stderr, "veq-rendezvous: %s needs a value: %s\n", flag.c_str(), range.c_str());
      return Parsed::kBad;
    }
    if (!good) {
      std::fprintf(stderr, "veq-rendezvous: %s needs %s, not '%s'\n", flag.c_str(), range.c_str(),
                   value.c_str());
      return Parsed::kBad;
    }
  }
  if (options->turn.empty() != options->turnSecretFile.empty()) {
    std::fprintf(stderr, "veq-rendezvous: --turn and --turn-secret-file go together\n");
    return Parsed::kBad;
  }
  return Parsed::kRun;
}

// Writes the counters for a textfile collector: a new file renamed over the
// old one, so that a reader never sees half of it.
void WriteMetrics(const std::string& path, const veq::RendezvousServer& server) {
  const std::string text = veq::CountersPrometheus(server.counters(), server.gauges());
  const std::string temporary = path + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "w");
  bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (file != nullptr) written = std::fclose(file) == 0 && written;
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    static bool reported = false;  // once: a full disk must not flood the log
    if (!reported) {
      LogLine("event=error what=metrics_file path=" + path + " reason=" +
              std::strerror(errno));
    }
    reported = true;
    std::remove(temporary.c_str());
  }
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
  // Room for a burst while the loop writes its log; the kernel caps it.
  const int receiveBuffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Handles the datagrams waiting on the socket, at most kMaxDatagramsPerWake,
// and sends their answers, each in one batch.
void ReceiveAll(veq::UdpBatch* socket, veq::RendezvousServer* server,
                std::vector<veq::OutgoingDatagram>* out) {
  out->clear();
  for (size_t taken = 0; taken < kMaxDatagramsPerWake;) {
    const size_t count = socket->Receive();
    if (count == 0) break;
    taken += count;
    const uint64_t nowMs = MonotonicMs();
    for (size_t i = 0; i < count; ++i) {
      const sockaddr_in& from = socket->from(i);
      if (from.sin_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
      server->HandleDatagram(socket->data(i), socket->length(i),
                             veq::Endpoint{text, ntohs(from.sin_port)}, nowMs, out);
    }
    if (count < veq::UdpBatch::kMaxBatch) break;  // the socket is empty
  }
  socket->Send(*out);
}

}  // namespace

int main(int argc, char** argv) {
  static char logBuffer[1 << 16];  // FlushLog writes it out every turn
  setvbuf(stdout, logBuffer, _IOFBF, sizeof logBuffer);
  Options options;
  switch (ParseOptions(argc, argv, &options)) {
    case Parsed::kHelp:
      std::fputs(kUsage, stdout);
      return EXIT_SUCCESS;
    case Parsed::kVersion:
      std::printf("veq-rendezvous %s\n", VEQ_RENDEZVOUS_VERSION);
      return EXIT_SUCCESS;
    case Parsed::kBad:
      std::fprintf(stderr, "veq-rendezvous: see --help\n");
      return kExitUsage;
    case Parsed::kRun:
      break;
  }
  options.config.randomSeed = std::random_device{}();
  options.config.randomSeed = (options.config.randomSeed << 32) ^ std::random_device{}();

  std::unique_ptr<veq::TurnCredentials> turn;
  if (!options.turn.empty()) {
    std::string secret;
    std::string error;
    if (!veq::ReadTurnSecret(options.turnSecretFile, &secret, &error)) {
      std::fprintf(stderr, "veq-rendezvous: --turn-secret-file %s: %s\n",
                   options.turnSecretFile.c_str(), error.c_str());
      return EXIT_FAILURE;
    }
    turn = std::make_unique<veq::TurnCredentials>(
        options.turn, std::move(secret), options.turnLifetimeSeconds,
        [] { return static_cast<int64_t>(std::time(nullptr)); });
    options.config.turn = turn->Maker();
  }

  InstallSignals();
  const int fd = OpenSocket(options);
  if (fd < 0) {
    std::fprintf(stderr, "veq-rendezvous: cannot bind %s:%u: %s\n", options.bindAddress.c_str(),
                 options.port, std::strerror(errno));
    return EXIT_FAILURE;
  }
  std::unique_ptr<veq::RendezvousServer> made;
  if (options.store.empty()) {
    made = std::make_unique<veq::RendezvousServer>(options.config, LogLine);
  } else {
#ifdef VEQ_HAVE_REDIS
    std::vector<veq::RedisAddress> seeds;
    bool cluster = false;
    veq::RedisStore::ParseUrl(options.store, &seeds, &cluster);
    auto store = std::make_unique<veq::RedisStore>(
        std::move(seeds), cluster, options.config.registrationLifetimeMs,
        options.config.pairedLingerMs, options.config.randomSeed, LogLine);
    // Unreachable now is logged and retried: the service starts either way.
    store->Connect(MonotonicMs());
    made = std::make_unique<veq::RendezvousServer>(options.config, std::move(store), LogLine);
#endif
  }
  veq::RendezvousServer& server = *made;
  LogLine("event=listening on=" + options.bindAddress + ":" + std::to_string(options.port) +
          " version=" + VEQ_RENDEZVOUS_VERSION +
          " store=" + (options.store.empty() ? std::string("memory") : options.store) +
          " max_registrations=" + std::to_string(options.config.maxRegistrations) +
          (options.turn.empty() ? std::string()
                                : " turn=" + options.turn + " turn_lifetime=" +
                                      std::to_string(options.turnLifetimeSeconds)));
  FlushLog();
  if (!options.metricsFile.empty()) WriteMetrics(options.metricsFile, server);

  uint64_t nextSweep = MonotonicMs() + kPollIntervalMs;
  veq::UdpBatch udp(fd);
  std::vector<pollfd> watched;
  std::vector<veq::StoreSocket> storeSockets;
  std::vector<veq::OutgoingDatagram> answers;
  while (!stopRequested) {
    // The UDP socket first, then the store's connections (Redis), if any.
    watched.assign(1, pollfd{fd, POLLIN, 0});
    storeSockets.clear();
    server.store().Sockets(&storeSockets);
    for (const veq::StoreSocket& socket : storeSockets) {
      watched.push_back(
          pollfd{socket.fd, static_cast<short>(POLLIN | (socket.wantsWrite ? POLLOUT : 0)), 0});
    }
    // Requests in flight are timed out by the store: it needs its turns.
    const int timeoutMs = server.store().inFlight() > 0 ? kStoreTurnMs : kPollIntervalMs;
    const int ready = poll(watched.data(), watched.size(), timeoutMs);
    if (ready < 0 && errno != EINTR) {
      LogLine(std::string("event=error what=poll reason=") + std::strerror(errno));
      break;
    }
    if (ready > 0 && (watched[0].revents & POLLIN) != 0) ReceiveAll(&udp, &server, &answers);
    if (server.store().answersLater()) {
      // Sends the requests just received and takes the answers that came.
      answers.clear();
      server.ProcessStore(MonotonicMs(), &answers);
      udp.Send(answers);
    }
    const uint64_t now = MonotonicMs();
    if (now >= nextSweep) {
      server.Expire(now);
      if (!options.metricsFile.empty()) WriteMetrics(options.metricsFile, server);
      nextSweep = now + kPollIntervalMs;
    }
    if (countersRequested) {
      countersRequested = 0;
      LogLine("event=counters " + veq::CountersLine(server.counters(), server.gauges()));
    }
    FlushLog();  // before poll may sleep
  }
  LogLine("event=stopping " + veq::CountersLine(server.counters(), server.gauges()));
  FlushLog();
  if (!options.metricsFile.empty()) WriteMetrics(options.metricsFile, server);
  close(fd);
  return EXIT_SUCCESS;
}
