// Phone: the one object through which the host uses the system. The host
// drives it through IPhone; the channels report through IChannelEvents; the
// capture component hands it frames through ICaptureSink. It speaks back
// through the host's IHostMessenger (events) and IChatSender (chat texts).
//
// Files: phone.cc (life, set-up, tear-down, the small IPhone operations),
// call_flow.cc (calling, answering, joining, hanging up), incoming_messages.cc
// (the phone messages received), channel_reports.cc (channel events and the
// tick), phone_audio.cc (capture and playback), sealed_audio.cc (the keys of
// a sealed channel and the host's news of it).
//
// Threads and serialisation
// -------------------------
// Four kinds of thread reach the phone: the host's thread (every IPhone
// operation and, through its message loop, the one-second tick), the P2P
// dispatcher (OnChannelRegistered, OnChannelState kind 0, OnChannelData), the
// punch workers (OnChannelState kind 1) and the capture component's thread
// (OnCaptureFrame). A host may also call any IPhone operation from inside a
// notification, on whichever thread delivered it.
//
// - One recursive lock, the call lock (channel/call_lock.h), guards every field
//   of the phone, its pending table, the channel manager's tables and every
//   connector (GUARDED_BY(theCallLock)). Every entry point takes it; the
//   connector's P2P handlers take it before they look at their owner, so the
//   phone's channel handlers run under it. The helpers below that expect it
//   held are REQUIRES(theCallLock).
// - Nothing calls out of the library while holding it. Host notifications,
//   chat texts, trace lines and the release of a P2P client are posted to the
//   call lock's outbox and run, in the order posted, once the outermost holder
//   lets go, on that holder's thread. A notification therefore never runs with
//   the lock held, and a host that calls back into the phone from it simply
//   takes the lock again.
// - Two steps need the outside world in the middle of a handler: the
//   invitation, whose SendChatText result decides the outcome, and the 10 ms
//   pause after an accept. There the phone lets go of the lock entirely
//   (CallUnlock: the outbox runs first, so the order stays), and afterwards
//   checks that it still lives and looks up again whatever it needs.
// - Liveness. A host may destroy the phone from inside a notification. Each
//   phone has a generation; the posted notifications and the code after an
//   unlocked step compare it with the live one (kept outside the phone) before
//   they touch anything, and nothing touches the phone after the last drain of
//   an entry point.
// - The channel-added event: a channel's reports reach the phone only once
//   AddConnector has entered it (AddConnector runs wholly under the lock), so
//   the connect handler finds its channel in the table. It waits on the event
//   only while its channel is not there, never holding the lock, in slices so
//   that a second waiter cannot miss its own channel.
// - Capture. The capture component's Stop waits for a frame report in
//   progress, and Stop runs under the call lock. OnCaptureFrame therefore
//   never waits for the lock while capture is being stopped: a stop raises a
//   flag and wakes it, and it gives up the frame. OnFrameClock, on the same
//   thread, does the same, and handles the call data it receives with the
//   lock held from the start. The dispatcher holds the transport's dispatch
//   lock while it waits for the call lock, so this thread, which holds the
//   call lock first, only tries the dispatch lock.
// - The tick takes the lock, counts the pending requests down, and posts the
//   expiry reports, which run after it has let go.
//
// Ownership: the phone owns its capture wrapper, render pool and pending table;
// the codec and the channel manager are process-wide and given up in Teardown.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "audio/audio_packet.h"
#include "audio/component_interfaces.h"
#include "channel/call_lock.h"
#include "channel/channel_events.h"
#include "host/veq_phone.h"
#include "phone/message_text.h"
#include "phone/pending_request_table.h"
#include "phone/tick_timer.h"

