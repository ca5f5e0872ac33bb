#include "channel/channel_manager.h"

#include <new>

#include "audio/render_pool.h"
#include "channel/call_lock.h"
#include "channel/call_trace.h"
#include "channel/client_factory.h"
#include "channel/pair_key.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "support/text.h"

namespace veq {
namespace {

constexpr int32_t kChannelNumberSpan = 255;  // channel numbers are 1..254
constexpr int32_t kRandomSpan = 32768;       // Random() yields 0..32767
constexpr int kCallSeedShift = 4;            // bits

// The inviter factory's two integers, which the client does not use.
constexpr int32_t kUnusedInviterValue1 = 0;
constexpr int32_t kUnusedInviterValue2 = -1;

constexpr char kCreateChannelTrace[] = "CreateChannel-Add Connector\n";
constexpr char kAcceptChannelTrace[] = "AcceptP2PRequest-Add Connector\n";

ChannelManager* instance GUARDED_BY(theCallLock) = nullptr;

}  // namespace

ChannelManager* GetChannelManager() {
  CallGuard guard;
  // A failed allocation leaves the pointer null, so the next call tries again.
  if (!instance) instance = new (std::nothrow) ChannelManager;
  return instance;
}

bool DestroyChannelManager() {
  CallGuard guard;
  if (!instance) return false;
  // Must come before the delete: the destructor's Reset only forgets the connectors, and their
  // clients would stay unreleased. The closing steps posted here hold the connector and its
  // client, not the manager, so they can run after it is gone.
  instance->CloseAll();
  delete instance;
  instance = nullptr;
  return true;
}

// A null event does not stop construction: outgoing channels still work without it, while accepted
// ones are refused.
ChannelManager::ChannelManager()
    : channelAddedEvent_(platform::MakeEvent(true, false, kChannelAddedEventName)),
      random_(static_cast<std::minstd_rand::result_type>(platform::WallSeconds())) {}

ChannelManager::~ChannelManager() {
  Reset();
  if (channelAddedEvent_) platform::CloseEvent(channelAddedEvent_);
}

void ChannelManager::SetOwner(IChannelEvents* events) {
  CallGuard guard;
  if (!owner_) owner_ = events;
}

void ChannelManager::SetRenderPool(RenderPool* pool) {
  CallGuard guard;
  renderPool_ = pool;
}

Connector* ChannelManager::AddConnector(const char* peer, const char* hostChannel,
                                        const char* serverAddress, int32_t serverPort,
                                        const char* storageId, const char* peerSeed,
                                        const char* peerChannelId, int32_t channelNumber,
                                        uint8_t accept, uint8_t publicFlag) {
  CallGuard guard;
  if (!owner_ || !renderPool_) return nullptr;
  if (FindChannelByPeer(peer)) return nullptr;
  Connector* connector = new (std::nothrow) Connector;
  if (!connector) return nullptr;
  // The client starts at once and may report before the connector is
  // complete; its reports wait for the call lock, held until it is entered.
  if (!MakeClient(connector, peer, serverAddress, serverPort, storageId, peerSeed, peerChannelId,
                  accept, publicFlag)) {
    return nullptr;
  }
  if (!accept && channelNumber == 0) channelNumber = NewChannelNumber();
  const int32_t key = channelNumber == 0 ? kNoChannelKey : PairKey(localIndex_, channelNumber);
  // A pair without a usable key, or a key already taken (an accepted
  // invitation whose pair another channel holds), is a failed channel: the
  // table keeps what it has.
  if (key == kNoChannelKey || channels_.count(key) != 0 || (accept && !channelAddedEvent_)) {
    connector->Close();
    return nullptr;
  }
  // The steps that allocate come first: a channel that cannot be completed
  // (memory ran out) is closed, with its client, before it lends anything.
  try {
    connector->SetChannelKey(key);
    connector->SetPeer(peer);
    connector->SetHostChannel(hostChannel);
    connector->SetSealRole(accept == 0);
    if (accept) {
      connector->SetSealIdentity(
          SealIdentity(OrEmpty(storageId), OrEmpty(peerSeed), OrEmpty(peerChannelId)));
    }
    channels_[key] = connector;
  } catch (...) {
    connector->Close();
    return nullptr;
  }
  connector->SetRenderer(renderPool_->Acquire());
  connector->SetOwner(owner_);
  connector->SetEntered(true);
  Signal();
  PostTraceEnsure();
  if (accept) {
    PostTraceAppend(kAcceptChannelTrace);
  } else {
    PostTraceWrite(kCreateChannelTrace);
  }
  return connector;
}

// Repeats AddConnector's tests without making anything. The answer holds only as long as the
// caller keeps the call lock, and making the client can still fail afterwards.
bool ChannelManager::CanAccept(const char* peer, int32_t channelNumber) {
  CallGuard guard;
  if (!owner_ || !renderPool_ || !channelAddedEvent_ || channelNumber == 0) return false;
  if (FindChannelByPeer(peer)) return false;
  const int32_t key = PairKey(localIndex_, channelNumber);
  return key != kNoChannelKey && channels_.count(key) == 0;
}

// The returned connector is just the argument again, as a sign of success. On null it has been
// deleted and the caller must not touch it.
Connector* ChannelManager::MakeClient(Connector* connector, const char* peer,
                                      const char* serverAddress, int32_t serverPort,
                                      const char* storageId, const char* peerSeed,
                                      const char* peerChannelId, uint8_t accept,
                                      uint8_t publicFlag) {
  const ClientFactories factories = GetClientFactories();
  IP2PClientEvents* events = connector;
  IP2PClient* client =
      accept ? factories.invitee(events, serverAddress, serverPort, storageId, peerSeed,
                                 peerChannelId, peer, publicFlag)
             : factories.inviter(events, peer, kUnusedInviterValue1, kUnusedInviterValue2);
  if (!client) {
    delete connector;  // never attached, so nothing else holds it
    return nullptr;
  }
  connector->AttachClient(client);
  return connector;
}

// A linear search, because the peer text lives in the connector and can change after entry, for
// example in OnRegistered. The manager keeps ownership of nothing it returns: the pointer is good
// until the channel is closed.
Connector* ChannelManager::FindChannelByPeer(const char* peer) {
  CallGuard guard;
  const char* wanted = OrEmpty(peer);
  for (const auto& [key, connector] : channels_) {
    if (connector->GetPeer() == wanted) return connector;
  }
  return nullptr;
}

bool ChannelManager::CloseChannelByPeer(const char* peer) {
  CallGuard guard;
  const char* wanted = OrEmpty(peer);
  for (auto it = channels_.begin(); it != channels_.end(); ++it) {
    Connector* connector = it->second;
    if (connector->GetPeer() != wanted) continue;
    // The connector was read from the iterator beforehand, since erasing invalidates it; the
    // return below keeps the loop from advancing it.
    channels_.erase(it);
    connector->SetEntered(false);
    connector->Close();
    return true;
  }
  return false;
}

bool ChannelManager::MarkReadyByPeer(const char* peer) {
  CallGuard guard;
  Connector* connector = FindChannelByPeer(peer);
  if (!connector) return false;
  connector->SetReady();
  return true;
}

bool ChannelManager::HasChannels() {
  CallGuard guard;
  return !channels_.empty();
}

bool ChannelManager::ReceiveOnClock() {
  CallGuard guard;
  for (auto& entry : channels_) {
    if (entry.second->ReceiveOnClock()) return true;
  }
  return false;
}

void ChannelManager::FirstChannel(ChannelCursor* cursor) {
  if (cursor) cursor->nextKey = INT64_MIN;
}

bool ChannelManager::NextChannel(Connector** connector, ChannelCursor* cursor) {
  CallGuard guard;
  Connector* found = nullptr;
  // The cursor is wider than a key so that the step past INT32_MAX ends the walk instead of
  // wrapping round to the lowest key.
  if (cursor && cursor->nextKey <= INT32_MAX) {
    // With keys 2 and 7, the first step yields 2 and sets the cursor to 3, and the next finds 7
    // even if 2 was closed meanwhile. A channel added behind the cursor is not visited.
    auto it = cursor->nextKey < INT32_MIN
                  ? channels_.begin()
                  : channels_.lower_bound(static_cast<int32_t>(cursor->nextKey));
    if (it != channels_.end()) {
      found = it->second;
      cursor->nextKey = static_cast<int64_t>(it->first) + 1;
    }
  }
  if (connector) *connector = found;
  return found != nullptr;
}

// Splits the key back into its two indexes and returns the one that is not ours: key 7 gives 5 and
// 1, so local index 1 yields 5. This relies on the local index being the one the key was made
// with.
int32_t ChannelManager::GetPeerIndex(const char* peer) {
  CallGuard guard;
  Connector* connector = FindChannelByPeer(peer);
  if (!connector) return 0;
  int32_t hi = 0;
  int32_t lo = 0;
  if (!SplitPairKey(connector->GetChannelKey(), &hi, &lo)) return 0;
  return hi == localIndex_ ? lo : hi;
}

platform::EventHandle ChannelManager::GetChannelAddedEvent() {
  CallGuard guard;
  return channelAddedEvent_;
}

void ChannelManager::SkipNextSignal() {
  CallGuard guard;
  signalNext_ = false;
}

bool ChannelManager::SignalsNext() {
  CallGuard guard;
  return signalNext_;
}

// The skip works once: the first added channel after SkipNextSignal only re-arms the flag, and the
// one after that sets the event.
void ChannelManager::Signal() {
  CallLock::AssertHeld();
  if (!signalNext_) {
    signalNext_ = true;
    return;
  }
  if (channelAddedEvent_) platform::SetEvent(channelAddedEvent_);
}

void ChannelManager::InitLocalIndex() {
  CallGuard guard;
  if (localIndex_ == 0) localIndex_ = 1;
}

void ChannelManager::SetLocalIndex(int32_t index) {
  CallGuard guard;
  localIndex_ = index;
}

int32_t ChannelManager::GetLocalIndex() {
  CallGuard guard;
  return localIndex_;
}

void ChannelManager::SetServerAddress(const char* text) {
  CallGuard guard;
  lastServerAddress_ = platform::ParseDottedAddress(OrEmpty(text));
}

int32_t ChannelManager::NewCallSeed() {
  CallGuard guard;
  if (localIndex_ != 1) return 0;
  // At most 32767 * 16 = 524272, so the seed is never negative. A draw of 5 gives 80, and an
  // address value of 16 clears that bit, leaving 64.
  const uint32_t shifted = static_cast<uint32_t>(Random()) << kCallSeedShift;
  callSeed_ = static_cast<int32_t>(shifted & ~lastServerAddress_);
  return callSeed_;
}

int32_t ChannelManager::GetCallSeed() {
  CallGuard guard;
  return callSeed_;
}

void ChannelManager::SetCallSeed(int32_t callSeed) {
  CallGuard guard;
  callSeed_ = callSeed;
}

int32_t ChannelManager::NewChannelNumber() {
  CallGuard guard;
  // The local index itself would give key 0: the peer's index in that pair
  // reads back as 0, and an invitation carrying it is dropped by the callee.
  auto taken = [this](int32_t number) REQUIRES(theCallLock) {
    // With local index 0, numbers 1 and 2 both give key 0 and are passed over as well.
    const int32_t key = PairKey(localIndex_, number);
    return key == kNoChannelKey || key == 0 || channels_.count(key) != 0;
  };
  // The scan guarantees that the random loop below can end; with every number taken it would draw
  // forever while holding the call lock.
  bool anyFree = false;
  for (int32_t number = 1; number < kChannelNumberSpan && !anyFree; ++number) {
    anyFree = !taken(number);
  }
  if (!anyFree) return 0;  // every number is in use: no channel can be added
  for (;;) {
    // The remainder covers 0..254, and 0 is drawn again: 510 gives 0 and is rejected, 511 gives 1.
    const int32_t number = Random() % kChannelNumberSpan;
    if (number != 0 && !taken(number)) return number;
  }
}

int32_t ChannelManager::Random() {
  CallLock::AssertHeld();
  return static_cast<int32_t>(random_() % static_cast<uint32_t>(kRandomSpan));
}

bool ChannelManager::AddInvitation(const char* callerId, const char* hostChannel,
                                   std::unique_ptr<InvitationRecord>& record) {
  CallGuard guard;
  if (!callerId || !hostChannel || !record) return false;
  // The record is moved only after the map has made room for it, so if that throws, the caller
  // still owns it.
  invitations_[std::make_pair(std::string(callerId), std::string(hostChannel))] =
      std::move(record);
  return true;
}

bool ChannelManager::RemoveInvitation(const char* callerId, const char* hostChannel) {
  CallGuard guard;
  if (!callerId || !hostChannel) return false;
  return invitations_.erase(std::make_pair(std::string(callerId), std::string(hostChannel))) != 0;
}

// The table keeps ownership. The pointer dies when the invitation is removed, replaced by a newer
// one under the same key, or cleared by Reset.
InvitationRecord* ChannelManager::FindInvitation(const char* callerId, const char* hostChannel) {
  CallGuard guard;
  if (!callerId || !hostChannel) return nullptr;
  auto it = invitations_.find(std::make_pair(std::string(callerId), std::string(hostChannel)));
  return it == invitations_.end() ? nullptr : it->second.get();
}

void ChannelManager::Reset() {
  CallGuard guard;
  invitations_.clear();
  // The connectors outlive their entries here, so the flag is cleared to stop their clients'
  // reports from reaching the owner.
  for (const auto& [key, connector] : channels_) connector->SetEntered(false);
  channels_.clear();
  localIndex_ = 0;
}

void ChannelManager::CloseAll() {
  CallLock::AssertHeld();
  // Each round erases an entry before closing it, so the loop ends even if Close returns false.
  while (!channels_.empty()) {
    auto it = channels_.begin();
    Connector* connector = it->second;
    channels_.erase(it);
    connector->SetEntered(false);
    connector->Close();
  }
}

}  // namespace veq
