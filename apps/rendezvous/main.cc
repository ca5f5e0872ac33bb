// veq-rendezvous: the UDP rendezvous server that registers P2P clients and
// pairs an invitee with its inviter. `veq-rendezvous --help` lists its flags.
//
// Logs one key=value line per registration, pairing and refusal on stdout.
// SIGINT or SIGTERM stops it (it logs its counters first); SIGUSR1 logs the
// counters; --metrics-file keeps them in a file for a textfile collector.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
#include <thread>
#include <vector>

#include "apps/rendezvous/rendezvous_server.h"
#include "apps/rendezvous/turn_credentials.h"
#include "apps/rendezvous/server_loop.h"
#include "apps/rendezvous/udp_batch.h"
#ifdef VEQ_HAVE_REDIS
#include "apps/rendezvous/redis_store.h"
#endif
#include "p2p/extension_messages.h"
#include "p2p/rendezvous_address.h"

namespace {

// Tells a bad command line apart from EXIT_FAILURE, which main returns when the options are fine
// but the server cannot start.
constexpr int kExitUsage = 2;
// Period of the metrics file, and also the longest RunThreads sleeps between two looks at its
// flags.
constexpr int kMetricsEveryMs = 1000;
constexpr size_t kMaxThreads = 64;

// Set by the signal handlers (lock-free atomics are safe there), read by the
// main thread and, for stopRequested, by every loop's thread.
std::atomic<bool> stopRequested{false};
// Taken with exchange(false), so several SIGUSR1 that arrive before the next look give one line of
// counters.
std::atomic<bool> countersRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");

// The handlers do nothing but set a flag. Logging and stopping wait for the loops, because stdio
// must not be called from a signal handler.
void OnStop(int) { stopRequested.store(true); }
void OnCounters(int) { countersRequested.store(true); }

using veq::MonotonicMs;

// Log lines are buffered and written once per turn of the loop (FlushLog):
// one write for a batch of datagrams' lines instead of one each. The time
// stamp's text is made once a second. Any thread: stdio locks the stream,
// each thread keeps its own stamp.
void LogLine(const std::string& line) {
  // No current time has second -1, so each thread's first line fills its stamp before it is
  // printed.
  thread_local time_t stampSecond = -1;
  thread_local char stamp[32];
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // A thousand lines in one second cost one strftime. Only the milliseconds below are made for
  // each line.
  if (now.tv_sec != stampSecond) {
    tm parts;
    gmtime_r(&now.tv_sec, &parts);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &parts);
    stampSecond = now.tv_sec;
  }
  // tv_nsec stays under 1000000000, so the division gives 0 to 999: 7654321 ns prints as .007. The
  // Z is right because gmtime_r gave UTC.
  std::printf("%s.%03ldZ %s\n", stamp, now.tv_nsec / 1000000, line.c_str());
}

// main gives stdout a full buffer, so a line may stay there unseen until this runs. Code that logs
// outside a loop's turn has to call it itself.
void FlushLog() { std::fflush(stdout); }

// The defaults hold for each flag not given. ParseOptions fills in the rest, except
// config.randomSeed and config.turn, which main sets afterwards and before it makes any server.
struct Options {
  std::string bindAddress = "0.0.0.0";
  uint16_t port = veq::kRendezvousPort;  // the port every client sends to
  std::string metricsFile;
  std::string store;  // empty: in memory
  std::string turn;   // "a.b.c.d:port"; empty: no relay
  std::string turnSecretFile;
  uint32_t turnLifetimeSeconds = veq::kDefaultTurnLifetimeSeconds;
  size_t threads = 1;
  veq::ServerConfig config;
};

// The defaults in parentheses are plain text, not taken from Options or ServerConfig, and the
// ranges in NumericFlags are not shown here. A changed default must be changed here too.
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
    "  --threads N                         loops serving the port together, each on a\n"
    "                                      thread with its own Redis connections; a\n"
    "                                      source address always reaches the same one;\n"
    "                                      above 1 needs --store (1)\n"
    "  --help                              this text\n"
    "  --version                           the version\n"
    "\n"
    "SIGUSR1 logs the counters; SIGINT or SIGTERM stops the server.\n"
    "Exit status: 0 when stopped, 1 when it cannot run, 2 for a bad command line.\n";

