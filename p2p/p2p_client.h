// P2PClient: one call's P2P client. It registers the call with the rendezvous
// server, learns the peer's endpoint from the server's pairing message, opens a
// direct path to the peer with its punch workers and the dispatcher, and then
// carries the call's data.
//
// Lifetime: the client is reference counted. The creator's reference is given
// back by Release; the dispatcher and the registration repeater hold one while
// they handle the client (P2PManager::Find), each punch and fallback worker
// one while it runs. The last holder destroys the client. Release unlists the
// client, stops its events and wakes its workers; it never waits for a
// worker's time limit, and a worker that sees the client released ends at its
// next check without an event.
//
// Threads: the creator's thread (the start operations), the connector's
// threads (SendData, Release), the dispatcher thread (registration replies,
// pairing, hole messages, data), the registration repeater and the punch
// workers. `lock_` guards the text fields and the candidate slots.
// `peerPort_`, the flags and the counters are atomics written by one thread
// and polled by others; `released_` is set under `lock_` so that a worker
// pausing on `releasedSignal_` wakes at once. `channelId_` never changes after
// construction. Events run through `gate_`, with no lock of the client held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "p2p/event_gate.h"
#include "p2p/extension_handler.h"
#include "p2p/local_addresses.h"
#include "p2p/p2p_client_interface.h"
#include "p2p/relay_link.h"
#include "p2p/tlv_message.h"
#include "platform/mutex.h"
#include "support/identifier.h"

namespace veq {

class P2PManager;

constexpr int kCandidateSlots = 8;
constexpr size_t kCandidateSlotSize = 24;  // bytes, at most 23 characters

// The leading decimal number of a text (sign and leading blanks allowed), 0
// when it does not start with one; clamped to the 32-bit range.
int32_t LeadingNumber(const char* text);

class P2PClient final : public IP2PClient {
 public:
  explicit P2PClient(P2PManager* manager);
  P2PClient(const P2PClient&) = delete;
  P2PClient& operator=(const P2PClient&) = delete;

  // IP2PClient.
  int32_t StartAsInviter(IP2PClientEvents* events, int32_t unused1, int32_t unused2,
                         const char* peerUser) override;
  int32_t StartAsInvitee(IP2PClientEvents* events, const char* unused1, int32_t unused2,
                         const char* storageId, const char* peerSeed,
                         const char* peerChannelId, const char* peerUser,
                         uint8_t peerPublic) override;
  // Sends a DATA message to the peer: over the direct path when it is open or
  // the relayed path is not, else over the relayed path. The bytes handed to
  // the network, or -1 when the data or the peer's address is absent, there
  // is no engine, the message does not fit the send buffer, or the call's
  // relayed path was dropped while the direct one is shut.
  int32_t SendData(const uint8_t* data, int32_t length) override;
  void Release() override;
  bool ReceiveOnClock() override;

  void AddRef();
  void Unref();  // may destroy the client

  P2PManager& manager() const { return *manager_; }
  const char* channelId() const { return channelId_; }
  bool isInviter() const { return isInviter_.load(); }
  bool probeAnswered() const { return probeAnswered_.load(); }
  void SetProbeAnswered() { probeAnswered_.store(true); }
  bool connected() const { return connected_.load(); }
  // Sets `connected`; true only for the call that set it.
  bool MarkConnected() { return !connected_.exchange(true); }
  // Call data came from the peer's endpoint, so the peer is connected too.
  bool peerSentData() const { return peerSentData_.load(); }
  void NotePeerData() { peerSentData_.store(true); }
  // A pairing message was taken and its punch workers started; set once, on
  // the dispatcher thread, and never cleared.
  bool paired() const { return paired_.load(); }
  void MarkPaired() { paired_.store(true); }
  // A registration reply was applied (OnRegistered reported).
  bool registered() const { return registered_.load(); }
  bool released() const { return released_.load(); }
  int32_t publicFlag() const { return publicFlag_.load(); }

