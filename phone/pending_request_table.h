// PendingRequestTable: requests that expect an answer within a few seconds, counted
// down by the phone's one-second tick.
//
// Threads: the host's thread (tick, Call, HangUp, acknowledgements) and the
// P2P dispatcher (OnChannelRegistered, OnChannelData). The table has no lock
// of its own: it is guarded by the phone's lock, which every caller holds.
// Tick hands the expired requests back instead of reporting them, so the
// phone can tell the host after unlocking (a host may call HangUp or Destroy
// from inside OnPhoneEvent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veq {

// Kinds of requests. The last two are looked for by the acknowledgement
// handler but never made.
constexpr char kRequestPhoneCall[] = "phone call";
constexpr char kRequestP2PRegister[] = "P2P register";
constexpr char kRequestP2PRecv[] = "P2P recv";
constexpr char kRequestPhoneAccept[] = "phone accept";
constexpr char kRequestPhoneReject[] = "phone reject";
// After an accept, until the path to the peer is open.
constexpr char kRequestP2PConnect[] = "P2P connect";
// Once the path is open, until the first audio packet comes.
constexpr char kRequestP2PFirstAudio[] = "P2P first audio";
// Once the path to one of our phones is open, until its sealing keys are
// agreed; on expiry the host learns that the partner's audio is not sealed.
constexpr char kRequestP2PSeal[] = "P2P seal";
// Once the path is open to a partner that our server has not (yet) named as
// one of ours, until it does; on expiry the audio goes out in the clear and
// the host learns that it is not sealed.
constexpr char kRequestP2PPeerWord[] = "P2P peer word";

// Countdowns. Every countdown is a multiple of the tick interval.
constexpr int32_t kPhoneCallTimeoutMs = 12000;    // until the invitation is acknowledged
constexpr int32_t kP2PRegisterTimeoutMs = 5000;   // until the registration completes
constexpr int32_t kP2PRecvFirstTimeoutMs = 3000;  // after the first audio packet
constexpr int32_t kP2PRecvTimeoutMs = 5000;       // after each later audio packet
// The longest the punch workers try after a pairing (18 s on the LAN path,
// then 15 s of fallback): a path not open by then will not open.
constexpr int32_t kP2PConnectTimeoutMs = 33000;
constexpr int32_t kP2PSealTimeoutMs = 3000;      // after the path opened
constexpr int32_t kP2PPeerWordTimeoutMs = 2000;  // after the path opened: 1 to 2 ticks
constexpr int32_t kTickIntervalMs = 1000;         // one tick counts this much down

struct PendingRequest {
  int32_t remainingMs = 0;
  std::string ownerId;      // first key text
  std::string peerId;       // second key text; the peer text on expiry
  std::string hostChannel;  // the host channel text on expiry; may be empty
  std::string kind;
};

using PendingRequestPtr = std::unique_ptr<PendingRequest>;

// A request of `kind` with `remainingMs` left; null texts are empty.
PendingRequestPtr MakePendingRequest(const char* kind, const char* ownerId, const char* peerId,
                                     const char* hostChannel, int32_t remainingMs);

class PendingRequestTable {
 public:
  PendingRequestTable() = default;
  PendingRequestTable(const PendingRequestTable&) = delete;
  PendingRequestTable& operator=(const PendingRequestTable&) = delete;
  ~PendingRequestTable() = default;  // releases every request still in the table

  // Appends the request at the end; no check for duplicates. False for null.
  bool Add(PendingRequestPtr request);
  // Unlinks the request and hands it back (to release, or to add again); null
  // when it is not in the table.
  PendingRequestPtr Remove(const PendingRequest* request);
  // The first request whose owner, peer and kind equal the texts byte for
  // byte (null texts are empty), or null.
  PendingRequest* Find(const char* ownerId, const char* peerId, const char* kind) const;
  // Find, then remove and release. True when a request was removed.
  bool RemoveMatching(const char* ownerId, const char* peerId, const char* kind);
  // Releases every request.
  void Clear();

  // Counts every request down by kTickIntervalMs. Those whose countdown
  // reaches 0 are moved, in table order, to the end of `expired`; the caller
  // reports and releases them. Requests after an expired one are still
  // counted down. A countdown below one interval (never set, say) ends on the
  // next tick rather than running below 0 for ever.
  void Tick(std::vector<PendingRequestPtr>* expired);

  size_t Size() const { return requests_.size(); }
  // The requests in table order.
  const std::vector<PendingRequestPtr>& Requests() const { return requests_; }

 private:
  std::vector<PendingRequestPtr> requests_;
};

}  // namespace veq