// Accepts decimal digits only, from low to high inclusive. *value may be overwritten even when the
// result is false, so callers use it only on true.
bool ParseNumber(const char* text, unsigned long long low, unsigned long long high,
                 unsigned long long* value) {
  // strtoull alone would skip leading spaces and take a sign, turning "-1" into the largest value.
  // Asking for a digit first refuses those, and null and empty text with them.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  // strtoull sets errno to ERANGE on overflow but does not clear it on success, so a value left
  // from an earlier call would look like a failure.
  errno = 0;
  *value = std::strtoull(text, &end, 10);
  // "12x" fails because end stops at the x. A number too long for the type fails through errno,
  // even where high would admit the clamped result.
  return errno == 0 && *end == '\0' && *value >= low && *value <= high;
}

// kHelp and kVersion end the program with success, kBad with kExitUsage once the message is
// printed. Only kRun goes on to start the server.
enum class Parsed { kRun, kHelp, kVersion, kBad };

// A numeric flag: its name, its range and where its value goes.
struct NumericFlag {
  // Compared with the whole flag, dashes included, after any =VALUE has been cut off.
  const char* name;
  unsigned long long low;
  unsigned long long high;
  std::function<void(Options*, unsigned long long)> store;
};

// Built on the first call and shared after that. The lambdas narrow the value without a check, so
// each high bound must fit its field: 65535 is the most that port's uint16_t holds. Times are
// given in seconds and stored in milliseconds, so --lifetime 300 becomes 300000.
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
         // The bound of 100000000 is below 2^32, so the cast loses nothing.
         o->config.sourceAnswerBytesPerSecond = uint32_t(v);
       }},
      {"--threads", 1, kMaxThreads,
       [](Options* o, unsigned long long v) { o->threads = size_t(v); }},
      {"--turn-lifetime", 60, 86400,
       [](Options* o, unsigned long long v) { o->turnLifetimeSeconds = uint32_t(v); }},
      {"--subnet-requests-per-second", 0, 10000000,
       [](Options* o, unsigned long long v) { o->config.subnetRequestsPerSecond = uint32_t(v); }},
      {"--subnet-answer-bytes-per-second", 0, 1000000000,
       [](Options* o, unsigned long long v) {
         // 1000000000 also fits in 32 bits; a bound above 4294967295 would need a wider field.
         o->config.subnetAnswerBytesPerSecond = uint32_t(v);
       }},
  };
  return flags;
}

