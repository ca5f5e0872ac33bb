// Sealed audio: the keys of a channel to one of our phones, exchanged through
// the chat, and what the host is told about each partner's audio.
//
// A channel's partner is known to be one of ours only when our rendezvous
// server says so (OnChannelPeerFeatures); only then does a key message go to
// it, so a phone that knows nothing of sealing never receives one. A key the
// partner sends before that news is kept until it comes. The chat is what
// vouches for the keys: the host carries every key message from the partner
// it names.
#include <string>

#include "channel/call_lock.h"
#include "channel/call_trace.h"
#include "channel/channel_manager.h"
#include "phone/event_names.h"
#include "phone/phone.h"
#include "phone/seal_key_message.h"
#include "p2p/tlv_message.h"
#include "support/catch_all.h"
#include "support/text.h"

namespace veq {
namespace {

constexpr char kSealedTrace[] = "Sealed Audio\t[OK] ";
constexpr char kKeyUnreadableTrace[] = "Sealed Audio\t[REFUSED] key message that does not read\n";
constexpr char kKeyNoCallTrace[] = "Sealed Audio\t[REFUSED] key for no sealed call\n";
constexpr char kLineEnd[] = "\n";
constexpr char kSpace[] = " ";

}  // namespace

bool Phone::OnChannelPeerFeatures(const ChannelEventInfo* info, uint32_t features) {
  return CatchAll(false, [&] {
    CallGuard guard;
    if (!channelManager_ || !info || !info->connector || !info->peer) return false;
    if ((features & kFeatureSealedAudio) == 0) return false;
    return BeginSeal(info->connector, info->peer, OrEmpty(info->hostChannel));
  });
}

bool Phone::BeginSeal(Connector* connector, const std::string& peer,
                      const std::string& hostChannel) {
  CallLock::AssertHeld();
  SealPublicKey key;
  bool agreed = false;
  if (!connector->BeginSeal(&key, &agreed)) return false;
  PostChatText(localId_, peer,
               BuildSealKeyMessage(0, localId_.c_str(), 0, peer.c_str(),
                                   channelManager_->GetCallSeed(), key));
  pending_.RemoveMatching(localId_.c_str(), peer.c_str(), kRequestP2PPeerWord);
  if (agreed) {
    OnSealAgreed(connector, peer, hostChannel);
  } else if (connector->IsReady()) {
    // The news came after the path opened: the audio that now waits for the
    // keys waits as long as at the opening.
    WatchSeal(peer, hostChannel);
  }
  return true;
}

void Phone::OnSealKeyMessage(const std::string& fromId, const char* text) {
  CallLock::AssertHeld();
  SealKeyFields fields;
  // The host vouches for fromId only: a key written in another's name, or one
  // whose fields do not read, is refused.
  if (!ReadSealKeyMessage(text, &fields) || fields.head.senderId != fromId ||
      fields.head.senderIndex != 0 || fields.head.receiverIndex != 0) {
    ++sealKeysRefused_;
    PostTraceAppend(kKeyUnreadableTrace);
    return;
  }
  Connector* connector = channelManager_->FindChannelByPeer(fromId.c_str());
  const int32_t callSeed = channelManager_->GetCallSeed();
  if (!connector || callSeed == 0 || fields.head.callSeed != callSeed) {
    ++sealKeysRefused_;
    PostTraceAppend(kKeyNoCallTrace);
    return;
  }
  // Nothing is ever answered: our own key went out when the server vouched
  // for the partner, or goes out when it does.
  if (connector->TakePeerKey(fields.key) == PeerKeyResult::kAgreed) {
    OnSealAgreed(connector, fromId, connector->GetHostChannel());
  }
}

void Phone::OnSealAgreed(Connector* connector, const std::string& peer,
                         const std::string& hostChannel) {
  CallLock::AssertHeld();
  PostTraceAppend(kSealedTrace);
  PostTraceAppend(peer.c_str());
  PostTraceAppend(kSpace);
  PostTraceAppend(connector->SealFingerprint().c_str());
  PostTraceAppend(kLineEnd);
  // Before the path opens, the opening reports it.
  if (!connector->IsReady()) return;
  pending_.RemoveMatching(localId_.c_str(), peer.c_str(), kRequestP2PSeal);
  ReportSeal(connector, peer, hostChannel, kEventAudioSealed);
}

void Phone::ReportSealOnOpen(Connector* connector, const std::string& peer,
                             const std::string& hostChannel) {
  CallLock::AssertHeld();
  switch (connector->GetSealState()) {
    case SealState::kSealed:
      ReportSeal(connector, peer, hostChannel, kEventAudioSealed);
      break;
    case SealState::kClear:
      // Our server's word on the partner may still be on its way (a path in
      // a lab opens within a millisecond): nothing goes out for a moment, so
      // that a partner of ours hears no clear frame, and the host is told
      // only once the word has had a second or two to come.
      connector->HoldClearSend(kClearSendHoldMs);
      if (!pending_.Find(localId_.c_str(), peer.c_str(), kRequestP2PPeerWord)) {
        pending_.Add(MakePendingRequest(kRequestP2PPeerWord, localId_.c_str(), peer.c_str(),
                                        hostChannel.c_str(), kP2PPeerWordTimeoutMs));
      }
      break;
    case SealState::kAwaitingKey:
      WatchSeal(peer, hostChannel);
      break;
  }
}

void Phone::ReportSeal(Connector* connector, const std::string& peer,
                       const std::string& hostChannel, int32_t code) {
  CallLock::AssertHeld();
  int32_t reported = 0;
  if (connector->SealReported(&reported) && reported == code) return;
  connector->SetSealReported(code);
  Notify([peer, hostChannel, code](IHostMessenger* host) {
    host->OnPhoneEvent(peer.c_str(), hostChannel.c_str(), code);
  });
}

void Phone::WatchSeal(const std::string& peer, const std::string& hostChannel) {
  CallLock::AssertHeld();
  if (pending_.Find(localId_.c_str(), peer.c_str(), kRequestP2PSeal)) return;
  pending_.Add(MakePendingRequest(kRequestP2PSeal, localId_.c_str(), peer.c_str(),
                                  hostChannel.c_str(), kP2PSealTimeoutMs));
}

void Phone::OnSealWatchExpired(const PendingRequest& request) {
  CallLock::AssertHeld();
  // The expiry tells the host (event 7); a late key still seals the channel
  // and is reported then. A partner still not named ours is heard clear.
  if (!channelManager_) return;
  if (Connector* connector = channelManager_->FindChannelByPeer(request.peerId.c_str())) {
    connector->ReleaseClearSend();
    connector->SetSealReported(kEventAudioNotSealed);
  }
}

int32_t Phone::SealKeysRefused() {
  CallGuard guard;
  return sealKeysRefused_;
}

}  // namespace veq
