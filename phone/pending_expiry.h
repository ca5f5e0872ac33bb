// What the phone does when a pending request expires: tell the host the
// time-out's event code, and for a registration also write a trace line.
//
// Threads: called on the host's thread by the tick, with no lock of the phone
// held (the host may call back into the phone from OnPhoneEvent).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/veq_phone.h"
#include "phone/pending_request_table.h"

namespace veq {

constexpr char kRegisterTimeoutTrace[] = "Time out on Register to P2P Server";

struct ExpiryAction {
  int32_t code;  // for OnPhoneEvent
  bool traceRegisterTimeout;
};

// "phone call" 101, "P2P recv" and "P2P first audio" 116, "P2P register" 118
// with the trace line, "P2P connect" 1 (as a path that could not be opened),
// "P2P seal" and "P2P peer word" 7 (the partner's audio is not sealed), any
// other kind 0.
ExpiryAction ExpiryActionFor(const std::string& kind);

// Writes the trace line if the kind has one, then tells the host (if any)
// OnPhoneEvent(peerId, hostChannel, code).
void PerformExpiry(const PendingRequest& request, IHostMessenger* host);

// PerformExpiry for each request in order, releasing each after its report.
// Touches nothing but its arguments, so the phone that made the requests may
// be destroyed from inside OnPhoneEvent while this runs.
void ReportExpired(std::vector<PendingRequestPtr> expired, IHostMessenger* host);

}  // namespace veq