namespace veq {

class AudioCapture;
class AudioCodec;
class ChannelManager;
class RenderPool;

// Values of callState.
constexpr int32_t kCallStateNotSetUp = -1;
constexpr int32_t kCallStateIdle = 0;
constexpr int32_t kCallStateInCall = 1;

// Values of callRole.
constexpr int32_t kCallRoleNone = 0;
constexpr int32_t kCallRoleCaller = 1;   // this phone placed a call
constexpr int32_t kCallRoleJoiner = 2;   // this phone joined the other persons of a call

constexpr int32_t kAutoAcceptDefault = 7;      // nonzero: same-seed invitations are accepted
constexpr uint32_t kAcceptPauseMs = 10;         // after sending an accept
constexpr uint32_t kChannelAddedWaitMs = 5000;  // for the channel-added event
constexpr uint32_t kChannelAddedSliceMs = 50;   // the wait looks at the table this often
// Once the path is open to a partner our server has not named as ours (yet),
// its audio waits this long for that word before it goes out in the clear.
constexpr uint32_t kClearSendHoldMs = 200;

class Phone final : public IPhone, public IChannelEvents, public ICaptureSink {
 public:
  // Starts the one-second tick on the calling thread (the host's).
  Phone();
  // Stops the tick and drops the pending requests; releases nothing that
  // Teardown releases.
#if defined(VEQ_IPHONE_DELETER_SLOT)
  ~Phone();
  // The host's destructor slot (host/veq_phone.h).
  void* DeleteThis(unsigned int flags) override;
#else
  ~Phone() override;
#endif

  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;

  // Set-up by CreatePhone. Null texts are stored as empty texts.
  void Init(IHostMessenger* host, const char* localId, const char* hostChannel,
            const char* serverAddress, int32_t serverPort, IChatSender* sender);
  bool PostInit();

  // IPhone, in the host's order.
  bool OnMessage(const char* fromId, const char* hostChannel, const char* text, uint32_t tag,
                 IChatSender* replySender) override;
  bool Call(const char* peerId, const char* hostChannel, int32_t unused) override;
  bool Answer(const char* peerId, const char* hostChannel, int32_t answer) override;
  bool HangUp() override;
  bool Reserved5(int32_t) override { return false; }
  bool SetIdentity(const char* localId, const char* hostChannel, IChatSender* sender,
                   int32_t unused) override;
  bool IsInCall() override;
  bool IsReady() override;
  bool Reserved9(int32_t) override { return false; }
  int32_t GetEventName(int32_t code, char* buffer, int32_t length) override;
  // Tears the phone down, clears thePhone and destroys the phone.
  bool Destroy() override;
  bool Start() override;

  // IChannelEvents.
  bool OnChannelState(int32_t kind, const ChannelEventInfo* info) override;
  bool OnChannelData(int32_t kind, const ChannelEventInfo* info, const uint8_t* data) override;
  bool Reserved3(intptr_t, intptr_t, intptr_t) override { return false; }
  bool OnChannelRegistered(const char* serverAddress, int32_t serverPort, int32_t storageId,
                           const char* seed, const char* channelId, const char* peerId,
                           uint8_t peerPublic) override;
  // The partner is one of ours (sealed_audio.cc): with the sealing feature,
  // the channel's keys are exchanged and its audio sealed.
  bool OnChannelPeerFeatures(const ChannelEventInfo* info, uint32_t features) override;

  // ICaptureSink.
  void OnCaptureFrame(const uint8_t* frame, int32_t length) override;
  void OnFrameClock() override;

  // Releases capture, codec, render pool and channel manager, each only when
  // present. True when every release succeeded.
  bool Teardown();

  // Read-outs for diagnostics and tests.
  int32_t CallState();
  int32_t CallRole();
  bool IsStarted();
  // Pending requests of `kind`.
  int32_t PendingCount(const char* kind);
  // Key messages refused because they did not read or named no call.
  int32_t SealKeysRefused();
  // The system's id of the running tick timer (0 when none runs); a test
  // ticks with TickTimer::Fire on it.
  uint32_t TickTimerId() const { return tick_.TimerId(); }
  // Channel reports now waiting, without the lock, for their channel to be
  // added to the table (any thread may read it).
  int32_t ReportsAwaitingChannel() const { return awaitingChannel_.load(); }

