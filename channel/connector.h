// Connector: one channel of a call. It joins one P2P client to the phone:
// towards the phone and the channel manager it sends data, tells whether the
// channel is ready and closes; towards its client it is the event sink that
// turns the client's reports into IChannelEvents calls carrying the channel's
// identity. It also carries the renderer that plays this channel's audio.
//
// Threads: the host's thread, the P2P dispatcher and punch workers (the
// client's events, and the phone's handlers), the capture thread (IsReady,
// Send). Every field is guarded by the call lock (channel/call_lock.h); every
// operation takes it. The client's events are passed on only once the channel
// manager has configured the connector and entered it into its table, and not
// after it has been closed: an event that arrives while AddConnector is still
// running waits for the call lock and is then delivered.
//
// Lifetime: made only by ChannelManager::AddConnector, destroyed only by
// Close. Close releases the client once the call lock is let go (Release waits
// for an event of the client in progress on another thread, and that event
// may be waiting for the lock); until then the connector is closed but alive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "audio/audio_packet.h"
#include "channel/audio_seal.h"
#include "channel/call_lock.h"
#include "channel/channel_events.h"
#include "p2p/p2p_client_interface.h"

namespace veq {

class AudioRenderer;

// Operations in a fixed order; the reserved one holds its place.
class IConnector {
 public:
  virtual bool SetOwner(IChannelEvents* events) = 0;                                  // 1
  // Stores peer and hostChannel; the four further values are not kept.
  virtual bool SetInfo(const char* peer, const char* hostChannel, intptr_t unused1,
                       intptr_t unused2, intptr_t unused3, intptr_t unused4) = 0;     // 2
  virtual bool Reserved3(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t,
                         intptr_t) = 0;                                               // 3
  virtual bool Send(intptr_t unused1, intptr_t unused2, const uint8_t* data,
                    int32_t length) = 0;                                              // 4
  virtual bool IsReady() = 0;                                                         // 5
  virtual bool Close() = 0;                                                           // 6
  virtual std::string GetPeer() = 0;                                                  // 7
  virtual std::string GetHostChannel() = 0;                                           // 8
  virtual void SetPeer(const char* peer) = 0;                                         // 9
  virtual void SetReady() = 0;                                                        // 10

 protected:
  ~IConnector() = default;
};

// How a channel's call data travel. A channel is clear until its partner is
// known to be one of our phones; from then on it holds its audio until the
// keys are agreed, and seals every call data after that.
enum class SealState {
  kClear,        // the partner may be any phone: call data as they are
  kAwaitingKey,  // ours: nothing is sent or taken until the keys are agreed
  kSealed,       // every call data sealed and opened (channel/audio_seal.h)
};

// What became of a partner's public key.
enum class PeerKeyResult {
  kAgreed,    // the channel is sealed from now on
  kStored,    // kept until the partner is known to be ours
  kRefused,   // unusable (a low-order point) or a second key for the channel
};

// Call data the seal turned away, by reason; read by diagnostics and tests.
struct SealCounts {
  uint64_t sealed = 0;      // call data sent sealed
  uint64_t opened = 0;      // received and opened
  uint64_t held = 0;        // not sent while the keys were being agreed
  uint64_t unkeyed = 0;     // received before the keys were agreed
  uint64_t replayed = 0;    // counter seen before or older than the window
  uint64_t forged = 0;      // tag did not match: forged, altered or clear
  uint64_t malformed = 0;   // too short or too long to be sealed call data
  uint64_t sealedOnClear = 0;  // on a clear channel, not audio but sized as sealed audio
  uint64_t keysRefused = 0; // peer keys refused
};

class Connector final : public IConnector, public IP2PClientEvents {
 public:
  Connector() = default;
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // IConnector.
  bool SetOwner(IChannelEvents* events) override;
  bool SetInfo(const char* peer, const char* hostChannel, intptr_t, intptr_t, intptr_t,
               intptr_t) override;
  bool Reserved3(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) override;
  // False for null data or a connector that is not ready; otherwise whether
  // the client's SendData sent more than 0 bytes.
  bool Send(intptr_t, intptr_t, const uint8_t* data, int32_t length) override;
  // A client is attached, SetReady has run and a channel key is set.
  bool IsReady() override;
  // False without a client. Otherwise detaches the client and returns true;
  // the client is released and the connector destroyed once the call lock is
  // let go (at once when the caller does not hold it). The caller must not
  // touch the connector afterwards.
  bool Close() override;
  std::string GetPeer() override;
  std::string GetHostChannel() override;
  void SetPeer(const char* peer) override;  // null stores the empty text
  void SetReady() override;

