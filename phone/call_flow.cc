// The phone's own steps of a call: calling, answering (accept or reject),
// joining the other persons of a call, and hanging up.
#include <string>
#include <vector>

#include "audio/audio_capture.h"
#include "audio/render_pool.h"
#include "channel/call_lock.h"
#include "channel/call_trace.h"
#include "channel/channel_manager.h"
#include "channel/pair_key.h"
#include "phone/event_names.h"
#include "phone/message_types.h"
#include "phone/phone.h"
#include "platform/clock.h"
#include "support/catch_all.h"
#include "support/text.h"

namespace veq {
namespace {

constexpr char kCallOtherPersonsTrace[] = "Call Other Persons\n";
constexpr char kAnswerTrace[] = "Answer the Phone Call from ";
constexpr char kLineEnd[] = "\n";

constexpr int32_t kAnswerAccept = 1;  // Answer's `answer`
constexpr int32_t kAnswerReject = 3;

// The values AddConnector takes for a channel in creating mode.
constexpr int32_t kNoServerPort = -1;
constexpr int32_t kFreshChannelNumber = 0;
constexpr uint8_t kPublicFlag = 1;

}  // namespace

bool Phone::Call(const char* peerId, const char* hostChannel, int32_t) {
  return CatchAll(false, [&] {
    CallGuard guard;
    if (!channelManager_) return false;
    const std::string peer = OrEmpty(peerId);
    if (!HasRoomFor(peer, OrEmpty(hostChannel))) return false;
    if (callState_ == kCallStateIdle) {
      callState_ = kCallStateInCall;
      channelManager_->InitLocalIndex();
    }
    calledPeers_.insert(peer);
    pending_.Add(MakePendingRequest(kRequestP2PRegister, SharedLocalId().c_str(), peer.c_str(), "",
                                    kP2PRegisterTimeoutMs));
    Connector* connector = AddCreatingChannel(peer, hostChannel);
    if (!connector && CloseChannel(peer)) {
      connector = AddCreatingChannel(peer, hostChannel);
    }
    // Without a channel the "P2P register" request stays and expires (118).
    if (!connector) return false;
    callRole_ = kCallRoleCaller;
    return true;
  });
}

Connector* Phone::AddCreatingChannel(const std::string& peerId, const char* hostChannel) {
  CallLock::AssertHeld();
  return channelManager_->AddConnector(peerId.c_str(), OrEmpty(hostChannel), nullptr,
                                       kNoServerPort, nullptr, nullptr, nullptr,
                                       kFreshChannelNumber, 0, kPublicFlag);
}

bool Phone::Answer(const char* peerId, const char* hostChannel, int32_t answer) {
  return CatchAll(false, [&] {
    CallGuard guard;
    if (!channelManager_) return false;
    const std::string peer = OrEmpty(peerId);
    const std::string channel = OrEmpty(hostChannel);
    if (answer == kAnswerAccept) {
      InvitationRecord* record = channelManager_->FindInvitation(peer.c_str(), channel.c_str());
      if (!record) return false;
      channelManager_->SetLocalIndex(record->receiverIndex);
      channelManager_->SetCallSeed(record->callSeed);
      if (!AcceptInvitation(peer, channel)) return false;
      if (callState_ == kCallStateIdle) callState_ = kCallStateInCall;
      return true;
    }
    if (answer == kAnswerReject) return RejectInvitation(peer, channel);
    return false;
  });
}

bool Phone::AcceptInvitation(const std::string& peerId, const std::string& hostChannel) {
  CallLock::AssertHeld();
  if (!capture_ || !channelManager_) return false;
  const InvitationRecord* stored =
      channelManager_->FindInvitation(peerId.c_str(), hostChannel.c_str());
  if (!stored) return false;
  // A copy: the stored record may be gone once the lock has been let go.
  const InvitationRecord record = *stored;
  // Indices come from the caller's message; a pair without a key is a
  // channel that cannot be made.
  const int32_t channelNumber = PairKey(record.receiverIndex, record.senderIndex);
  if (channelNumber == kNoChannelKey) return false;
  // Everything that would make the channel fail is decided before the accept
  // goes out: a caller told "accepted" waits for a path.
  if (!HasRoomFor(peerId, hostChannel)) return false;
  if (!channelManager_->CanAccept(peerId.c_str(), channelNumber)) return false;

  localId_ = record.receiverId;
  const PhoneMessageWriter accept =
      BuildAnswer(kAcceptMessage, record.receiverIndex, record.receiverId.c_str(),
                  record.senderIndex, peerId.c_str(), record.callSeed);
  if (accept.Failed()) return false;
  sender_ = record.replySender;
  PostChatText(record.receiverId, peerId, accept);
  // Answered: a later invitation of this caller is a new call.
  channelManager_->RemoveInvitation(peerId.c_str(), hostChannel.c_str());

  // Whether this phone was idle is decided now: other threads may change the
  // state while the lock is let go below.
  const bool wasIdle = callState_ == kCallStateIdle;
  // The accept goes out, then the pause, then the channel: without the lock,
  // so that the other threads go on meanwhile.
  const uint64_t generation = generation_;
  const uint64_t hangUps = hangUps_;
  {
    CallUnlock unlocked;
    platform::SleepMs(kAcceptPauseMs);
  }
  if (!IsLive(generation) || !channelManager_) return false;
  // The host hung up while the accept went out (from inside its send): the
  // caller, told "accepted", hears the hang-up that the channel not yet made
  // could not carry, and no channel is made.
  if (hangUps_ != hangUps) {
    SendShortMessage(localId_, peerId, kHangUpMessage);
    return false;
  }

  const char* serverAddress = serverAddress_.empty() ? nullptr : serverAddress_.c_str();
  Connector* connector = channelManager_->AddConnector(
      peerId.c_str(), hostChannel.c_str(), serverAddress, serverPort_,
      record.storageIdText.c_str(), record.seedText.c_str(), record.channelIdText.c_str(),
      channelNumber, 1, static_cast<uint8_t>(record.peerPublic));
  if (!connector) return false;
  WatchConnect(peerId, hostChannel);

  if (wasIdle) {
    // This phone answers the first partner of a call and joins the other
    // persons, as a phone in the call (JoinPeer runs only in one).
    PostTraceWrite(kCallOtherPersonsTrace);
    callState_ = kCallStateInCall;
    CallOtherPersons(record.otherPersons, hostChannel);
  }
  callState_ = kCallStateInCall;
  PostTraceWrite(kAnswerTrace);
  PostTraceWrite(peerId.c_str());
  PostTraceWrite(kLineEnd);
  return true;
}

bool Phone::RejectInvitation(const std::string& peerId, const std::string& hostChannel) {
  CallLock::AssertHeld();
  if (!capture_ || !channelManager_) return false;
  const InvitationRecord* record =
      channelManager_->FindInvitation(peerId.c_str(), hostChannel.c_str());
  if (!record) return false;
  const PhoneMessageWriter reject =
      BuildAnswer(kRejectMessage, record->receiverIndex, localId_.c_str(), record->senderIndex,
                  peerId.c_str(), record->callSeed);
  const std::string receiverId = record->receiverId;
  channelManager_->RemoveInvitation(peerId.c_str(), hostChannel.c_str());
  CloseChannel(peerId);
  PostChatText(receiverId, peerId, reject);
  return true;
}

void Phone::CallOtherPersons(const std::vector<std::string>& ids,
                             const std::string& hostChannel) {
  CallLock::AssertHeld();
  for (const std::string& id : ids) {
    if (id != localId_) JoinPeer(id, hostChannel);
  }
}

bool Phone::JoinPeer(const std::string& peerId, const std::string& hostChannel) {
  CallLock::AssertHeld();
  if (!channelManager_ || callState_ == kCallStateIdle) return false;
  if (!HasRoomFor(peerId, hostChannel)) return false;
  calledPeers_.insert(peerId);
  // No "P2P register" request for a join.
  if (!AddCreatingChannel(peerId, hostChannel.c_str())) return false;
  callRole_ = kCallRoleJoiner;
  return true;
}

std::vector<std::string> Phone::OtherPersonsText(const std::string& excluded) {
  CallLock::AssertHeld();
  std::vector<std::string> others;
  if (callRole_ == kCallRoleJoiner || !channelManager_->HasChannels()) return others;
  ChannelCursor cursor;
  channelManager_->FirstChannel(&cursor);
  Connector* connector = nullptr;
  while (channelManager_->NextChannel(&connector, &cursor)) {
    std::string peer = connector->GetPeer();
    if (peer != excluded) others.push_back(std::move(peer));
  }
  return others;
}

bool Phone::HasRoomFor(const std::string& peer, const std::string& hostChannel) {
  CallLock::AssertHeld();
  // Each partner plays on a renderer of its own; one the pool has no place
  // for would be connected but never heard. A peer that has a channel gives
  // its place to the channel that replaces it.
  if (!renderPool_ || renderPool_->HasFreePlace() ||
      channelManager_->FindChannelByPeer(peer.c_str())) {
    return true;
  }
  Notify([peer, hostChannel](IHostMessenger* host) {
    host->OnPhoneEvent(peer.c_str(), hostChannel.c_str(), kEventTooManyPartners);
  });
  return false;
}

bool Phone::CloseChannel(const std::string& peer) {
  CallLock::AssertHeld();
  if (!channelManager_) return false;
  DropConnectWatch(peer);
  pending_.RemoveMatching(peer.c_str(), localId_.c_str(), kRequestP2PFirstAudio);
  pending_.RemoveMatching(localId_.c_str(), peer.c_str(), kRequestP2PSeal);
  pending_.RemoveMatching(localId_.c_str(), peer.c_str(), kRequestP2PPeerWord);
  // The renderer goes back to the pool first: the pool has ten, and a channel
  // closed without giving its renderer back would keep it for good.
  Connector* connector = channelManager_->FindChannelByPeer(peer.c_str());
  if (AudioRenderer* renderer = connector ? connector->GetRenderer() : nullptr;
      renderer && renderPool_) {
    renderPool_->Release(renderer);
  }
  return channelManager_->CloseChannelByPeer(peer.c_str());
}

bool Phone::SendShortMessage(const std::string& fromId, const std::string& toId, int32_t type) {
  CallLock::AssertHeld();
  if (!sender_) return false;
  PostChatText(fromId, toId, BuildShortMessage(type, fromId.c_str(), toId.c_str()));
  return true;
}

bool Phone::HangUp() {
  return CatchAll(false, [&] {
    CallGuard guard;
    if (!channelManager_) return false;
    ++hangUps_;
    // Channels while idle are the leftovers of an operation that failed half
    // way (memory ran out): they go as in a call.
    if (callState_ == kCallStateInCall || channelManager_->HasChannels()) {
      // The walk's cursor is a key, so closing the channel under it keeps it
      // valid; the clients are released once the lock is let go.
      ChannelCursor cursor;
      channelManager_->FirstChannel(&cursor);
      Connector* connector = nullptr;
      while (channelManager_->NextChannel(&connector, &cursor)) {
        const std::string peer = connector->GetPeer();
        CloseChannel(peer);
        SendShortMessage(localId_, peer, kHangUpMessage);
      }
      StopCapture();
      if (renderPool_) renderPool_->StopAll();
      pending_.Clear();
      channelManager_->Reset();
      callState_ = kCallStateIdle;
    }
    started_ = 0;
    return true;
  });
}

}  // namespace veq
