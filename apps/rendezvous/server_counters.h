// ServerCounters: what the rendezvous server did and what it refused, as one
// log line and as Prometheus text for a textfile collector.
//
// Threads: written by the server's loop only; read by it too, or by any
// thread in a copy (server_loop.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veq {

struct ServerCounters {
  uint64_t datagrams = 0;
  uint64_t inviterRegistrations = 0;   // new ones
  uint64_t inviteeRegistrations = 0;   // ones that paired
  uint64_t repeatedRegistrations = 0;  // a registration seen again, answered as before
  uint64_t reboundRegistrations = 0;   // repeated from a new port of the same address
  uint64_t pairings = 0;
  // Dropped input, by reason.
  uint64_t badFrame = 0;          // too short, too long, wrong kind or length
  uint64_t badMessage = 0;        // header or items missing or malformed
  uint64_t unhandledType = 0;     // not a registration
  uint64_t unknownStorageId = 0;  // no live registration (never made or expired)
  uint64_t keyMismatch = 0;       // inviter seed or channel id do not match
  uint64_t alreadyPaired = 0;     // the registration is paired with another invitee
  uint64_t tableFull = 0;
  uint64_t rateLimited = 0;       // over its source's request rate
  uint64_t subnetRateLimited = 0;  // over the request rate of its source's /24
  uint64_t storeUnavailable = 0;  // the shared store could not be reached: no answer
  // Answers left unsent because their source's answer budget was spent.
  uint64_t answersLimited = 0;
  uint64_t subnetAnswersLimited = 0;  // of those, for the budget of the source's /24
  uint64_t answers = 0;
  uint64_t answerBytes = 0;
  // Decisions of a store that answers later that came back after the
  // decision of a request asked after them.
  uint64_t storeOutOfOrder = 0;
  // Extensions (extension_service.h).
  uint64_t extHellos = 0;         // hellos from a registration's endpoint
  uint64_t extGrants = 0;         // EXT_GRANT sent
  uint64_t extCredentials = 0;    // grants that carried a TURN credential
  uint64_t extPeers = 0;          // EXT_PEER sent
  uint64_t extRelayForwards = 0;  // EXT_RELAY_ADDRESS passed to a peer
  uint64_t extForwardsLimited = 0;  // EXT_RELAY_ADDRESS past a client's kMaxRelayForwards
  uint64_t extUnknownSender = 0;  // not from a live registration's endpoint (or no peer)
  uint64_t extTableFull = 0;      // hellos the extension table had no room for
  uint64_t extHellosParked = 0;   // hellos held for a registration the store may be deciding

  uint64_t dropped() const {
    return badFrame + badMessage + unhandledType + unknownStorageId + keyMismatch +
           alreadyPaired + tableFull + rateLimited + subnetRateLimited + storeUnavailable;
  }
};

// What the table holds and has dropped, beside the counters.
struct TableGauges {
  size_t registrations = 0;
  size_t paired = 0;
  size_t capacity = 0;
  size_t sources = 0;             // addresses holding unpaired registrations
  size_t overLimitSources = 0;
  size_t trackedSources = 0;      // addresses the rate limits remember
  size_t trackedSubnets = 0;      // /24s the aggregate limits remember
  uint64_t expired = 0;
  uint64_t evictedOverLimit = 0;
  uint64_t evictedPaired = 0;
  size_t storeUp = 1;             // the shared store answers (always, in memory)
  uint64_t storeFailures = 0;     // commands or connections to it that failed
  size_t extensionEntries = 0;    // clients the extension table follows
  size_t storeInFlight = 0;       // requests sent to it and not yet answered
  size_t storeInFlightPeak = 0;   // the most there ever were
  uint64_t storeScriptReloads = 0;  // requests sent again with the script's text (NOSCRIPT)
  uint64_t storeRedirects = 0;      // MOVED and ASK followed
};

// Adds `more` to `sum`: the counters of several loops of one instance
// (server_loop.h) as one. Counts add up; store_up is 1 only when every loop's
// store is up, and the peak of requests in flight is the highest one.
void AddCounters(ServerCounters* sum, const ServerCounters& more);
void AddGauges(TableGauges* sum, const TableGauges& more);

// key=value pairs on one line.
std::string CountersLine(const ServerCounters& counters, const TableGauges& gauges);

// The Prometheus text exposition format, names prefixed veq_rendezvous_.
std::string CountersPrometheus(const ServerCounters& counters, const TableGauges& gauges);

}  // namespace veq
