/*
 * Turns requests already taken out of the pending table into host events, choosing the code by the
 * request's kind and reporting one request at a time.
 */
#include "phone/pending_expiry.h"

#include <utility>

#include "phone/event_names.h"
#include "support/trace_channel.h"

namespace veq {

ExpiryAction ExpiryActionFor(const std::string& kind) {
  if (kind == kRequestPhoneCall) return {kEventInvitationNotAcked, false};
  if (kind == kRequestP2PRecv || kind == kRequestP2PFirstAudio) return {kEventAudioStopped, false};
  if (kind == kRequestP2PRegister) return {kEventRegisterTimedOut, true};
  if (kind == kRequestP2PConnect) return {kEventNoDirectPath, false};
  if (kind == kRequestP2PSeal || kind == kRequestP2PPeerWord) return {kEventAudioNotSealed, false};
  // "phone accept" and "phone reject" have no case above, so they end here too.
  return {kEventOtherRequestExpired, false};
}

void PerformExpiry(const PendingRequest& request, IHostMessenger* host) {
  const ExpiryAction action = ExpiryActionFor(request.kind);
  // Stands outside the host check, so a registration's time-out is traced even when the host is
  // null.
  if (action.traceRegisterTimeout) {
    TraceEnsure();
    TraceAppend(kRegisterTimeoutTrace);
  }
  if (host != nullptr) {
    // Both texts point into the request, which must therefore outlive this call.
    host->OnPhoneEvent(request.peerId.c_str(), request.hostChannel.c_str(), action.code);
  }
}

void ReportExpired(std::vector<PendingRequestPtr> expired, IHostMessenger* host) {
  for (PendingRequestPtr& request : expired) {
    PerformExpiry(*request, host);
    // Only empties the slot: the vector keeps its size, so the loop stays valid.
    request.reset();
  }
}

}  // namespace veq