  // Registration.
  void RenewSeed();
  // REGISTER_INVITER or REGISTER_INVITEE, whichever the role asks for.
  std::unique_ptr<P2PMessage> BuildRegistration(const LocalAddressList& addresses) const;
  // Stores a reply's storage id and observed address, decides reachability
  // and reports OnRegistered; does nothing when a value is absent or when a
  // reply was applied before: a repeated registration is answered again, and
  // the phone must hear of its registration once.
  void ApplyRegistrationReply(const char* storageId, const char* observedAddress,
                              const char* presence, LocalAddressList& addresses);

  // Peer fields. Absent texts, and texts equal to the stored ones, change nothing.
  void SetPeerAddress(const char* address);
  void SetPeerSeed(const char* seed);
  void SetPeerChannelId(const char* channelId);
  void SetPeerPort(int32_t port);  // only positive values are stored
  int32_t peerPort() const { return peerPort_.load(); }
  std::optional<std::string> PeerAddress() const;
  // Whether address:port is the stored peer endpoint (exact text).
  bool IsPeerEndpoint(const std::string& address, int32_t port) const;
  // A hole message of `type`: tag 1 the peer seed, tag 2 the peer channel id.
  std::unique_ptr<P2PMessage> BuildHoleMessage(uint32_t type) const;

  // Candidate slots.
  bool FirstCandidateEmpty() const;
  // Stores the address in the first empty slot; dropped when all are filled
  // or when it is longer than a slot holds.
  void AddCandidate(const char* address);
  // A copy of slot `index`; "" when it is empty.
  std::string Candidate(int index) const;

  // The relayed path beside the direct one; inactive unless a relay is used.
  RelayLink& relay() { return relay_; }
  const RelayLink& relay() const { return relay_; }
  // Set once, by whoever starts the relay worker for this client.
  bool ClaimRelayStart() { return !relayStarted_.exchange(true); }

  // Events; nothing happens once the client is released.
  // OnConnected once, for whichever path opened first.
  void ReportConnected();
  // OnConnectFailed, unless the relayed path is open.
  void ReportConnectFailed();
  void ReportData(const uint8_t* data, int32_t length, const char* fromAddress,
                  int32_t fromPort);

  // Extensions, learnt from our own rendezvous server only (the dispatcher
  // checks the source and the items before it calls these).
  // EXT_HELLO: this client's channel id and the features it asks for.
  std::unique_ptr<P2PMessage> BuildHello(uint32_t features) const;
  // An EXT_GRANT was taken; the first one counts, later ones change nothing
  // (false).
  bool ApplyGrant(const ExtensionGrant& grant);
  bool granted() const { return granted_.load(); }
  // The grant taken, if any.
  std::optional<ExtensionGrant> Grant() const;
  // An EXT_PEER was taken: the peer is one of ours with these features
  // (already intersected with the server's). The first one counts and is
  // reported to the events as OnPeerFeatures; false for later ones.
  bool ApplyPeerFeatures(uint32_t features);
  bool peerKnown() const { return peerKnown_.load(); }
  uint32_t peerFeatures() const { return peerFeatures_.load(); }
  // Tells the peer, through the rendezvous server, the relayed address of
  // this client's TURN allocation (EXT_RELAY_ADDRESS); false when the text
  // is absent or too long.
  bool SendRelayAddress(const char* address, uint16_t port);

  // Sends a message on behalf of this client and counts it when it was handed
  // to the network.
  void SendMessage(const P2PMessage& message, const char* host, int32_t port);
  // Datagrams handed to the network for this client.
  uint64_t datagramsSent() const { return datagramsSent_.load(); }

  // Workers. Each worker's thread owns the worker and ends it itself; the
  // client only counts them.
  void PunchWorkerStarted() { punchWorkersStarted_.fetch_add(1); }
  // Punch workers started for this client (not counting fallback workers).
  size_t workerCount() const { return punchWorkersStarted_.load(); }
  // Workers of any kind whose thread has not yet finished its work.
  int32_t runningWorkers() const { return runningWorkers_.load(); }
  void WorkerStarted() { runningWorkers_.fetch_add(1); }
  void WorkerEnded() { runningWorkers_.fetch_sub(1); }
  // Waits up to `ms` unless the client is released first; false once released.
  bool PauseUnlessReleased(uint32_t ms);

