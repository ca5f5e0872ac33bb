// The phone messages that other phones send through the host: invitation,
// accept, reject, hang-up, the acknowledgements and the seal keys.
#include <memory>
#include <string>

#include "audio/render_pool.h"
#include "channel/call_lock.h"
#include "channel/call_trace.h"
#include "channel/channel_manager.h"
#include "phone/event_names.h"
#include "phone/invitation_reader.h"
#include "phone/message_types.h"
#include "phone/phone.h"
#include "phone/seal_key_message.h"
#include "support/catch_all.h"
#include "support/text.h"

namespace veq {
namespace {

constexpr char kIncomingCallTrace[] = "On Phone Call from ";
constexpr char kAutoAcceptedTrace[] = " ,And Auto Accept It\n";
constexpr char kAcceptedTrace[] = " Accept the Phone Call\n";
constexpr char kRejectedTrace[] = " Reject the Phone Call\n";
constexpr char kLineEnd[] = "\n";

void TraceIncomingCall(const std::string& fromId, const char* end) {
  PostTraceWrite(kIncomingCallTrace);
  PostTraceWrite(fromId.c_str());
  PostTraceWrite(end);
}

}  // namespace

bool Phone::OnMessage(const char* fromId, const char* hostChannel, const char* text,
                      uint32_t tag, IChatSender* replySender) {
  return CatchAll(false, [&] {
    CallGuard guard;
    if (!channelManager_ || !host_ || !text) return false;
    int32_t type = 0;
    if (!ReadPhoneMessageType(text, &type)) return false;
    const std::string from = OrEmpty(fromId);
    const std::string channel = OrEmpty(hostChannel);
    switch (type) {
      case kInvitationMessage:
        OnInvitation(from, channel, text, tag, replySender);
        break;
      case kAcceptMessage:
        OnAccept(from, channel, text);
        break;
      case kRejectMessage:
        OnReject(from, channel, text);
        break;
      case kHangUpMessage:
        OnHangUpMessage(from, channel, text);
        break;
      case kInvitationAck:
      case kAcceptAck:
      case kRejectAck:
        OnAcknowledgement(from, type);
        break;
      case kSealKeyMessage:
        OnSealKeyMessage(from, text);
        break;
      default:
        return false;
    }
    // The handlers may have let go of the lock (an auto-accept does): the phone
    // is not touched any more.
    return true;
  });
}

void Phone::OnInvitation(const std::string& fromId, const std::string& hostChannel,
                         const char* text, uint32_t tag, IChatSender* replySender) {
  CallLock::AssertHeld();
  auto record = std::make_unique<InvitationRecord>();
  std::string senderId;
  if (!ReadInvitation(text, record.get(), &senderId)) return;
  // The host vouches for fromId only: an invitation written in another
  // person's name is dropped without an answer.
  if (senderId != fromId) return;
  record->tag = tag;
  record->replySender = replySender;
  const int32_t callSeed = record->callSeed;
  const std::string receiverId = record->receiverId;
  // A new invitation of the same caller and host channel replaces one that
  // was never answered.
  channelManager_->AddInvitation(senderId.c_str(), hostChannel.c_str(), record);

  SendShortMessage(receiverId, senderId, kInvitationAck);
  if (callState_ == kCallStateIdle) {
    hostChannel_ = hostChannel;
    Notify([senderId, hostChannel, receiverId, tag](IHostMessenger* host) {
      host->OnIncomingCall(senderId.c_str(), hostChannel.c_str(), receiverId.c_str(), tag);
    });
    TraceIncomingCall(fromId, kLineEnd);
  } else if (callState_ == kCallStateInCall && channelManager_->GetCallSeed() == callSeed) {
    // An invitation that extends the current call.
    if (autoAccept_ != 0) {
      // May let go of the lock: nothing below touches the phone.
      AcceptInvitation(fromId, hostChannel);
      TraceIncomingCall(fromId, kAutoAcceptedTrace);
    } else {
      Notify([fromId, hostChannel, receiverId, tag](IHostMessenger* host) {
        host->OnIncomingCall(fromId.c_str(), hostChannel.c_str(), receiverId.c_str(), tag);
      });
      TraceIncomingCall(fromId, kLineEnd);
    }
  }
  // Otherwise this phone is in another call: acknowledged, left unanswered.
}

void Phone::OnAccept(const std::string& fromId, const std::string& hostChannel,
                     const char* text) {
  CallLock::AssertHeld();
  ReadMessageFields(text);  // fields 3 to 7 are not used
  // The callee is opening its side of the path: watch that it opens.
  if (Connector* connector = channelManager_->FindChannelByPeer(fromId.c_str());
      connector && !connector->IsReady()) {
    WatchConnect(fromId, hostChannel);
  }
  Notify([fromId, hostChannel](IHostMessenger* host) {
    host->OnCallAnswered(fromId.c_str(), hostChannel.c_str(), kAnswerAccepted);
  });
  PostTraceWrite(fromId.c_str());
  PostTraceWrite(kAcceptedTrace);
}

void Phone::OnReject(const std::string& fromId, const std::string& hostChannel,
                     const char* text) {
  CallLock::AssertHeld();
  const MessageFields fields = ReadMessageFields(text);
  // Field 4 names the channel to close; only the sender itself may close its
  // own channel, whoever the message names.
  if (fields.senderId != fromId) return;
  if (channelManager_->GetCallSeed() != fields.callSeed) return;
  CloseChannel(fields.senderId);
  DropReceiveWatch(fields.senderId);
  Notify([fromId, hostChannel](IHostMessenger* host) {
    host->OnCallAnswered(fromId.c_str(), hostChannel.c_str(), kAnswerRejected);
  });
  if (!channelManager_->HasChannels()) callState_ = kCallStateIdle;
  PostTraceAppend(fromId.c_str());
  PostTraceAppend(kRejectedTrace);
}

void Phone::OnHangUpMessage(const std::string& fromId, const std::string& hostChannel,
                            const char* text) {
  CallLock::AssertHeld();
  const MessageFields fields = ReadMessageFields(text);
  if (fields.senderIndex == 0 && fields.receiverIndex == 0 && fields.callSeed == 0) {
    CloseChannel(fromId);
    DropReceiveWatch(fromId);
    // A call that was still ringing here is over: its invitation goes.
    channelManager_->RemoveInvitation(fromId.c_str(), hostChannel.c_str());
    Notify([fromId, hostChannel](IHostMessenger* host) {
      host->OnCallEnded(fromId.c_str(), hostChannel.c_str(), kEndPeerHungUp);
    });
  }
  if (!channelManager_->HasChannels()) {
    // The last partner has gone: the microphone and the players stop as at
    // our own hang-up, instead of staying open until the next call.
    StopCapture();
    if (renderPool_) renderPool_->StopAll();
    channelManager_->Reset();
    callState_ = kCallStateIdle;
  }
}

void Phone::OnAcknowledgement(const std::string& fromId, int32_t type) {
  CallLock::AssertHeld();
  const char* kind = type == kInvitationAck ? kRequestPhoneCall
                     : type == kAcceptAck   ? kRequestPhoneAccept
                                            : kRequestPhoneReject;
  pending_.RemoveMatching(localId_.c_str(), fromId.c_str(), kind);
}

}  // namespace veq
