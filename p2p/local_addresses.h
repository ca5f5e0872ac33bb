// LocalAddressList: the host's own IPv4 addresses as dotted text, found once
// per process, and the process's reachability (whether the rendezvous server
// sees the host under one of them).
//
// The process-wide list takes the addresses of the interfaces that are up, in
// interface order, at most kLocalAddressSlots, with 127.0.0.1 only when there
// is no other: every network namespace of a machine shares one host name, so
// resolving that name cannot tell the namespaces' addresses apart.
//
// Threads: the addresses are fixed at construction and read from any thread.
// Reachability is decided by the dispatcher thread and read from any thread;
// it is atomic and changes at most once, from unknown.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace veq {

constexpr int kLocalAddressSlots = 8;
constexpr size_t kAddressSlotSize = 24;  // bytes, at most 23 characters

enum Reachability : int32_t {
  kReachabilityUnknown = -1,  // until the first registration reply
  kReachabilityPublic = 0,
  kReachabilityBehindNat = 1,
};

class LocalAddressList {
 public:
  // The first kLocalAddressSlots of `addresses` (IPv4, network byte order).
  LocalAddressList(const uint32_t* addresses, int count);
  LocalAddressList(const LocalAddressList&) = delete;
  LocalAddressList& operator=(const LocalAddressList&) = delete;

  // The process-wide list, filled from the interfaces on first access. The
  // socket library must be started (the UDP engine does that).
  static LocalAddressList& Instance();

  int count() const { return count_; }
  // The text of slot `index`; "" for an empty slot or an index out of range.
  const char* address(int index) const;
  // Whether `text` equals one of the listed addresses exactly.
  bool Contains(const char* text) const;

  bool IsUnknown() const { return reachability_.load() == kReachabilityUnknown; }
  bool IsPublic() const { return reachability_.load() == kReachabilityPublic; }

  // While reachability is unknown: public when `observed` is one of the
  // listed addresses, behind NAT otherwise. Later calls change nothing.
  void DecideReachability(const char* observed);

 private:
  std::atomic<int32_t> reachability_{kReachabilityUnknown};
  char addresses_[kLocalAddressSlots][kAddressSlotSize] = {};
  int count_ = 0;
};

}  // namespace veq
