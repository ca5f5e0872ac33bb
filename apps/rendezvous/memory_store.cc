/*
 * Answers registration requests from a table in memory and turns each case into an outcome with
 * the registration as it then stands. An inviter's request adds an entry or finds its earlier one;
 * an invitee's must name an existing entry and match its seed and channel id before it can pair.
 * Repeated requests change nothing once paired, so a client that asks again gets the same partner.
 */
#include "apps/rendezvous/memory_store.h"

namespace veq {

namespace {

// For outcomes that have a registration to report. The refusals below leave that part at its
// defaults.
StoreResult Result(StoreOutcome outcome, const Registration& registration) {
  StoreResult result;
  result.outcome = outcome;
  result.registration.storageId = registration.storageId;
  result.registration.paired = registration.paired;
  result.registration.inviter = registration.inviter;
  // The invitee is set only in a paired registration, so it must not be read otherwise.
  if (registration.paired) result.registration.invitee = *registration.invitee;
  return result;
}

}  // namespace

StoreResult MemoryStore::Inviter(const Party& inviter, uint64_t nowMs) {
  bool found = false;
  Registration* registration = table_.Add(inviter, nowMs, &found);
  if (registration == nullptr) {
    StoreResult full;
    full.outcome = StoreOutcome::kFull;
    return full;
  }
  if (!found) return Result(StoreOutcome::kNew, *registration);
  // Say port 4000 is recorded and the request comes from 5000. Unpaired, 5000 replaces it and the
  // result is kRebound; paired, 4000 stays and the result is kRepeatOtherPort.
  if (registration->inviter.port == inviter.port) {
    return Result(StoreOutcome::kRepeat, *registration);
  }
  if (registration->paired) return Result(StoreOutcome::kRepeatOtherPort, *registration);
  // The NAT gave the client a new mapping: the invitee must be sent there.
  registration->inviter.port = inviter.port;
  return Result(StoreOutcome::kRebound, *registration);
}

StoreResult MemoryStore::Invitee(uint32_t storageId, std::string_view inviterSeed,
                                         std::string_view inviterChannelId,
                                         const Party& invitee, uint64_t nowMs) {
  StoreResult result;
  Registration* registration = table_.Find(storageId, nowMs);
  if (registration == nullptr) {
    result.outcome = StoreOutcome::kUnknownStorageId;
    return result;
  }
  // Checked before the pairing state, so a caller with the wrong keys does not learn whether the
  // entry is paired.
  if (registration->inviter.seed() != inviterSeed ||
      registration->inviter.channelId() != inviterChannelId) {
    result.outcome = StoreOutcome::kKeyMismatch;
    return result;
  }
  if (registration->paired) {
    const Party& paired = *registration->invitee;
    // The first invitee keeps the place; only the same client may ask again, from whichever port.
    if (!paired.SameClient(invitee)) {
      result.outcome = StoreOutcome::kAlreadyPaired;
      return result;
    }
    return Result(paired.port == invitee.port ? StoreOutcome::kRepeat
                                              : StoreOutcome::kRepeatOtherPort,
                  *registration);
  }
  table_.Pair(registration, invitee, nowMs);
  return Result(StoreOutcome::kPaired, *registration);
}

void MemoryStore::Gauges(TableGauges* gauges) const {
  gauges->registrations = table_.size();
  gauges->paired = table_.paired();
  gauges->capacity = table_.capacity();
  gauges->sources = table_.sources();
  gauges->overLimitSources = table_.overLimitSources();
  gauges->expired = table_.counters().expired;
  gauges->evictedOverLimit = table_.counters().evictedOverLimit;
  gauges->evictedPaired = table_.counters().evictedPaired;
}

}  // namespace veq
