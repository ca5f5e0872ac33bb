#include "channel/connector.h"

#include <utility>

#include "channel/call_lock.h"
#include "channel/call_trace.h"
#include "channel/pair_key.h"
#include "platform/clock.h"
#include "support/catch_all.h"
#include "support/text.h"

namespace veq {
namespace {

constexpr uint32_t kReadyFlag = 1u << 0;  // ready for data

// One line for every call data or key the seal turns away.
constexpr char kUnkeyedTrace[] = "Sealed Audio\t[REFUSED] call data before the keys\n";
constexpr char kReplayedTrace[] = "Sealed Audio\t[REFUSED] replayed call data\n";
constexpr char kForgedTrace[] = "Sealed Audio\t[REFUSED] call data that does not open\n";
constexpr char kMalformedTrace[] = "Sealed Audio\t[REFUSED] call data of a wrong length\n";
constexpr char kKeyRefusedTrace[] = "Sealed Audio\t[REFUSED] peer key\n";
constexpr char kSealedOnClearTrace[] =
    "Sealed Audio\t[REFUSED] sealed call data on a clear channel\n";

// Call data that a sealed channel would send: not an audio packet, and as
// long as a sealed one can be. Shorter or longer junk is not ours to name.
bool LooksSealed(const uint8_t* data, int32_t length) {
  return data && !IsAudioPacket(data, length) &&
         length >= kSealOverheadBytes + kAudioPacketHeaderBytes &&
         length <= kSealOverheadBytes + kMaxAudioPacketBytes;
}

}  // namespace

bool Connector::SetOwner(IChannelEvents* events) {
  CallGuard guard;
  if (owner_) return false;
  owner_ = events;
  return true;
}

bool Connector::SetInfo(const char* peer, const char* hostChannel, intptr_t, intptr_t, intptr_t,
                        intptr_t) {
  CallGuard guard;
  peer_ = OrEmpty(peer);
  hostChannel_ = OrEmpty(hostChannel);
  return true;
}

bool Connector::Reserved3(intptr_t, intptr_t, intptr_t, intptr_t, intptr_t, intptr_t) {
  return false;
}

bool Connector::Send(intptr_t, intptr_t, const uint8_t* data, int32_t length) {
  CallGuard guard;
  if (!data || !IsReady()) return false;
  switch (sealState_) {
    case SealState::kClear:
      if (holdClear_) {
        if (platform::TickCount() - holdStart_ < holdMs_) {
          ++sealCounts_.held;
          return false;
        }
        holdClear_ = false;
      }
      return client_->SendData(data, length) > 0;
    case SealState::kAwaitingKey:
      // A partner known to be ours never gets audio in the clear.
      ++sealCounts_.held;
      return false;
    case SealState::kSealed: {
      const int32_t sealed = seal_->Seal(data, length, sealedOut_, sizeof sealedOut_);
      if (sealed < 0) return false;
      ++sealCounts_.sealed;
      return client_->SendData(sealedOut_, sealed) > 0;
    }
  }
  return false;
}

bool Connector::IsReady() {
  CallGuard guard;
  return client_ && (flags_ & kReadyFlag) && channelKey_ != kNoChannelKey;
}

bool Connector::Close() {
  CallGuard guard;
  if (!client_) return false;
  IP2PClient* client = client_;
  // Clearing the pointer first makes a second Close return false, so the release and the deletion
  // are posted only once.
  client_ = nullptr;
  closed_ = true;
  // The client is released before the connector is deleted, because it may still be reporting into
  // it. When no outer guard exists, this can run as the guard above ends, so nothing after the
  // post may read a member.
  CallLock::Post([this, client] {
    client->Release();
    delete this;
  });
  return true;
}

std::string Connector::GetPeer() {
  CallGuard guard;
  return peer_;
}

std::string Connector::GetHostChannel() {
  CallGuard guard;
  return hostChannel_;
}

void Connector::SetPeer(const char* peer) {
  CallGuard guard;
  peer_ = OrEmpty(peer);
}

// The flag is not cleared again; a channel stops being ready when Close detaches its client.
void Connector::SetReady() {
  CallGuard guard;
  flags_ |= kReadyFlag;
}

bool Connector::AttachClient(IP2PClient* client) {
  CallGuard guard;
  // The closed test keeps a connector that awaits deletion from taking a new client that nobody
  // would release.
  if (client_ || closed_) return false;
  client_ = client;
  return true;
}

void Connector::SetChannelKey(int32_t key) {
  CallGuard guard;
  // The first key stays, so it keeps matching the one the manager files the connector under.
  if (channelKey_ == kNoChannelKey) channelKey_ = key;
}

int32_t Connector::GetChannelKey() {
  CallGuard guard;
  return channelKey_;
}

void Connector::SetHostChannel(const char* hostChannel) {
  CallGuard guard;
  hostChannel_ = OrEmpty(hostChannel);
}

void Connector::SetRenderer(AudioRenderer* renderer) {
  CallGuard guard;
  renderer_ = renderer;
}

AudioRenderer* Connector::GetRenderer() {
  CallGuard guard;
  return renderer_;
}

void Connector::SetEntered(bool entered) {
  CallGuard guard;
  entered_ = entered;
}

void Connector::SetSealRole(bool inviter) {
  CallGuard guard;
  inviter_ = inviter;
}

void Connector::SetSealIdentity(const std::string& identity) {
  CallGuard guard;
  if (sealIdentity_.empty()) sealIdentity_ = identity;
}

bool Connector::BeginSeal(SealPublicKey* publicKey, bool* agreed) {
  CallGuard guard;
  *agreed = false;
  if (seal_ || closed_) return false;
  auto seal = std::make_unique<AudioSeal>();
  if (!seal->Ready()) return false;
  *publicKey = seal->PublicKey();
  seal_ = std::move(seal);
  sealState_ = SealState::kAwaitingKey;
  holdClear_ = false;
  if (hasEarlyKey_) {
    hasEarlyKey_ = false;
    *agreed = AgreeWith(earlyKey_) == PeerKeyResult::kAgreed;
    earlyKey_.fill(0);
  }
  return true;
}

PeerKeyResult Connector::TakePeerKey(const SealPublicKey& key) {
  CallGuard guard;
  if (closed_) return PeerKeyResult::kRefused;
  if (!seal_) {
    // The partner learnt first that we are one of its kind; the key waits
    // for our own news of the partner. Only the first one is kept.
    if (hasEarlyKey_) {
      ++sealCounts_.keysRefused;
      PostTraceAppend(kKeyRefusedTrace);
      return PeerKeyResult::kRefused;
    }
    earlyKey_ = key;
    hasEarlyKey_ = true;
    return PeerKeyResult::kStored;
  }
  return AgreeWith(key);
}

void Connector::HoldClearSend(uint32_t ms) {
  CallGuard guard;
  if (sealState_ != SealState::kClear) return;
  holdClear_ = true;
  holdStart_ = platform::TickCount();
  holdMs_ = ms;
}

void Connector::ReleaseClearSend() {
  CallGuard guard;
  holdClear_ = false;
}

PeerKeyResult Connector::AgreeWith(const SealPublicKey& key) {
  // One key per channel and call: a second one, or one the library refuses
  // (a low-order point), changes nothing.
  if (sealState_ != SealState::kAwaitingKey || sealIdentity_.empty() ||
      !seal_->Agree(key, inviter_, sealIdentity_)) {
    ++sealCounts_.keysRefused;
    PostTraceAppend(kKeyRefusedTrace);
    return PeerKeyResult::kRefused;
  }
  sealState_ = SealState::kSealed;
  return PeerKeyResult::kAgreed;
}

SealState Connector::GetSealState() {
  CallGuard guard;
  return sealState_;
}

std::string Connector::SealFingerprint() {
  CallGuard guard;
  return seal_ ? seal_->Fingerprint() : std::string();
}

SealCounts Connector::GetSealCounts() {
  CallGuard guard;
  return sealCounts_;
}

bool Connector::SealReported(int32_t* code) {
  CallGuard guard;
  *code = reportedCode_;
  return sealReported_;
}

void Connector::SetSealReported(int32_t code) {
  CallGuard guard;
  sealReported_ = true;
  reportedCode_ = code;
}

bool Connector::OpenReceived(const uint8_t* data, int32_t length, int32_t* opened) {
  if (sealState_ == SealState::kAwaitingKey) {
    ++sealCounts_.unkeyed;
    PostTraceAppend(kUnkeyedTrace);
    return false;
  }
  switch (seal_->Open(data, length, openedIn_, sizeof openedIn_, opened)) {
    case OpenResult::kOpened:
      ++sealCounts_.opened;
      return true;
    case OpenResult::kReplayed:
      ++sealCounts_.replayed;
      PostTraceAppend(kReplayedTrace);
      return false;
    case OpenResult::kForged:
      ++sealCounts_.forged;
      PostTraceAppend(kForgedTrace);
      return false;
    case OpenResult::kTooShort:
    case OpenResult::kTooLarge:
      break;
  }
  ++sealCounts_.malformed;
  PostTraceAppend(kMalformedTrace);
  return false;
}

bool Connector::Reporting() const { return client_ && entered_ && !closed_; }

// The texts are borrowed from the connector's own strings, so an owner that wants them after its
// call returns must copy them.
ChannelEventInfo Connector::Info(int32_t length) const {
  return ChannelEventInfo{const_cast<Connector*>(this), peer_.c_str(), "", hostChannel_.c_str(),
                          length};
}

// The handlers below end with the owner's call: once the call lock is let go
// the connector may be gone (a host that hangs up from inside a notification
// closes it on this very thread), so nothing after the call touches it. They
// run on the P2P threads, which no exception may end.

int32_t Connector::OnRegistered(const char* serverAddress, int32_t serverPort, int32_t storageId,
                                const char* seed, const char* channelId, const char* peerUser,
                                bool publicFlag) {
  return CatchAll(int32_t{0}, [&] {
    CallGuard guard;
    if (closed_) return 0;
    peer_ = OrEmpty(peerUser);
    // The registration that the invitation will carry names the channel for
    // the seal; an accepted channel's own registration names nothing.
    if (inviter_ && sealIdentity_.empty()) {
      sealIdentity_ = SealIdentity(std::to_string(storageId), OrEmpty(seed), OrEmpty(channelId));
    }
    if (Reporting() && owner_) {
      owner_->OnChannelRegistered(serverAddress, serverPort, storageId, seed, channelId, peerUser,
                                  publicFlag ? 1 : 0);
    }
    return 0;
  });
}

void Connector::Reserved2() {}

void Connector::OnConnected() {
  CatchAll([&] {
    CallGuard guard;
    if (!Reporting() || !owner_) return;
    const ChannelEventInfo info = Info(0);
    owner_->OnChannelState(0, &info);
  });
}

void Connector::OnConnectFailed() {
  CatchAll([&] {
    CallGuard guard;
    if (!Reporting() || !owner_) return;
    const ChannelEventInfo info = Info(0);
    owner_->OnChannelState(1, &info);
  });
}

bool Connector::ReceiveOnClock() {
  CallLock::AssertHeld();
  return client_ != nullptr && client_->ReceiveOnClock();
}

void Connector::OnData(const uint8_t* data, int32_t length, const char* fromAddress,
                       int32_t fromPort) {
  CatchAll([&] {
    CallGuard guard;
    if (!Reporting() || !owner_) return;
    if (sealState_ != SealState::kClear) {
      int32_t opened = 0;
      if (!data || !OpenReceived(data, length, &opened)) return;
      const ChannelEventInfo info = Info(opened);
      owner_->OnChannelData(0, &info, openedIn_);
      return;
    }
    // Sealed call data on a clear channel (a partner that takes the call for
    // sealed, or a sealed call's packets sent here) is no audio packet: it is
    // dropped as before, with one line per packet like every other refusal.
    if (LooksSealed(data, length)) {
      ++sealCounts_.sealedOnClear;
      PostTraceAppend(kSealedOnClearTrace);
      return;
    }
    const ChannelEventInfo info = Info(length);
    owner_->OnChannelData(0, &info, data);
  });
}

void Connector::OnPeerFeatures(uint32_t features) {
  CatchAll([&] {
    CallGuard guard;
    if (!Reporting() || !owner_) return;
    const ChannelEventInfo info = Info(0);
    owner_->OnChannelPeerFeatures(&info, features);
  });
}

}  // namespace veq
