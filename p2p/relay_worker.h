// Relay workers: the threads that open a client's relayed path (RelayLink)
// beside its punch workers.
//
//   allocator  on the inviter, once the client is paired, our server granted
//              a TURN credential and the peer is known to relay: unless the
//              direct path opened within allocateAfterMs, allocates,
//              permits the peer's public address, and, if the direct path has
//              not opened within graceMs of the pairing, tells the peer the
//              relayed address (EXT_RELAY_ADDRESS through the server, repeated
//              a few times until the relayed path opens), and binds a
//              channel to the peer once its first relayed probe named its
//              port, so that call data costs 4 bytes more, not 36. It keeps the
//              allocation alive while the call may need it and frees it when
//              the client is released, or at once when the direct path opened
//              first; when the server stops answering its refresh or
//              permission, it drops the relayed path (RelayLink::Drop) and
//              ends.
//   prober     on the invitee, once the server forwarded the inviter's relayed
//              address: sends HOLE_PROBE to it, paced, until the relayed or the
//              direct path is open, the client is released or probeLimitMs
//              have passed.
//
// A punchable call therefore sends nothing through the relay: on a clean link
// it is connected before an allocation is made, and on a slow one the
// allocation (server port only) is freed again, as no datagram goes to a
// relayed address unless the direct path is still shut after the grace time.
//
// Threads: MaybeStartRelay and StartRelayProber on the dispatcher thread; each
// worker runs on its own detached thread, which holds a reference to its
// client while it runs and frees what it holds as its last act.
#pragma once

#include <cstdint>

#include "p2p/extension_handler.h"
#include "p2p/p2p_client.h"
#include "p2p/turn_allocation.h"

namespace veq {

struct RelaySchedule {
  uint32_t allocateAfterMs = 50;      // from the pairing to allocating, unless connected
  uint32_t graceMs = 350;             // from the pairing to offering the relayed address
  uint32_t addressRepeatMs = 1000;    // between two EXT_RELAY_ADDRESS
  int addressSends = 5;               // EXT_RELAY_ADDRESS sent at most
  uint32_t firstProbeIntervalMs = 20;  // then doubling
  uint32_t longestProbeIntervalMs = 200;
  uint32_t probeLimitMs = 10000;
  uint32_t pollMs = 50;               // the allocator's receive wait
  TurnTiming turn;                    // the allocation's retransmits and refreshes
};

// Starts the allocator for `client` when every condition holds (inviter,
// paired but not over a LAN, a TURN credential from our server, a peer that
// relays) and it has not been started before; true when it started. Called
// when any of them may have come true: the pairing, the grant, the peer's
// features.
bool MaybeStartRelay(P2PClient* client, bool lanPairing = false);

// What the extension handshake hands the relay: grants start the allocator
// when the rest is there; the peer's relayed address makes the invitee's
// link the sending side and starts its prober, once per client, for a
// client that is paired, not yet connected and whose peer relays. The
// probes go to that address alone and end within the prober's limit, so a
// forged address costs no more than one call's probing.
class RelayExtensionHandler final : public IExtensionHandler {
 public:
  void OnTurnGrant(P2PClient& client, const ExtensionGrant& grant) override;
  void OnPeerRelayAddress(P2PClient& client, const char* address, uint16_t port) override;
};
// The process's handler, set on the process-wide manager.
RelayExtensionHandler& TheRelayExtensionHandler();

}  // namespace veq