// Takes FLAG VALUE or FLAG=VALUE pairs; prints what is wrong on stderr.
Parsed ParseOptions(int argc, char** argv, Options* options) {
  // Flags apply from left to right, so a repeated one keeps its last value. --help and --version
  // return as soon as they are reached, but a bad flag before them is reported first.
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") return Parsed::kHelp;
    if (flag == "--version") return Parsed::kVersion;
    std::string value;
    bool hasValue = false;
    // Cuts at the first '=', so a value may hold more of them. "--port=7000" becomes "--port" and
    // "7000", while "--metrics-file=" has a value that is empty, which is refused differently from
    // a missing one.
    const size_t equals = flag.find('=');
    if (equals != std::string::npos) {
      value = flag.substr(equals + 1);
      flag.resize(equals);
      hasValue = true;
    } else if (i + 1 < argc) {
      // Takes the next argument whatever it looks like: in "--port --help" the text "--help" is
      // the port's value and fails as a number. The increment keeps it from being read again as a
      // flag.
      value = argv[++i];
      hasValue = true;
    }
    // Each branch below sets these three, and the checks after them turn them into one message. A
    // new flag must set known, or it is reported as unknown, and range, which completes the
    // message.
    bool known = false;
    bool good = false;
    std::string range;
    if (flag == "--bind") {
      known = true;
      in_addr parsed;
      // The parsed address is dropped; this only checks the text, which is kept for OpenUdpSockets
      // and the log.
      good = hasValue && inet_pton(AF_INET, value.c_str(), &parsed) == 1;
      if (good) options->bindAddress = value;
      range = "a dotted IPv4 address";
    } else if (flag == "--store") {
      known = true;
#ifdef VEQ_HAVE_REDIS
      std::vector<veq::RedisAddress> seeds;
      bool cluster = false;
      // Only a check as well: seeds and cluster are dropped here, and MakeServer parses the kept
      // text again for each loop.
      good = hasValue && veq::RedisStore::ParseUrl(value, &seeds, &cluster);
      range = "redis://HOST[:PORT] or redis+cluster://HOST:PORT[,HOST:PORT...]";
#else
      // Without Redis support the flag is known but refused for every value, so options.store
      // stays empty and MakeServer takes its in-memory path.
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
    // Runs for the flags handled above too, but their names are not in this table, so their result
    // stays as it was.
    for (const NumericFlag& numeric : NumericFlags()) {
      if (flag != numeric.name) continue;
      known = true;
      unsigned long long number = 0;
      good = hasValue && ParseNumber(value.c_str(), numeric.low, numeric.high, &number);
      if (good) numeric.store(options, number);
      range = "a whole number from " + std::to_string(numeric.low) + " to " +
              std::to_string(numeric.high);
    }
    // The order of these checks matters: an unknown flag has no range text to print, and a missing
    // value must be reported before a bad one, which quotes the value.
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
  // Rules between flags wait until the whole line is read, so --threads may come before --store.
  if (options->threads > 1 && options->store.empty()) {
    // Each loop's table would be its own: an invitee would miss its inviter.
    std::fprintf(stderr, "veq-rendezvous: --threads above 1 needs --store\n");
    return Parsed::kBad;
  }
  // The two sides differ only when exactly one of the flags was given.
  if (options->turn.empty() != options->turnSecretFile.empty()) {
    std::fprintf(stderr, "veq-rendezvous: --turn and --turn-secret-file go together\n");
    return Parsed::kBad;
  }
  return Parsed::kRun;
}

// Writes the counters for a textfile collector: a new file renamed over the
// old one, so that a reader never sees half of it.
void WriteMetrics(const std::string& path, const veq::ServerCounters& counters,
                  const veq::TableGauges& gauges) {
  const std::string text = veq::CountersPrometheus(counters, gauges);
  // The temporary file sits beside the target because rename replaces a file in one step only
  // within one file system.
  const std::string temporary = path + ".tmp";
  FILE* file = std::fopen(temporary.c_str(), "w");
  bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // too: buffered text may fail to reach the disk only at this point.
  if (file != nullptr) written = std::fclose(file) == 0 && written;
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    static bool reported = false;  // once: a full disk must not flood the log
    if (!reported) {
      LogLine("event=error what=metrics_file path=" + path + " reason=" +
              std::strerror(errno));
    }
    reported = true;
    // Drops the partial file. The metrics from the last successful write stay in place under path,
    // and the next period tries again.
    std::remove(temporary.c_str());
  }
}

// main calls this before it opens sockets or starts loops, so a signal that arrives during the
// rest of the start sets its flag and is acted on once the loops run.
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

// A server for one loop, with its own store; `index` tells the loops' random
// draws apart.
std::unique_ptr<veq::RendezvousServer> MakeServer(const Options& options, size_t index) {
  veq::ServerConfig config = options.config;
  // Loop 0 keeps the seed as drawn. The step is odd, so its multiples modulo 2^64 differ for
  // different indexes, and no two loops start from the same seed.
  config.randomSeed += index * 0x9E3779B97F4A7C15ull;
  if (options.store.empty()) return std::make_unique<veq::RendezvousServer>(config, LogLine);
#ifdef VEQ_HAVE_REDIS
  // ParseOptions accepted this text before storing it, so the result is not checked again.
  std::vector<veq::RedisAddress> seeds;
  bool cluster = false;
  veq::RedisStore::ParseUrl(options.store, &seeds, &cluster);
  auto store = std::make_unique<veq::RedisStore>(std::move(seeds), cluster,
                                                 config.registrationLifetimeMs,
                                                 config.pairedLingerMs, config.randomSeed, LogLine);
  // Unreachable now is logged and retried: the service starts either way.
  store->Connect(MonotonicMs());
  // The server takes over the store, so each loop has its own Redis connections and shares none
  // with another thread.
  return std::make_unique<veq::RendezvousServer>(config, std::move(store), LogLine);
#else
  return nullptr;  // the flag's parser refused the store
#endif
}

