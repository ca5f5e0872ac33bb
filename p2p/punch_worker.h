// Punch workers: the threads that open a direct path to the peer by sending
// hole probes, and acknowledgements once a probe from the peer was answered,
// for a bounded time.
//
//   direct worker    PAIR_INVITER (inviter) / PAIR_INVITEE (invitee); sends
//                    HOLE_PROBE or HOLE_ACK to the peer's endpoint; after its
//                    limit reports OnConnectFailed.
//   LAN worker       PAIR_LAN; sends HOLE_PROBE to each candidate address at
//                    the local P2P port, or HOLE_ACK to the peer's
//                    endpoint; after its limit starts the fallback worker.
//   fallback worker  sends HOLE_PROBE_2 or HOLE_ACK_2 to the peer's
//                    endpoint; after its limit reports OnConnectFailed.
//
// Each worker builds its two messages once, from the client's peer seed and
// peer channel id when it starts, and reads the destination anew for every
// send. The passes are spaced out: passIntervalMs after the first, then
// twice the wait before, up to longestPassIntervalMs; a pass sends one probe
// or one acknowledgement. A worker ends when the client is connected, when
// it is released (without an event) or when its limit, counted in whole
// wall-clock seconds, has passed.
//
//   confirmation repeats  started when an acknowledgement connected the
//                    client; sends the same confirmation again
//                    confirmationRepeats times on the passes' spacing, so
//                    that a peer whose first confirmations were lost still
//                    gets one; ends early once the peer's call data arrived
//                    or the client is released.
//
// Threads: StartPunchWorker and StartConfirmationRepeats on the dispatcher
// thread, StartFallbackWorker on a LAN worker's thread; each worker runs on its own detached thread, which
// owns the worker, holds a reference to its client while it runs and frees
// both as its last act, so a worker that ends is reaped at once.
#pragma once

#include <cstdint>

#include "p2p/p2p_client.h"
#include "platform/clock.h"

namespace veq {

struct PunchSchedule {
  int64_t directLimitSeconds = 12;
  int64_t lanLimitSeconds = 18;
  int64_t fallbackLimitSeconds = 15;
  uint32_t passIntervalMs = 10;     // from a worker's first pass to its second
  uint32_t longestPassIntervalMs = 160;  // the waits double up to this
  uint32_t candidatePauseMs = 100;  // after each candidate probe
  int confirmationRepeats = 9;      // confirmations sent after the first ones, spaced out
  int64_t (*wallSeconds)() = &platform::WallSeconds;
};

// Starts the worker that a pairing message of `type` calls for: PAIR_INVITER
// a direct worker for an inviter, PAIR_INVITEE a direct worker for an invitee,
// PAIR_LAN a LAN worker; anything else nothing. True when a worker started.
bool StartPunchWorker(P2PClient* client, uint32_t type);
void StartFallbackWorker(P2PClient* client);
// Starts the confirmation repeats of `type` (HOLE_ACK or HOLE_ACK_2) for a
// client that has just been connected.
void StartConfirmationRepeats(P2PClient* client, uint32_t type);

}  // namespace veq
