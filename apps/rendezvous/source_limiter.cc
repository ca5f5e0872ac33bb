/*
 * Keeps two token buckets per address, refilled from elapsed time when the address is touched, not
 * by a timer. AdmitRequest spends a request token and credits the request's bytes; ChargeAnswer
 * spends that credit, so it belongs after the admission. Both go through Touch, which also evicts,
 * so the map and the use list have to change together.
 */
#include "apps/rendezvous/source_limiter.h"

#include <algorithm>

namespace veq {

namespace {

constexpr uint64_t kMilli = 1000;
constexpr uint64_t kRequestBurstSeconds = 2;
constexpr uint64_t kAnswerBurstSeconds = 4;

}  // namespace

// At least one address is tracked even when maxTracked is 0, otherwise Forget would erase the
// entry Touch is about to return.
SourceLimiter::SourceLimiter(const SourceLimits& limits)
    : limits_{limits.requestsPerSecond, limits.answerBytesPerSecond,
              std::max<size_t>(1, limits.maxTracked)},
      requestCap_(limits.requestsPerSecond * kRequestBurstSeconds * kMilli),
      answerCap_(limits.answerBytesPerSecond * kAnswerBurstSeconds * kMilli),
      // Both buckets are full again after their burst time: forgetting the
      // address then changes nothing.
      idleMs_(std::max(kRequestBurstSeconds, kAnswerBurstSeconds) * 1000) {}

void SourceLimiter::Forget(uint64_t nowMs) {
  while (!byUse_.empty() &&
         (byUse_.front()->refilledMs + idleMs_ <= nowMs || sources_.size() > limits_.maxTracked)) {
    Source* oldest = byUse_.front();
    // Unlink first: the link lives inside the map element that erase destroys.
    byUse_.Remove(oldest);
    sources_.erase(oldest->address);
  }
}

SourceLimiter::Source* SourceLimiter::Touch(uint32_t address, uint64_t nowMs) {
  auto [it, added] = sources_.try_emplace(address);
  // The use list keeps pointers into the map; they survive a rehash because unordered_map does not
  // move its elements.
  Source& source = it->second;
  if (added) {
    source.address = address;
    source.refilledMs = nowMs;
    source.requestTokens = requestCap_;
    source.answerTokens = answerCap_;
    byUse_.PushBack(&source);
    Forget(nowMs);  // drops others only: this one is the newest and not idle
    return &source;
  }
  // A time earlier than the last refill counts as none passed; the unsigned difference would wrap.
  const uint64_t elapsed = nowMs > source.refilledMs ? nowMs - source.refilledMs : 0;
  // Milliseconds times a per-second rate gives thousandths directly: 250 ms at 4 per second adds
  // 1000, one whole request.
  source.requestTokens =
      std::min(requestCap_, source.requestTokens + elapsed * limits_.requestsPerSecond);
  source.answerTokens =
      std::min(answerCap_, source.answerTokens + elapsed * limits_.answerBytesPerSecond);
  source.refilledMs = std::max(source.refilledMs, nowMs);
  byUse_.MoveToBack(&source);
  Forget(nowMs);
  return &source;
}

bool SourceLimiter::AdmitRequest(uint32_t address, size_t bytes, uint64_t nowMs) {
  if (limits_.requestsPerSecond == 0 && limits_.answerBytesPerSecond == 0) return true;
  Source* source = Touch(address, nowMs);
  if (limits_.requestsPerSecond != 0) {
    if (source->requestTokens < kMilli) return false;
    source->requestTokens -= kMilli;
  }
  source->answerTokens = std::min(answerCap_, source->answerTokens + bytes * kMilli);
  return true;
}

bool SourceLimiter::ChargeAnswer(uint32_t address, size_t bytes, uint64_t nowMs) {
  if (limits_.answerBytesPerSecond == 0) return true;
  Source* source = Touch(address, nowMs);
  if (source->answerTokens < bytes * kMilli) return false;
  source->answerTokens -= bytes * kMilli;
  return true;
}

}  // namespace veq
