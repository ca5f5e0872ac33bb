// CPU per registration, per pairing and per refusal of the rendezvous
// server's message handling, and its memory per registration, with 1,000,
// 100,000 and 1,000,000 registrations held. No sockets: the datagrams are
// handed to the handler as the server's loop would, on one thread, and the
// figures are process CPU time per datagram handled.
//
// At each size the table is filled to its bound with inviters spread over the
// registration lifetime, each from its own address. Then, on a virtual clock:
//   refusal       new inviters while the table is full and nothing is due
//   registration  new inviters once the oldest fall due: each new one takes
//                 the place of one that expires, so the table stays full
//   pairing       invitees for the registrations just made
//
//   veq-rendezvous-table-bench [largest size]     (default 1000000)
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/bench/registration_frames.h"
#include "apps/rendezvous/rendezvous_server.h"

namespace {

using veq::Endpoint;
using veq::OutgoingDatagram;
using veq::RendezvousServer;

constexpr uint64_t kLifetimeMs = 300 * 1000;
constexpr size_t kOperations = 20000;  // timed per phase, at most the size

double CpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

size_t ResidentBytes() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  unsigned long long pages = 0;
  unsigned long long resident = 0;
  if (statm != nullptr) {
    if (std::fscanf(statm, "%llu %llu", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<size_t>(resident) * 4096;
}

Endpoint SourceOf(uint64_t number) {
  // 10.0.0.0/8 and 11.0.0.0/8: one address per registration, never sent to.
  const uint64_t n = number + 1;
  return Endpoint{std::to_string(10 + ((n >> 24) & 1)) + "." + std::to_string((n >> 16) & 255) +
                      "." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255),
                  3030};
}

struct Datagram {
  std::vector<uint8_t> bytes;
  Endpoint from;
  uint64_t atMs;
};

// Handles `datagrams` and returns the CPU seconds they took; the answers'
// storage ids go to `storageIds` when given.
double Run(RendezvousServer* server, const std::vector<Datagram>& datagrams,
           std::vector<std::string>* storageIds) {
  std::vector<OutgoingDatagram> out;
  std::vector<std::vector<uint8_t>> replies;
  const double start = CpuSeconds();
  for (const Datagram& datagram : datagrams) {
    out.clear();
    server->HandleDatagram(datagram.bytes.data(), datagram.bytes.size(), datagram.from,
                           datagram.atMs, &out);
    if (storageIds != nullptr && !out.empty()) replies.push_back(std::move(out[0].bytes));
  }
  const double spent = CpuSeconds() - start;
  for (const std::vector<uint8_t>& reply : replies) {
    veq::bench::Answer answer;
    if (veq::bench::ParseAnswer(reply.data(), reply.size(), &answer)) {
      storageIds->push_back(answer.storageId);
    }
  }
  return spent;
}

Datagram Inviter(uint64_t number, uint64_t atMs) {
  return Datagram{veq::bench::InviterFrame(veq::bench::Identifier('s', number),
                                           veq::bench::Identifier('c', number)),
                  SourceOf(number), atMs};
}

void Measure(size_t held) {
  veq::ServerConfig config;
  config.maxRegistrations = held;
  config.registrationLifetimeMs = kLifetimeMs;
  config.sourceRequestsPerSecond = 0;  // one address per registration anyway
  config.sourceAnswerBytesPerSecond = 0;
  config.randomSeed = 1;
  const size_t before = ResidentBytes();
  RendezvousServer server(config, nullptr);

  // Registration i is made at i * lifetime / held, and falls due a lifetime later.
  const uint64_t spacingUs = kLifetimeMs * 1000 / held;
  std::vector<Datagram> batch;
  for (uint64_t i = 0; i < held; ++i) {
    batch.push_back(Inviter(i, i * spacingUs / 1000));
    if (batch.size() == 10000 || i + 1 == held) {
      Run(&server, batch, nullptr);
      batch.clear();
    }
  }
  const size_t filled = ResidentBytes();
  const double bytesPerRegistration =
      static_cast<double>(filled - before) / static_cast<double>(server.registrations());

  // Refusals: full, and the first registration falls due only at the lifetime.
  const size_t operations = held < kOperations ? held : kOperations;
  for (uint64_t i = 0; i < operations; ++i) batch.push_back(Inviter(held + i, kLifetimeMs - 1));
  const double refusal = Run(&server, batch, nullptr) / static_cast<double>(operations);
  batch.clear();
  const uint64_t refused = server.counters().tableFull;

  // Registrations in the steady state: each new one as an old one falls due.
  const uint64_t first = held + operations;
  for (uint64_t i = 0; i < operations; ++i) {
    batch.push_back(Inviter(first + i, kLifetimeMs + i * spacingUs / 1000));
  }
  std::vector<std::string> storageIds;
  const double registration = Run(&server, batch, &storageIds) / static_cast<double>(operations);
  const uint64_t pairAtMs = batch.back().atMs;
  batch.clear();

  for (uint64_t i = 0; i < storageIds.size(); ++i) {
    const uint64_t number = first + i;
    batch.push_back(Datagram{
        veq::bench::InviteeFrame(storageIds[i], veq::bench::Identifier('s', number),
                                 veq::bench::Identifier('c', number),
                                 veq::bench::Identifier('d', number),
                                 veq::bench::Identifier('t', number)),
        SourceOf(number + (1u << 24)), pairAtMs});
  }
  const double pairing = Run(&server, batch, nullptr) / static_cast<double>(batch.size());
  const bool sound = refused == operations && storageIds.size() == operations &&
                     server.counters().pairings == operations &&
                     server.registrations() == held;
  std::printf("%9zu held  registration %6.2f us  pairing %6.2f us  refusal %6.2f us  "
              "memory %4.0f bytes/registration%s\n",
              held, registration * 1e6, pairing * 1e6, refusal * 1e6, bytesPerRegistration,
              sound ? "" : "  (CHECK FAILED: counts differ from the plan)");
}

}  // namespace

int main(int argc, char** argv) {
  const size_t largest = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  std::printf("rendezvous table: process CPU per datagram handled, %zu of each kind timed\n",
              kOperations);
  std::printf("yardstick: the same at every size; before the time-ordered table a refusal "
              "scanned the table (160 us at 4,096 held, 6.9 ms at 50,000, 41.5 ms at "
              "200,000) and one core answered 27,000 to 49,000 registrations a second "
              "(20 to 37 us each); memory about 515 bytes a registration\n");
  for (size_t held : {size_t{1000}, size_t{100000}, size_t{1000000}}) {
    if (held <= largest) Measure(held);
  }
  return 0;
}