 private:
  virtual ~P2PClient();  // only Unref destroys

  // Calls `call` with the events receiver unless the client is released.
  template <typename Call>
  void Notify(Call&& call) {
    if (events_ == nullptr) return;
    gate_.Run([&] { call(*events_); });
  }

  static void ReplaceText(std::optional<std::string>& field, const char* text);

  P2PManager* const manager_;
  char channelId_[kIdentifierLength + 1] = {};

  mutable platform::Mutex lock_;
  std::optional<std::string> seed_ GUARDED_BY(lock_);
  std::optional<std::string> storageId_ GUARDED_BY(lock_);
  std::optional<std::string> observedAddress_ GUARDED_BY(lock_);
  std::optional<std::string> peerChannelId_ GUARDED_BY(lock_);
  std::optional<std::string> peerSeed_ GUARDED_BY(lock_);
  std::optional<std::string> peerAddress_ GUARDED_BY(lock_);
  std::optional<std::string> peerUser_ GUARDED_BY(lock_);
  char candidates_[kCandidateSlots][kCandidateSlotSize] GUARDED_BY(lock_) = {};
  std::optional<ExtensionGrant> grant_ GUARDED_BY(lock_);
  platform::CondVar releasedSignal_;  // with lock_, for released_

  std::atomic<int32_t> peerPort_{-1};
  std::atomic<int32_t> publicFlag_{0};
  std::atomic<bool> isInviter_{false};
  std::atomic<bool> probeAnswered_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> connectReported_{false};
  std::atomic<bool> relayStarted_{false};
  std::atomic<bool> peerSentData_{false};  // written by the dispatcher thread only
  std::atomic<bool> paired_{false};      // written by the dispatcher thread only
  std::atomic<bool> registered_{false};  // written by the dispatcher thread only
  std::atomic<bool> released_{false};  // set under lock_, so that pauses wake
  std::atomic<bool> granted_{false};   // written by the dispatcher thread only
  std::atomic<bool> peerKnown_{false};  // written by the dispatcher thread only
  std::atomic<uint32_t> peerFeatures_{0};
  std::atomic<int32_t> references_{1};  // the creator's
  std::atomic<uint64_t> datagramsSent_{0};
  std::atomic<int32_t> runningWorkers_{0};
  std::atomic<size_t> punchWorkersStarted_{0};

  RelayLink relay_;
  IP2PClientEvents* events_ = nullptr;  // set by the start operation, before listing
  EventGate gate_;
};

// A counted reference to a client; empty when no client was found.
class ClientRef {
 public:
  ClientRef() = default;
  // Takes a new reference.
  static ClientRef Share(P2PClient* client);
  ClientRef(ClientRef&& other) noexcept : client_(other.client_) { other.client_ = nullptr; }
  ClientRef& operator=(ClientRef&& other) noexcept;
  ClientRef(const ClientRef&) = delete;
  ClientRef& operator=(const ClientRef&) = delete;
  ~ClientRef() { Reset(); }

  void Reset();
  // Hands the reference to the caller, who gives it back with Unref.
  P2PClient* Detach() {
    P2PClient* client = client_;
    client_ = nullptr;
    return client;
  }
  P2PClient* get() const { return client_; }
  P2PClient* operator->() const { return client_; }
  P2PClient& operator*() const { return *client_; }
  explicit operator bool() const { return client_ != nullptr; }

 private:
  explicit ClientRef(P2PClient* client) : client_(client) {}
  P2PClient* client_ = nullptr;
};

// Datagrams sent for a client that the factories made (a counter for drivers
// and benchmarks); 0 for null.
uint64_t DatagramsSentBy(const IP2PClient* client);

}  // namespace veq