 private:
  // Ticks the pending table for the phone; a member, so that the phone's own
  // interfaces stay the three above.
  class Ticker final : public ITickHandler {
   public:
    explicit Ticker(Phone* phone) : phone_(phone) {}
    void OnTick() override;

   private:
    Phone* const phone_;
  };

  // Call flow (call_flow.cc).
  bool AcceptInvitation(const std::string& peerId, const std::string& hostChannel)
      REQUIRES(theCallLock);
  bool RejectInvitation(const std::string& peerId, const std::string& hostChannel)
      REQUIRES(theCallLock);
  bool SendShortMessage(const std::string& fromId, const std::string& toId, int32_t type)
      REQUIRES(theCallLock);
  std::vector<std::string> OtherPersonsText(const std::string& excluded) REQUIRES(theCallLock);
  void CallOtherPersons(const std::vector<std::string>& ids, const std::string& hostChannel)
      REQUIRES(theCallLock);
  bool JoinPeer(const std::string& peerId, const std::string& hostChannel) REQUIRES(theCallLock);
  Connector* AddCreatingChannel(const std::string& peerId, const char* hostChannel)
      REQUIRES(theCallLock);
  // Returns the peer's renderer to the pool and closes its channel.
  bool CloseChannel(const std::string& peer) REQUIRES(theCallLock);
  // Whether the render pool can lend the peer a renderer; if not, the host is
  // told (event 5) and the partner is refused.
  bool HasRoomFor(const std::string& peer, const std::string& hostChannel) REQUIRES(theCallLock);

  // Received phone messages (incoming_messages.cc).
  void OnInvitation(const std::string& fromId, const std::string& hostChannel, const char* text,
                    uint32_t tag, IChatSender* replySender) REQUIRES(theCallLock);
  void OnAccept(const std::string& fromId, const std::string& hostChannel, const char* text)
      REQUIRES(theCallLock);
  void OnReject(const std::string& fromId, const std::string& hostChannel, const char* text)
      REQUIRES(theCallLock);
  void OnHangUpMessage(const std::string& fromId, const std::string& hostChannel, const char* text)
      REQUIRES(theCallLock);
  void OnAcknowledgement(const std::string& fromId, int32_t type) REQUIRES(theCallLock);

  // Channel reports (channel_reports.cc).
  bool OnChannelOpen(const ChannelEventInfo* info) REQUIRES(theCallLock);
  bool OnChannelFailed(const ChannelEventInfo* info) REQUIRES(theCallLock);
  // Waits, without the lock, until `peer` has a channel; false on time-out
  // or when the phone went away meanwhile (`alive` then false).
  bool AwaitChannel(const std::string& peer, bool* alive) REQUIRES(theCallLock);
  void OnTick();
  void RenewReceiveWatch(const char* peer) REQUIRES(theCallLock);
  void DropReceiveWatch(const std::string& peer) REQUIRES(theCallLock);
  // The watch of a path just opened, until its first audio packet; it
  // expires as the receive watch does (116), after a renewal's countdown.
  void WatchFirstPacket(const std::string& peer) REQUIRES(theCallLock);
  // The watch over an accepted call's path: made once the accept has gone
  // out or come in, dropped when the path opens or the channel closes; on
  // expiry the channel is closed and reported as a path that failed.
  void WatchConnect(const std::string& peer, const std::string& hostChannel) REQUIRES(theCallLock);
  void DropConnectWatch(const std::string& peer) REQUIRES(theCallLock);
  void OnConnectWatchExpired(const PendingRequest& request) REQUIRES(theCallLock);

