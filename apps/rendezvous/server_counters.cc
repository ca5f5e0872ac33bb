/*
 * Sums the server's counts and renders them as text. AddCounters and AddGauges fold one set of
 * figures into a running total, field by field. Both output functions then walk the single table
 * built by Figures: CountersLine writes it as one log line, CountersPrometheus as Prometheus
 * exposition text. A figure therefore has to be listed in Figures to appear in either output, and
 * the order of the rows there shapes both. Nothing here keeps state between calls.
 */
#include "apps/rendezvous/server_counters.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

namespace veq {

// Treats both structs as plain arrays of uint64_t, so a field added to ServerCounters is summed
// without a change here. That holds only while each field is a uint64_t for which addition is the
// right way to combine: a peak or an up/down flag belongs in TableGauges, where the rule is chosen
// per field.
void AddCounters(ServerCounters* sum, const ServerCounters& more) {
  // Every field is a count: they add up one by one, new ones included.
  static_assert(std::is_trivially_copyable<ServerCounters>::value &&
                    sizeof(ServerCounters) % sizeof(uint64_t) == 0,
                "ServerCounters holds uint64_t counts only");
  constexpr size_t kFields = sizeof(ServerCounters) / sizeof(uint64_t);
  // Local arrays filled by memcpy, because indexing from one struct member to the next through a
  // pointer is not defined in C++. The assertion above makes the division exact, so the arrays
  // cover the whole struct.
  uint64_t a[kFields];
  uint64_t b[kFields];
  std::memcpy(a, sum, sizeof a);
  std::memcpy(b, &more, sizeof b);
  for (size_t i = 0; i < kFields; ++i) a[i] += b[i];
  // Written back only after both inputs were copied, so passing the same object twice simply
  // doubles it.
  std::memcpy(sum, a, sizeof a);
}

// Unlike the counters, gauges do not all add up, so each field is combined by name: amounts are
// summed, storeUp takes the minimum and storeInFlightPeak the maximum.
void AddGauges(TableGauges* sum, const TableGauges& more) {
  // Counts the seventeen 8-byte fields handled below. Adding a field changes the size and stops
  // the build until someone picks its rule here and updates the number.
  static_assert(sizeof(TableGauges) == 17 * 8, "a new gauge: say here how loops add it up");
  sum->registrations += more.registrations;
  sum->paired += more.paired;
  sum->capacity += more.capacity;
  // A plain sum of counts, not a union of addresses: one that is held in both sets counts twice.
  // The same goes for the other source and subnet figures.
  sum->sources += more.sources;
  sum->overLimitSources += more.overLimitSources;
  sum->trackedSources += more.trackedSources;
  sum->trackedSubnets += more.trackedSubnets;
  sum->expired += more.expired;
  sum->evictedOverLimit += more.evictedOverLimit;
  sum->evictedPaired += more.evictedPaired;
  // One part whose store is down pulls the total down: 1 and 0 give 0. For the same reason a total
  // that starts with storeUp at 0 stays at 0, whatever is added to it.
  sum->storeUp = std::min(sum->storeUp, more.storeUp);
  sum->storeFailures += more.storeFailures;
  sum->extensionEntries += more.extensionEntries;
  sum->storeInFlight += more.storeInFlight;
  // Peaks may have been reached at different moments, so adding them could report a load that
  // never occurred. Peaks of 5 and 8 give 8, the highest of any one part; the summed storeInFlight
  // can thus exceed this figure.
  sum->storeInFlightPeak = std::max(sum->storeInFlightPeak, more.storeInFlightPeak);
  sum->storeScriptReloads += more.storeScriptReloads;
  sum->storeRedirects += more.storeRedirects;
}

namespace {

enum class Kind { kCounter, kGauge };

// One row of the output table. The strings are borrowed pointers to literals, which outlive any
// row, while the value is copied when the table is built.
struct Figure {
  const char* name;      // in the log line
  const char* metric;    // Prometheus name after the prefix
  // Rows that share a metric differ only by this label. The evicted family uses it too.
  const char* label;     // reason="..." for the dropped family, else null
  const char* help;
  Kind kind;
  uint64_t value;
};

// Rows with the same metric must stay next to each other, since CountersPrometheus compares a row
// only with the one before it. Names must be unique, as they are the only thing telling rows apart
// in the log line.
std::vector<Figure> Figures(const ServerCounters& c, const TableGauges& g) {
  const Kind counter = Kind::kCounter;
  const Kind gauge = Kind::kGauge;
  // Shared by the whole dropped_total family; only the first row's help text is printed for a
  // family.
  const char* dropped = "registrations refused or datagrams dropped, by reason";
  // The kind follows how a number behaves, not which struct holds it: expired, the evictions and
  // the store's failures, reloads and redirects come from TableGauges yet only count up, so they
  // are marked as counters. Metric names of counters end in _total, those of gauges do not.
  return {
      {"datagrams", "datagrams_total", nullptr, "datagrams received", counter, c.datagrams},
      {"inviters", "inviter_registrations_total", nullptr, "new inviter registrations", counter,
       c.inviterRegistrations},
      {"invitees", "invitee_registrations_total", nullptr, "invitee registrations that paired",
       counter, c.inviteeRegistrations},
      {"repeated", "repeated_registrations_total", nullptr,
       "registrations repeated and answered as before", counter, c.repeatedRegistrations},
      {"rebound", "rebound_registrations_total", nullptr,
       "registrations repeated from a new port of the same address", counter,
       c.reboundRegistrations},
      {"pairings", "pairings_total", nullptr, "pairings made", counter, c.pairings},
      {"bad_frame", "dropped_total", "bad_frame", dropped, counter, c.badFrame},
      {"bad_message", "dropped_total", "bad_message", dropped, counter, c.badMessage},
      {"unhandled_type", "dropped_total", "unhandled_type", dropped, counter, c.unhandledType},
      {"unknown_storage_id", "dropped_total", "unknown_storage_id", dropped, counter,
       c.unknownStorageId},
      {"key_mismatch", "dropped_total", "key_mismatch", dropped, counter, c.keyMismatch},
      {"already_paired", "dropped_total", "already_paired", dropped, counter, c.alreadyPaired},
      {"table_full", "dropped_total", "table_full", dropped, counter, c.tableFull},
      {"rate_limited", "dropped_total", "rate_limited", dropped, counter, c.rateLimited},
      {"subnet_rate_limited", "dropped_total", "subnet_rate_limited", dropped, counter,
       c.subnetRateLimited},
      {"store_unavailable", "dropped_total", "store_unavailable", dropped, counter,
       c.storeUnavailable},
      {"answers", "answers_total", nullptr, "datagrams sent", counter, c.answers},
      {"answer_bytes", "answer_bytes_total", nullptr, "bytes sent", counter, c.answerBytes},
      {"answers_limited", "answers_limited_total", nullptr,
       "answers left unsent: their source's answer budget was spent", counter,
       c.answersLimited},
      {"subnet_answers_limited", "subnet_answers_limited_total", nullptr,
       "answers left unsent because the budget of their source's /24 was spent", counter,
       c.subnetAnswersLimited},
      {"ext_hellos", "extension_hellos_total", nullptr,
       "EXT_HELLO taken from a registration's endpoint", counter, c.extHellos},
      {"ext_grants", "extension_grants_total", nullptr, "EXT_GRANT sent", counter, c.extGrants},
      {"ext_credentials", "extension_credentials_total", nullptr,
       "grants that carried a TURN credential", counter, c.extCredentials},
      {"ext_peers", "extension_peers_total", nullptr, "EXT_PEER sent", counter, c.extPeers},
      {"ext_relay_forwards", "extension_relay_forwards_total", nullptr,
       "EXT_RELAY_ADDRESS passed on to a peer", counter, c.extRelayForwards},
      {"ext_forwards_limited", "extension_forwards_limited_total", nullptr,
       "EXT_RELAY_ADDRESS not passed on: the client's share was spent", counter,
       c.extForwardsLimited},
      {"ext_unknown_sender", "extension_unknown_sender_total", nullptr,
       "extension messages not from a live registration's endpoint, or with no peer to tell",
       counter, c.extUnknownSender},
      {"ext_table_full", "extension_table_full_total", nullptr,
       "hellos the extension table had no room for", counter, c.extTableFull},
      {"ext_hellos_parked", "extension_hellos_parked_total", nullptr,
       "hellos that found no registration, held for one the store may still be deciding",
       counter,
       c.extHellosParked},
      {"expired", "expired_total", nullptr, "registrations whose time ran out", counter,
       g.expired},
      {"evicted_over_limit", "evicted_total", "over_limit_source",
       "registrations dropped to make room", counter, g.evictedOverLimit},
      {"evicted_paired", "evicted_total", "paired", "registrations dropped to make room",
       counter, g.evictedPaired},
      {"held", "registrations", nullptr, "registrations held", gauge, g.registrations},
      {"held_paired", "paired_registrations", nullptr,
       "paired registrations kept for repeats", gauge, g.paired},
      {"capacity", "capacity", nullptr, "registrations the table may hold", gauge, g.capacity},
      {"sources", "sources", nullptr, "addresses holding unpaired registrations", gauge,
       g.sources},
      {"over_limit_sources", "over_limit_sources", nullptr,
       "addresses holding more than their share", gauge, g.overLimitSources},
      {"tracked_sources", "tracked_sources", nullptr, "addresses the rate limits remember",
       gauge, g.trackedSources},
      {"tracked_subnets", "tracked_subnets", nullptr, "/24s the aggregate limits remember",
       gauge, g.trackedSubnets},
      {"store_up", "store_up", nullptr, "1 while the registration store answers", gauge,
       g.storeUp},
      {"store_failures", "store_failures_total", nullptr,
       "commands or connections to the shared store that failed", counter, g.storeFailures},
      {"ext_entries", "extension_entries", nullptr,
       "clients that said hello the extension table follows", gauge, g.extensionEntries},
      {"store_in_flight", "store_in_flight", nullptr,
       "requests sent to the shared store and not yet answered", gauge, g.storeInFlight},
      {"store_in_flight_peak", "store_in_flight_peak", nullptr,
       "the most requests the shared store had at once", gauge, g.storeInFlightPeak},
      {"store_script_reloads", "store_script_reloads_total", nullptr,
       "requests sent again with the script's text: the store had forgotten it", counter,
       g.storeScriptReloads},
      {"store_out_of_order", "store_out_of_order_total", nullptr,
       "store decisions that came back after that of a request asked later", counter,
       c.storeOutOfOrder},
      {"store_redirects", "store_redirects_total", nullptr,
       "cluster redirections (MOVED, ASK) followed", counter, g.storeRedirects},
  };
}

}  // namespace

// Gives space-separated name=value pairs in table order, such as "datagrams=12 inviters=3 ...".
// Zeros are written too, so each line has the same fields, and no newline is added at the end.
std::string CountersLine(const ServerCounters& counters, const TableGauges& gauges) {
  std::string line;
  for (const Figure& figure : Figures(counters, gauges)) {
    if (!line.empty()) line += ' ';
    line += figure.name;
    line += '=';
    line += std::to_string(figure.value);
  }
  return line;
}

// Writes one sample line per row, with the HELP and TYPE lines once ahead of each metric family.
// The two eviction rows, for example, give one header pair followed by
// veq_rendezvous_evicted_total{reason="over_limit_source"} and the same name with reason="paired".
std::string CountersPrometheus(const ServerCounters& counters, const TableGauges& gauges) {
  std::string text;
  std::string previous;
  for (const Figure& figure : Figures(counters, gauges)) {
    const std::string name = std::string("veq_rendezvous_") + figure.metric;
    // The format allows one HELP and one TYPE line per metric name, so a repeated name skips them.
    // The first row always gets its header, because the prefixed name never equals the initially
    // empty string.
    if (name != previous) {  // a family's lines follow each other
      text += "# HELP " + name + " " + figure.help + "\n";
      text += "# TYPE " + name + (figure.kind == Kind::kCounter ? " counter\n" : " gauge\n");
      previous = name;
    }
    text += name;
    // Label values go out unescaped, so those in the table must contain no quote, backslash or
    // newline. A row with a null label gets no braces at all.
    if (figure.label != nullptr) text += std::string("{reason=\"") + figure.label + "\"}";
    text += ' ';
    text += std::to_string(figure.value);
    // Ends the last sample as well, since the exposition format requires the text to finish with a
    // line feed.
    text += '\n';
  }
  return text;
}

}  // namespace veq
