// RelayLink: one client's relayed path to its peer, beside the direct one.
//
// When neither side's NAT lets a direct path open, one side (the allocating
// side, the inviter) holds a TURN allocation that permits only the peer's
// public address, and tells the peer its relayed address through our
// rendezvous server (EXT_RELAY_ADDRESS). The other side (the sending side)
// sends ordinary P2P frames from its own P2P socket to that relayed address;
// its NAT then lets the answers from the relayed address in. The relayed path
// opens like the direct one: the sending side probes, the allocating side
// answers through the allocation, and each side counts the path open on the
// first probe or acknowledgement that came over it.
//
//   allocating side  datagrams come through the allocation (ReceivedDatagram
//                    `relay` is this link's id) from the peer's public
//                    address; the first probe fixes the peer's port there,
//                    and only that address and port are taken afterwards.
//   sending side     datagrams come from the relayed address on the P2P
//                    socket; only that address and port are taken.
//
// The direct path always wins: a client whose direct path is open sends
// nothing through the relay (P2PClient::SendData).
//
// Threads: Activate* on the dispatcher thread, once, before `active_` is set;
// SetPeerPort and the flags on the dispatcher thread; Send on any thread that
// sends call data; the flags are read by the relay workers. `lock_` guards the
// endpoint text. `allocation_` is set before `active_` and never changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/mutex.h"

namespace veq {

class TurnAllocation;
class P2PTransport;

class RelayLink {
 public:
  enum class Role : int32_t { kNone, kAllocating, kSending };

  RelayLink();
  ~RelayLink();
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  // A process-unique number, never 0, that marks what this link's allocation
  // received.
  uint32_t id() const { return id_; }

  // Makes this the allocating side, permitting only `peerAddress` (the peer's
  // public address, dotted). False when the link already has a role.
  bool ActivateAllocating(std::shared_ptr<TurnAllocation> allocation, const char* peerAddress);
  // Makes this the sending side towards the peer's relayed address. False
  // when the link already has a role or the endpoint is not "a.b.c.d:port".
  bool ActivateSending(const char* relayedEndpoint);

  Role role() const { return role_.load(std::memory_order_acquire); }
  bool active() const { return role() != Role::kNone; }
  TurnAllocation* allocation() const { return active() ? allocation_.get() : nullptr; }

  // Whether a datagram came over this link: for the allocating side, one the
  // allocation received from the peer's address (and, once fixed, port); for
  // the sending side, one from the relayed endpoint on the P2P socket. A
  // dropped link carries nothing.
  bool Carries(uint32_t relay, const std::string& address, int32_t port) const;
  // The allocating side takes the port of the peer's first probe; false when
  // another port was fixed before.
  bool FixPeerPort(int32_t port);
  // The port call data goes to: the peer's (allocating side, once fixed) or
  // the relayed one (sending side); -1 before it is known.
  int32_t port() const { return port_.load(); }

  // Open, and not dropped since.
  bool connected() const { return connected_.load() && !dropped_.load(); }
  // Sets `connected`; true only for the call that set it. A dropped link
  // never opens again.
  bool MarkConnected() { return !dropped_.load() && !connected_.exchange(true); }
  // The allocation was lost (the TURN server stopped answering): the link
  // carries nothing more in either direction, for the rest of the call.
  bool dropped() const { return dropped_.load(); }
  void Drop() { dropped_.store(true); }
  // The allocation could not be made: the call goes on without a relay.
  bool failed() const { return failed_.load(); }
  void MarkFailed() { failed_.store(true); }

  // Sends a P2P payload over the relayed path: through the allocation to the
  // peer, or from the P2P socket to the relayed endpoint. The bytes handed to
  // the network, or -1.
  int32_t Send(P2PTransport& transport, const uint8_t* data, int32_t length) const;

  // Datagrams and bytes sent over the link (for the phone's figures).
  uint64_t datagramsSent() const { return datagramsSent_.load(); }
  uint64_t bytesSent() const { return bytesSent_.load(); }

 private:
  const uint32_t id_;
  std::atomic<Role> role_{Role::kNone};
  std::shared_ptr<TurnAllocation> allocation_;  // allocating side; set before role_
  mutable platform::Mutex lock_;
  std::optional<std::string> address_ GUARDED_BY(lock_);  // peer (allocating) or relay (sending)
  std::atomic<int32_t> port_{-1};
  std::atomic<bool> connected_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> dropped_{false};
  mutable std::atomic<uint64_t> datagramsSent_{0};
  mutable std::atomic<uint64_t> bytesSent_{0};
};

// Splits "a.b.c.d:port" into its address and port; false for anything else.
bool SplitEndpoint(const char* endpoint, std::string* address, int32_t* port);

}  // namespace veq