// The counters of all the loops as one.
void Totals(const std::vector<std::unique_ptr<veq::ServerLoop>>& loops,
            veq::ServerCounters* counters, veq::TableGauges* gauges) {
  *counters = veq::ServerCounters();
  *gauges = veq::TableGauges();
  // The loops are read one after another while they may still be serving, so the sums are not of a
  // single instant. They are exact once the loops have returned.
  for (const auto& loop : loops) {
    veq::ServerCounters oneCounters;
    veq::TableGauges oneGauges;
    loop->Snapshot(&oneCounters, &oneGauges);
    veq::AddCounters(counters, oneCounters);
    veq::AddGauges(gauges, oneGauges);
  }
}

// Several loops on threads of their own; this thread takes the signals,
// logs the counters and writes the metrics, from the loops' snapshots.
void RunThreads(const Options& options, const std::vector<std::unique_ptr<veq::ServerLoop>>& loops) {
  // One descriptor is shared by all the loops and written once, at the stop. If it cannot be made,
  // wake is -1 and the loops notice stopRequested by themselves.
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  // The loops' threads are started with the signals blocked: this one takes them.
  sigset_t before;
  // A new thread inherits the mask of the one that starts it, so blocking has to come before the
  // first thread is made.
  pthread_sigmask(SIG_BLOCK, &signals, &before);
  std::vector<std::thread> threads;
  for (const auto& loop : loops) {
    // A plain pointer is enough: the caller's loops outlive the threads, which are joined before
    // this function returns. The null callback leaves counters and metrics to this thread.
    veq::ServerLoop* serving = loop.get();
    threads.emplace_back([serving, wake] { serving->Run(stopRequested, wake, nullptr); });
  }
  // A signal that came while the threads were starting is delivered now, and its flag is seen by
  // the loop below.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  veq::ServerCounters counters;
  veq::TableGauges gauges;
  uint64_t nextMetrics = MonotonicMs() + kMetricsEveryMs;
  while (!stopRequested.load()) {
    // The times are unsigned, so a deadline already passed must skip the subtraction, which would
    // wrap. With nextMetrics at 5000 and a signal at 4300, the counters are logged at once and the
    // next turn sleeps the remaining 700 ms.
    const uint64_t now = MonotonicMs();
    // A signal ends the sleep early (no SA_RESTART).
    if (now < nextMetrics) poll(nullptr, 0, static_cast<int>(nextMetrics - now));
    // Reads and clears in one step, so a signal that arrives during the logging is kept for the
    // next turn.
    if (countersRequested.exchange(false)) {
      Totals(loops, &counters, &gauges);
      LogLine("event=counters " + veq::CountersLine(counters, gauges));
      FlushLog();
    }
    if (MonotonicMs() >= nextMetrics) {
      if (!options.metricsFile.empty()) {
        Totals(loops, &counters, &gauges);
        WriteMetrics(options.metricsFile, counters, gauges);
      }
      // Counted from now, not from the old deadline, so that a slow write is not followed by a
      // burst of late ones.
      nextMetrics = MonotonicMs() + kMetricsEveryMs;
    }
  }
  // An eventfd takes a 64-bit integer and refuses anything shorter.
  const uint64_t one = 1;
  if (wake >= 0 && write(wake, &one, sizeof one) < 0) {
    // The loops still see the stop within a poll interval.
  }
  // The descriptor is closed only after the joins: a loop still polling it could otherwise find
  // its number reused for something else.
  for (std::thread& thread : threads) thread.join();
  if (wake >= 0) close(wake);
}

}  // namespace