  // Sealed audio (sealed_audio.cc).
  bool BeginSeal(Connector* connector, const std::string& peer, const std::string& hostChannel)
      REQUIRES(theCallLock);
  void OnSealKeyMessage(const std::string& fromId, const char* text) REQUIRES(theCallLock);
  void OnSealAgreed(Connector* connector, const std::string& peer, const std::string& hostChannel)
      REQUIRES(theCallLock);
  // Tells the host how the partner's audio travels once the path is open:
  // sealed at once; otherwise after a short wait, for the keys of a partner
  // of ours, or for our server's word on a partner not yet named.
  void ReportSealOnOpen(Connector* connector, const std::string& peer,
                        const std::string& hostChannel) REQUIRES(theCallLock);
  // Event 6 or 7 for the partner, unless that code was the last one told.
  void ReportSeal(Connector* connector, const std::string& peer, const std::string& hostChannel,
                  int32_t code) REQUIRES(theCallLock);
  void WatchSeal(const std::string& peer, const std::string& hostChannel) REQUIRES(theCallLock);
  void OnSealWatchExpired(const PendingRequest& request) REQUIRES(theCallLock);

  // Audio (phone_audio.cc).
  bool StartCapture() REQUIRES(theCallLock);
  void StopCapture() REQUIRES(theCallLock);
  void DestroyCapture() REQUIRES(theCallLock);

  // The outbox: notifications and chat texts run after the call lock is let
  // go, and only while this phone lives.
  void Notify(std::function<void(IHostMessenger*)> call) REQUIRES(theCallLock);
  void PostChatText(const std::string& fromId, const std::string& toId,
                    const PhoneMessageWriter& message) REQUIRES(theCallLock);
  bool Alive() const { return IsLive(generation_); }
  static bool IsLive(uint64_t generation);

  AudioCodec* codec_ GUARDED_BY(theCallLock) = nullptr;
  AudioCapture* capture_ GUARDED_BY(theCallLock) = nullptr;  // owned
  ChannelManager* channelManager_ GUARDED_BY(theCallLock) = nullptr;
  IHostMessenger* host_ GUARDED_BY(theCallLock) = nullptr;
  IChatSender* sender_ GUARDED_BY(theCallLock) = nullptr;
  RenderPool* renderPool_ GUARDED_BY(theCallLock) = nullptr;  // owned
  std::string localId_ GUARDED_BY(theCallLock);
  std::string hostChannel_ GUARDED_BY(theCallLock);
  std::string serverAddress_ GUARDED_BY(theCallLock);
  int32_t serverPort_ GUARDED_BY(theCallLock) = 0;
  int32_t callState_ GUARDED_BY(theCallLock) = kCallStateNotSetUp;
  int32_t callRole_ GUARDED_BY(theCallLock) = kCallRoleNone;
  uint8_t ready_ GUARDED_BY(theCallLock) = 0;
  int32_t autoAccept_ GUARDED_BY(theCallLock) = kAutoAcceptDefault;
  std::set<std::string> calledPeers_ GUARDED_BY(theCallLock);
  uint8_t started_ GUARDED_BY(theCallLock) = 0;
  // HangUp calls so far: an answer that let go of the lock sees whether the
  // host hung up meanwhile.
  uint64_t hangUps_ GUARDED_BY(theCallLock) = 0;
  PendingRequestTable pending_ GUARDED_BY(theCallLock);
  int32_t sealKeysRefused_ GUARDED_BY(theCallLock) = 0;

  const uint64_t generation_;
  Ticker ticker_{this};
  TickTimer tick_;
  std::atomic<bool> captureStopping_{false};
  std::atomic<int32_t> awaitingChannel_{0};  // see ReportsAwaitingChannel
  AudioPacketBuffer sendPacket_ = {};  // OnCaptureFrame's one packet buffer
};

// The owner text of "P2P register" requests: the local identity, copied by
// Init and SetIdentity once the phone has a channel manager.
std::string SharedLocalId();

}  // namespace veq
