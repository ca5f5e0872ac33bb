/*
 * Holds the state of one relayed path and decides which datagrams belong to it. An Activate call
 * fills in the endpoint and publishes the role last; Carries and Send read the role first and do
 * nothing without one. The allocating side learns its peer's port later through FixPeerPort, while
 * the sending side knows it from the start. Send then goes through the allocation or the plain
 * transport, according to role.
 */
#include "p2p/relay_link.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "p2p/p2p_transport.h"
#include "p2p/turn_allocation.h"
#include "platform/socket.h"

namespace veq {

namespace {
std::atomic<uint32_t> nextRelayId{1};

uint32_t NewRelayId() {
  uint32_t id = nextRelayId.fetch_add(1);
  // Zero has to stay free, since Carries reads relay 0 as a datagram from the P2P socket.
  if (id == 0) id = nextRelayId.fetch_add(1);  // after a wrap, 0 is skipped
  return id;
}
}  // namespace

bool SplitEndpoint(const char* endpoint, std::string* address, int32_t* port) {
  if (endpoint == nullptr) return false;
  const char* colon = std::strrchr(endpoint, ':');
  if (colon == nullptr || colon == endpoint || colon - endpoint > 15) return false;
  std::string host(endpoint, static_cast<size_t>(colon - endpoint));
  for (char c : host) {
    if ((c < '0' || c > '9') && c != '.') return false;
  }
  if (platform::ParseDottedAddress(host.c_str()) == platform::kNoAddress) return false;
  const char* digits = colon + 1;
  // At most five digits keeps strtol within range; values such as 70000 still get here and fail
  // the check against 65535.
  if (*digits == '\0' || std::strlen(digits) > 5) return false;
  for (const char* c = digits; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  const long value = std::strtol(digits, nullptr, 10);
  if (value <= 0 || value > 65535) return false;
  *address = std::move(host);
  *port = static_cast<int32_t>(value);
  return true;
}

RelayLink::RelayLink() : id_(NewRelayId()) {}

RelayLink::~RelayLink() = default;

bool RelayLink::ActivateAllocating(std::shared_ptr<TurnAllocation> allocation,
                                   const char* peerAddress) {
  if (active() || !allocation || peerAddress == nullptr) return false;
  allocation_ = std::move(allocation);
  {
    platform::MutexLock guard(&lock_);
    address_ = peerAddress;
  }
  // Stored last with release order, so a thread that sees the role through role() also sees
  // `allocation_`.
  role_.store(Role::kAllocating, std::memory_order_release);
  return true;
}

bool RelayLink::ActivateSending(const char* relayedEndpoint) {
  std::string address;
  int32_t port = 0;
  if (active() || !SplitEndpoint(relayedEndpoint, &address, &port)) return false;
  {
    platform::MutexLock guard(&lock_);
    address_ = address;
  }
  port_.store(port);
  role_.store(Role::kSending, std::memory_order_release);
  return true;
}

bool RelayLink::Carries(uint32_t relay, const std::string& address, int32_t port) const {
  const Role role = this->role();
  if (role == Role::kNone || dropped()) return false;
  if (role == Role::kAllocating) {
    if (relay != id_) return false;
    // Still -1 until FixPeerPort succeeds; until then a datagram from any port of the peer's
    // address is accepted.
    const int32_t fixed = port_.load();
    if (fixed > 0 && fixed != port) return false;
  } else {
    if (relay != 0 || port != port_.load()) return false;
  }
  platform::MutexLock guard(&lock_);
  return address_ && *address_ == address;
}

bool RelayLink::FixPeerPort(int32_t port) {
  if (port <= 0) return false;
  int32_t expected = -1;
  // A failed exchange puts the current port into `expected`. So 40000 fixes an unset port, 40000
  // again is still true, and 40001 is then refused.
  return port_.compare_exchange_strong(expected, port) || expected == port;
}

int32_t RelayLink::Send(P2PTransport& transport, const uint8_t* data, int32_t length) const {
  const Role role = this->role();
  const int32_t port = port_.load();
  if (role == Role::kNone || port <= 0 || dropped()) return -1;
  std::string address;
  {
    platform::MutexLock guard(&lock_);
    if (!address_) return -1;
    // Copied so that the lock is not held during the network send.
    address = *address_;
  }
  int32_t result = -1;
  if (role == Role::kAllocating) {
    result = allocation_->SendToPeer(platform::ParseDottedAddress(address.c_str()),
                                     static_cast<uint16_t>(port), data, length);
  } else {
    result = transport.SendBytes(data, length, address.c_str(), port);
  }
  if (result > 0) {
    datagramsSent_.fetch_add(1);
    bytesSent_.fetch_add(static_cast<uint64_t>(result));
  }
  return result;
}

}  // namespace veq