// The order of the steps counts: the seed and the TURN maker must be in options.config before
// MakeServer copies it, and the sockets must be open before the loops that serve them are made.
int main(int argc, char** argv) {
  // Static because stdio keeps using the buffer after main returns, when exit flushes stdout.
  static char logBuffer[1 << 16];  // FlushLog writes it out every turn
  // Must come before anything is written to stdout. Without it a terminal would get each line on
  // its own.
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
  // random_device gives 32 bits a call, so the first draw is moved to the upper half and the
  // second fills the lower: 0x11111111 and 0x22222222 make 0x1111111122222222.
  options.config.randomSeed = (options.config.randomSeed << 32) ^ std::random_device{}();

  // Declared outside the block so that it outlives the loops, whose configurations carry its
  // Maker().
  std::unique_ptr<veq::TurnCredentials> turn;
  if (!options.turn.empty()) {
    std::string secret;
    std::string error;
    if (!veq::ReadTurnSecret(options.turnSecretFile, &secret, &error)) {
      std::fprintf(stderr, "veq-rendezvous: --turn-secret-file %s: %s\n",
                   options.turnSecretFile.c_str(), error.c_str());
      return EXIT_FAILURE;
    }
    // The clock is wall time in seconds since the epoch. MonotonicMs would not do for a
    // credential, as its zero point means nothing on another machine.
    turn = std::make_unique<veq::TurnCredentials>(
        options.turn, std::move(secret), options.turnLifetimeSeconds,
        [] { return static_cast<int64_t>(std::time(nullptr)); });
    options.config.turn = turn->Maker();
  }

  InstallSignals();
  std::vector<int> fds;
  if (!veq::OpenUdpSockets(options.bindAddress, options.port, options.threads, &fds)) {
    std::fprintf(stderr, "veq-rendezvous: cannot bind %s:%u: %s\n", options.bindAddress.c_str(),
                 options.port, std::strerror(errno));
    return EXIT_FAILURE;
  }
  std::vector<std::unique_ptr<veq::ServerLoop>> loops;
  // Socket i goes to loop i. With a Redis store, MakeServer also makes its first attempt to
  // connect here, before the listening line is logged.
  for (size_t i = 0; i < fds.size(); ++i) {
    loops.push_back(std::make_unique<veq::ServerLoop>(fds[i], MakeServer(options, i), LogLine,
                                                      FlushLog));
  }
  LogLine("event=listening on=" + options.bindAddress + ":" + std::to_string(options.port) +
          " version=" + VEQ_RENDEZVOUS_VERSION +
          " store=" + (options.store.empty() ? std::string("memory") : options.store) +
          " max_registrations=" + std::to_string(options.config.maxRegistrations) +
          (options.turn.empty() ? std::string()
                                : " turn=" + options.turn + " turn_lifetime=" +
                                      std::to_string(options.turnLifetimeSeconds)) +
          (options.threads > 1 ? " threads=" + std::to_string(options.threads) : std::string()));
  // No loop has run yet to flush this line.
  FlushLog();
  veq::ServerCounters counters;
  veq::TableGauges gauges;
  // Puts a metrics file in place at the start instead of one period later.
  Totals(loops, &counters, &gauges);
  if (!options.metricsFile.empty()) WriteMetrics(options.metricsFile, counters, gauges);

  if (loops.size() == 1) {
    // One loop, on this thread: the signals end its poll, and it logs the
    // counters and writes the metrics itself.
    veq::RendezvousServer& server = loops[0]->server();
    uint64_t nextMetrics = MonotonicMs() + kMetricsEveryMs;
    // The callback runs on the loop's own thread, so it may read the server's counters directly
    // where RunThreads needs snapshots. -1 stands for no wake descriptor, as a signal interrupts
    // this thread's poll itself. The logged line needs no flush here: the loop was given FlushLog
    // for its turns.
    loops[0]->Run(stopRequested, -1, [&](uint64_t now) {
      if (now >= nextMetrics) {
        if (!options.metricsFile.empty()) {
          WriteMetrics(options.metricsFile, server.counters(), server.gauges());
        }
        nextMetrics = now + kMetricsEveryMs;
      }
      if (countersRequested.exchange(false)) {
        LogLine("event=counters " + veq::CountersLine(server.counters(), server.gauges()));
      }
    });
  } else {
    RunThreads(options, loops);
  }
  // The loops have returned, so these totals are final for the log and the last metrics file.
  Totals(loops, &counters, &gauges);
  LogLine("event=stopping " + veq::CountersLine(counters, gauges));
  FlushLog();
  if (!options.metricsFile.empty()) WriteMetrics(options.metricsFile, counters, gauges);
  loops.clear();  // before their sockets close
  // The descriptors are closed here, once for each socket OpenUdpSockets returned.
  for (const int fd : fds) close(fd);
  return EXIT_SUCCESS;
}
