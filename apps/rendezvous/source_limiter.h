// SourceLimiter: how much one source address may ask of the server and how
// much it is sent back, as two token buckets per address.
//
//   - requests: `requestsPerSecond`, with a burst of two seconds' worth;
//   - answer bytes: what the address itself sent in admitted requests plus
//     `answerBytesPerSecond`, with a burst of four seconds' worth. A flood
//     with a forged source address is thereby reflected at most with the
//     bytes it sent, plus that small allowance.
//
// A limit of 0 turns that bucket off. An address idle long enough for both
// buckets to be full again is forgotten, and at most `maxTracked` addresses
// are kept (the least recently seen goes first), so a flood from many forged
// addresses costs bounded memory.
//
// AddressLimiter holds two of them: one by source address, one by the
// address's /24, so that a flood spread over many addresses of one network
// is held to one aggregate rate and answer budget.
//
// Threads: one (the server's loop); no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "apps/rendezvous/intrusive_list.h"

namespace veq {

struct SourceLimits {
  uint32_t requestsPerSecond = 0;
  uint32_t answerBytesPerSecond = 0;
  size_t maxTracked = 0;
};

class SourceLimiter {
 public:
  explicit SourceLimiter(const SourceLimits& limits);
  SourceLimiter(const SourceLimiter&) = delete;
  SourceLimiter& operator=(const SourceLimiter&) = delete;

  // One request of `bytes` from `address` (IPv4, host byte order) at `nowMs`:
  // false when the address is over its request rate.
  bool AdmitRequest(uint32_t address, size_t bytes, uint64_t nowMs);

  // Takes `bytes` from the answer budget of `address`, whose request is being
  // answered: false, and nothing taken, when they do not fit.
  bool ChargeAnswer(uint32_t address, size_t bytes, uint64_t nowMs);

  size_t tracked() const { return sources_.size(); }

 private:
  struct Source {
    uint32_t address = 0;
    uint64_t refilledMs = 0;
    uint64_t requestTokens = 0;  // thousandths of a request
    uint64_t answerTokens = 0;   // thousandths of a byte
    ListLink<Source> byUse;
  };

  Source* Touch(uint32_t address, uint64_t nowMs);
  void Forget(uint64_t nowMs);

  const SourceLimits limits_;
  const uint64_t requestCap_;
  const uint64_t answerCap_;
  const uint64_t idleMs_;
  std::unordered_map<uint32_t, Source> sources_;
  IntrusiveList<Source, &Source::byUse> byUse_;  // least recently seen first
};

// The part of an IPv4 address (host byte order) the aggregate limits count
// by: its /24.
constexpr uint32_t kSubnetMask = 0xFFFFFF00;

enum class Admission { kAdmitted, kSourceLimited, kSubnetLimited };

class AddressLimiter {
 public:
  AddressLimiter(const SourceLimits& source, const SourceLimits& subnet)
      : sources_(source), subnets_(subnet) {}

  // A request is admitted when both its address and its /24 have room; the
  // address's own limit is asked first, and a request it refuses costs its
  // /24 nothing.
  Admission AdmitRequest(uint32_t address, size_t bytes, uint64_t nowMs) {
    if (!sources_.AdmitRequest(address, bytes, nowMs)) return Admission::kSourceLimited;
    if (!subnets_.AdmitRequest(address & kSubnetMask, bytes, nowMs)) {
      return Admission::kSubnetLimited;
    }
    return Admission::kAdmitted;
  }

  // An answer goes when both budgets have room. One that the /24's budget
  // refuses has still been taken from the address's: it errs on the side of
  // sending less.
  Admission ChargeAnswer(uint32_t address, size_t bytes, uint64_t nowMs) {
    if (!sources_.ChargeAnswer(address, bytes, nowMs)) return Admission::kSourceLimited;
    if (!subnets_.ChargeAnswer(address & kSubnetMask, bytes, nowMs)) {
      return Admission::kSubnetLimited;
    }
    return Admission::kAdmitted;
  }

  size_t trackedSources() const { return sources_.tracked(); }
  size_t trackedSubnets() const { return subnets_.tracked(); }

 private:
  SourceLimiter sources_;
  SourceLimiter subnets_;
};

}  // namespace veq
