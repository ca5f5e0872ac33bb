// What the channels report to the phone (registered with the rendezvous
// server, path open or failed, data) and the one-second tick.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_renderer.h"
#include "audio/render_pool.h"
#include "channel/call_lock.h"
#include "channel/call_trace.h"
#include "channel/channel_manager.h"
#include "phone/event_names.h"
#include "phone/invitation_markup.h"
#include "phone/message_types.h"
#include "phone/pending_expiry.h"
#include "phone/phone.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "support/catch_all.h"
#include "support/text.h"

namespace veq {
namespace {

constexpr char kCallPhoneTrace[] = "Call Phone to ";
constexpr char kHoleOpenTrace[] = "Make Hole\t[OK]\n";
constexpr char kHoleFailedTrace[] = "Make Hole\t[FAILED]\n";
constexpr char kLineEnd[] = "\n";

constexpr int32_t kPathOpen = 0;    // OnChannelState kinds
constexpr int32_t kPathFailed = 1;

}  // namespace

void Phone::Ticker::OnTick() { phone_->OnTick(); }

void Phone::OnTick() {
  CatchAll([&] {
    CallGuard guard;
    if (!Alive()) return;
    std::vector<PendingRequestPtr> expired;
    pending_.Tick(&expired);
    for (const PendingRequestPtr& request : expired) {
      if (request->kind == kRequestP2PConnect) OnConnectWatchExpired(*request);
      if (request->kind == kRequestP2PSeal || request->kind == kRequestP2PPeerWord) {
        OnSealWatchExpired(*request);
      }
    }
    // Reported once the lock is let go: the host may hang up or destroy the
    // phone from inside OnPhoneEvent.
    for (PendingRequestPtr& request : expired) {
      std::shared_ptr<PendingRequest> shared(std::move(request));
      Notify([shared](IHostMessenger* host) { PerformExpiry(*shared, host); });
    }
  });
}

bool Phone::OnChannelRegistered(const char* serverAddress, int32_t serverPort, int32_t storageId,
                                const char* seed, const char* channelId, const char* peerId,
                                uint8_t peerPublic) {
  return CatchAll(false, [&] {
    CallGuard guard;
    if (!channelManager_ || !host_ || !sender_) return false;
    const std::string peer = OrEmpty(peerId);
    const std::string server = OrEmpty(serverAddress);
    Connector* connector = channelManager_->FindChannelByPeer(peer.c_str());
    if (!connector) return false;
    pending_.RemoveMatching(SharedLocalId().c_str(), peer.c_str(), kRequestP2PRegister);
    const std::string hostChannel = connector->GetHostChannel();
    // The answering side's own channel registers too; it sends nothing.
    if (calledPeers_.count(peer) == 0) return false;

    std::string markup;
    if (!BuildInvitationMarkup(server.c_str(), serverPort, storageId, seed, channelId,
                               peerPublic != 0, &markup)) {
      return false;
    }
    const int32_t senderIndex = channelManager_->GetLocalIndex();
    const int32_t receiverIndex = channelManager_->GetPeerIndex(peer.c_str());
    int32_t callSeed = channelManager_->GetCallSeed();
    if (callSeed == 0) callSeed = channelManager_->NewCallSeed();
    if (senderIndex == 0 || callSeed == 0) return false;
    const PhoneMessageWriter invitation =
        BuildInvitation(senderIndex, localId_.c_str(), receiverIndex, peer.c_str(), callSeed,
                        markup, OtherPersonsText(peer));
    if (invitation.Failed()) return false;
    pending_.Add(MakePendingRequest(kRequestPhoneCall, localId_.c_str(), peer.c_str(),
                                    hostChannel.c_str(), kPhoneCallTimeoutMs));

    // The outcome depends on the send: it goes out without the lock, after
    // everything posted before it.
    IChatSender* sender = sender_;
    const std::string localId = localId_;
    const uint64_t generation = generation_;
    int32_t sent = 0;
    {
      CallUnlock unlocked;
      if (IsLive(generation)) {
        sent = sender->SendChatText(localId.c_str(), peer.c_str(), invitation.Data(),
                                    invitation.Length());
      }
    }
    // The "phone call" request expires if it was not sent (101).
    if (!IsLive(generation) || sent <= 0) return false;
    // The invitation went out, so its line is traced, carrying what earlier
    // steps left pending, also when the host hung up meanwhile (on its own
    // thread while the send was under way, or from inside the send).
    PostTraceAppend(kCallPhoneTrace);
    PostTraceAppend(peer.c_str());
    PostTraceAppend(kLineEnd);
    // A call ended meanwhile leaves no channel to go on with.
    if (!channelManager_ || !channelManager_->FindChannelByPeer(peer.c_str())) return false;
    callState_ = kCallStateInCall;
    channelManager_->SetServerAddress(server.c_str());
    return true;
  });
}

bool Phone::OnChannelState(int32_t kind, const ChannelEventInfo* info) {
  return CatchAll(false, [&] {
    CallGuard guard;
    if (kind == kPathOpen) return OnChannelOpen(info);
    if (kind == kPathFailed) return OnChannelFailed(info);
    return false;
  });
}

bool Phone::OnChannelOpen(const ChannelEventInfo* info) {
  CallLock::AssertHeld();
  if (!channelManager_ || !info) return false;
  if (!info->peer) return false;
  const std::string peer = info->peer;
  const std::string hostChannel = OrEmpty(info->hostChannel);
  bool alive = true;
  if (!AwaitChannel(peer, &alive)) {
    if (!alive) return false;
    Notify([peer, hostChannel](IHostMessenger* host) {
      host->OnPhoneEvent(peer.c_str(), hostChannel.c_str(), kEventChannelHandOverTimedOut);
    });
    channelManager_->SkipNextSignal();
    return false;
  }
  channelManager_->MarkReadyByPeer(peer.c_str());
  DropConnectWatch(peer);
  // The path is open: from now on audio must come. A peer that never sends
  // a packet (gone right after the path opened) is reported like one that
  // stopped.
  WatchFirstPacket(peer);
  Notify([peer, hostChannel](IHostMessenger* host) {
    host->OnCallConnected(peer.c_str(), hostChannel.c_str());
  });
  PostTraceAppend(kHoleOpenTrace);
  // The channel in the table, looked up again: a wait may have let go of the
  // lock.
  Connector* connector = channelManager_->FindChannelByPeer(peer.c_str());
  if (connector) ReportSealOnOpen(connector, peer, hostChannel);
  if (StartCapture() && connector) {
    if (AudioRenderer* renderer = connector->GetRenderer()) renderer->Start();
  }
  return true;
}

bool Phone::AwaitChannel(const std::string& peer, bool* alive) {
  CallLock::AssertHeld();
  if (channelManager_->FindChannelByPeer(peer.c_str())) return true;
  // Only a report about a channel that is not (yet) in the table gets here.
  // The wait holds no lock, so AddConnector on another thread can go on; it
  // looks at the table in slices, so a signal taken by another waiter is not
  // missed. The phone's own handle keeps the event while it waits.
  platform::EventHandle event = platform::MakeEvent(true, false, kChannelAddedEventName);
  const uint64_t generation = generation_;
  const uint32_t begin = platform::TickCount();
  bool found = false;
  ++awaitingChannel_;
  for (;;) {
    const uint32_t waited = platform::TickCount() - begin;
    if (waited >= kChannelAddedWaitMs) break;
    const uint32_t slice = std::min(kChannelAddedSliceMs, kChannelAddedWaitMs - waited);
    platform::WaitResult result;
    {
      CallUnlock unlocked;
      result = event ? platform::WaitForEvent(event, slice) : platform::WaitResult::kFailed;
      if (!event) platform::SleepMs(slice);
    }
    if (!IsLive(generation) || !channelManager_) {
      *alive = false;
      break;
    }
    if (result == platform::WaitResult::kSignaled) platform::ResetEvent(event);
    if (channelManager_->FindChannelByPeer(peer.c_str())) {
      found = true;
      break;
    }
  }
  --awaitingChannel_;
  if (event) platform::CloseEvent(event);
  return found;
}

bool Phone::OnChannelFailed(const ChannelEventInfo* info) {
  CallLock::AssertHeld();
  PostTraceAppend(kHoleFailedTrace);
  if (!info || !info->peer) return false;
  const std::string peer = info->peer;
  const std::string hostChannel = OrEmpty(info->hostChannel);
  if (info->connector && renderPool_) {
    if (AudioRenderer* renderer = info->connector->GetRenderer()) renderPool_->Release(renderer);
  }
  DropConnectWatch(peer);
  if (channelManager_) channelManager_->CloseChannelByPeer(peer.c_str());
  Notify([peer, hostChannel](IHostMessenger* host) {
    host->OnPhoneEvent(peer.c_str(), hostChannel.c_str(), kEventNoDirectPath);
  });
  return false;
}

bool Phone::OnChannelData(int32_t, const ChannelEventInfo* info, const uint8_t* data) {
  return CatchAll(false, [&] {
    CallGuard guard;
    if (!info || !IsAudioPacket(data, info->length)) return false;
    AudioRenderer* renderer = info->connector ? info->connector->GetRenderer() : nullptr;
    if (!renderer) return false;
    RenewReceiveWatch(OrEmpty(info->peer));
    return PlayAudioPacket(codec_, renderer, data, info->length) > 0;
  });
}

void Phone::RenewReceiveWatch(const char* peer) {
  CallLock::AssertHeld();
  pending_.RemoveMatching(peer, localId_.c_str(), kRequestP2PFirstAudio);
  // Renewing moves the request to the end of the table without allocating.
  PendingRequest* watch = pending_.Find(peer, localId_.c_str(), kRequestP2PRecv);
  if (watch) {
    PendingRequestPtr renewed = pending_.Remove(watch);
    renewed->remainingMs = kP2PRecvTimeoutMs;
    pending_.Add(std::move(renewed));
    return;
  }
  pending_.Add(MakePendingRequest(kRequestP2PRecv, peer, localId_.c_str(), "",
                                  kP2PRecvFirstTimeoutMs));
}

void Phone::WatchFirstPacket(const std::string& peer) {
  CallLock::AssertHeld();
  if (pending_.Find(peer.c_str(), localId_.c_str(), kRequestP2PFirstAudio)) return;
  pending_.Add(MakePendingRequest(kRequestP2PFirstAudio, peer.c_str(), localId_.c_str(), "",
                                  kP2PRecvTimeoutMs));
}

void Phone::DropReceiveWatch(const std::string& peer) {
  CallLock::AssertHeld();
  pending_.RemoveMatching(peer.c_str(), localId_.c_str(), kRequestP2PRecv);
  pending_.RemoveMatching(peer.c_str(), localId_.c_str(), kRequestP2PFirstAudio);
}

void Phone::WatchConnect(const std::string& peer, const std::string& hostChannel) {
  CallLock::AssertHeld();
  if (pending_.Find(localId_.c_str(), peer.c_str(), kRequestP2PConnect)) return;
  pending_.Add(MakePendingRequest(kRequestP2PConnect, localId_.c_str(), peer.c_str(),
                                  hostChannel.c_str(), kP2PConnectTimeoutMs));
}

void Phone::DropConnectWatch(const std::string& peer) {
  CallLock::AssertHeld();
  pending_.RemoveMatching(localId_.c_str(), peer.c_str(), kRequestP2PConnect);
}

void Phone::OnConnectWatchExpired(const PendingRequest& request) {
  CallLock::AssertHeld();
  // The expiry reports event 1; the channel goes as after a failed path, and
  // its client with it, so no late report of the same path follows.
  CloseChannel(request.peerId);
}

}  // namespace veq