  // IP2PClientEvents: the client's reports.
  int32_t OnRegistered(const char* serverAddress, int32_t serverPort, int32_t storageId,
                       const char* seed, const char* channelId, const char* peerUser,
                       bool publicFlag) override;
  void Reserved2() override;
  void OnConnected() override;
  void OnConnectFailed() override;
  void OnData(const uint8_t* data, int32_t length, const char* fromAddress,
              int32_t fromPort) override;
  void OnPeerFeatures(uint32_t features) override;

  // Set up by the channel manager.
  bool AttachClient(IP2PClient* client);    // false when one is attached
  void SetChannelKey(int32_t key);          // only while no key is set
  int32_t GetChannelKey();
  void SetHostChannel(const char* hostChannel);
  void SetRenderer(AudioRenderer* renderer);
  AudioRenderer* GetRenderer();
  // One tick of a frame clock through the attached client
  // (IP2PClient::ReceiveOnClock); false without a client.
  bool ReceiveOnClock();

  // Whether the channel manager's table holds this connector; the client's
  // events are passed on only while it does.
  void SetEntered(bool entered);

  // Sealing. The role: whether this side registered as the inviter. The
  // identity binds the keys to this channel: the inviter's registration
  // (SealIdentity of storage id, seed, channel id), which the invited side
  // learns from the invitation. Both set by the channel manager before the
  // connector is entered; an inviter's identity comes with its registration.
  void SetSealRole(bool inviter);
  void SetSealIdentity(const std::string& identity);  // only while none is set
  // The partner is known to be one of ours: makes this channel's key pair and
  // holds its audio until the keys are agreed. False when sealing has begun
  // already or no key pair can be made. `*agreed` tells whether a key the
  // partner sent before has now been taken.
  bool BeginSeal(SealPublicKey* publicKey, bool* agreed);
  PeerKeyResult TakePeerKey(const SealPublicKey& key);
  // A clear channel whose partner may yet turn out to be ours sends nothing
  // for `ms` milliseconds from now, or until released or sealing begins;
  // what it receives still passes.
  void HoldClearSend(uint32_t ms);
  void ReleaseClearSend();
  SealState GetSealState();
  std::string SealFingerprint();  // empty until sealed
  SealCounts GetSealCounts();
  // Whether the host has been told how this channel's audio travels, and
  // with which event code.
  bool SealReported(int32_t* code);
  void SetSealReported(int32_t code);

 private:
  friend class ChannelManager;  // discards a connector whose client cannot be made
  ~Connector() = default;       // frees the texts only

  // Configured, entered, not closed: the client's events may go to the owner.
  bool Reporting() const REQUIRES(theCallLock);
  ChannelEventInfo Info(int32_t length) const REQUIRES(theCallLock);

  IP2PClient* client_ GUARDED_BY(theCallLock) = nullptr;
  IChannelEvents* owner_ GUARDED_BY(theCallLock) = nullptr;
  int32_t channelKey_ GUARDED_BY(theCallLock) = -1;
  uint32_t flags_ GUARDED_BY(theCallLock) = 0;  // kReadyFlag
  std::string peer_ GUARDED_BY(theCallLock);
  std::string hostChannel_ GUARDED_BY(theCallLock);
  AudioRenderer* renderer_ GUARDED_BY(theCallLock) = nullptr;  // lent by the render pool
  bool entered_ GUARDED_BY(theCallLock) = false;
  bool closed_ GUARDED_BY(theCallLock) = false;

  // Sealing.
  // The received call data, opened, for the owner's report.
  bool OpenReceived(const uint8_t* data, int32_t length, int32_t* opened) REQUIRES(theCallLock);
  PeerKeyResult AgreeWith(const SealPublicKey& key) REQUIRES(theCallLock);
  SealState sealState_ GUARDED_BY(theCallLock) = SealState::kClear;
  std::unique_ptr<AudioSeal> seal_ GUARDED_BY(theCallLock);
  std::string sealIdentity_ GUARDED_BY(theCallLock);
  bool inviter_ GUARDED_BY(theCallLock) = false;
  bool holdClear_ GUARDED_BY(theCallLock) = false;
  uint32_t holdStart_ GUARDED_BY(theCallLock) = 0;  // platform::TickCount() ms
  uint32_t holdMs_ GUARDED_BY(theCallLock) = 0;
  bool hasEarlyKey_ GUARDED_BY(theCallLock) = false;
  SealPublicKey earlyKey_ GUARDED_BY(theCallLock) = {};  // a key that came before BeginSeal
  bool sealReported_ GUARDED_BY(theCallLock) = false;
  int32_t reportedCode_ GUARDED_BY(theCallLock) = 0;
  SealCounts sealCounts_ GUARDED_BY(theCallLock);
  uint8_t sealedOut_[kMaxAudioPacketBytes + kSealOverheadBytes] GUARDED_BY(theCallLock) = {};
  uint8_t openedIn_[kMaxAudioPacketBytes] GUARDED_BY(theCallLock) = {};
};

}  // namespace veq
