// ChannelManager: the channels of the phone, one Connector per peer, each
// joined to the P2P client that carries that partner's data; the invitations
// received and not yet answered; and the small per-call numbers the phone puts
// into its messages (this side's endpoint index and the call seed).
//
// One instance per process (GetChannelManager / DestroyChannelManager); the
// phone gives it its IChannelEvents and its render pool while it sets itself
// up, and destroys it when it is taken down.
//
// Threads: the host's thread (the phone's operations), the P2P dispatcher and
// punch workers (the phone's channel-event handlers) and the capture thread
// (HasChannels and the channel walk). Every field is guarded by the call lock
// (channel/call_lock.h), which every operation takes. AddConnector runs wholly
// under it, so a client's first report, which may come before AddConnector
// has entered the connector, waits until the channel is complete.
//
// Closing a channel takes it out of the table at once and releases its client
// once the call lock is let go, so a walk over the channels stays valid while
// channels are closed, and no walker touches a freed connector.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "channel/call_lock.h"
#include "channel/channel_events.h"
#include "channel/connector.h"
#include "channel/invitation_record.h"
#include "platform/event.h"

namespace veq {

class RenderPool;

// The name of the channel-added event; named events are scoped to the process.
constexpr char kChannelAddedEventName[] = "Quibex_Phone_Event";

// A position in the channel walk: the smallest key not yet visited. Channels
// may be added or closed between two steps.
struct ChannelCursor {
  int64_t nextKey = INT64_MIN;
};

class ChannelManager {
 public:
  ChannelManager(const ChannelManager&) = delete;
  ChannelManager& operator=(const ChannelManager&) = delete;

  // Set-up by the phone.
  void SetOwner(IChannelEvents* events);  // only while none is stored
  void SetRenderPool(RenderPool* pool);

  // Makes a channel to `peer`: with accept false (an outgoing call or a join)
  // only peer, hostChannel and channelNumber count, and channelNumber 0 takes
  // a fresh number; with accept true (an accepted invitation) the client
  // registers as invitee with the inviter's keys. Null without owner or render
  // pool, when the peer already has a channel, when the client cannot be made
  // or the pair has no key, and when an accepted channel's key is taken.
  Connector* AddConnector(const char* peer, const char* hostChannel, const char* serverAddress,
                          int32_t serverPort, const char* storageId, const char* peerSeed,
                          const char* peerChannelId, int32_t channelNumber, uint8_t accept,
                          uint8_t publicFlag);
  // Whether AddConnector would enter an accepted channel to `peer` with
  // `channelNumber`: owner and pool set, no channel to the peer yet, a usable
  // key that no channel holds, and the channel-added event in place. Lets the
  // phone refuse an invitation before it sends the accept.
  bool CanAccept(const char* peer, int32_t channelNumber);
  // The first channel in key order whose peer equals `peer` (null: "").
  Connector* FindChannelByPeer(const char* peer);
  // Takes the peer's channel out of the table and closes it. The renderer is
  // not returned to the pool here.
  bool CloseChannelByPeer(const char* peer);
  bool MarkReadyByPeer(const char* peer);
  bool HasChannels();

  // The channels in ascending key order. NextChannel yields the next one and
  // true, or null and false at the end.
  void FirstChannel(ChannelCursor* cursor);
  bool NextChannel(Connector** connector, ChannelCursor* cursor);
  // One tick of a frame clock (Connector::ReceiveOnClock) through the first
  // channel whose client takes it: the clients share one transport. False
  // when none did.
  bool ReceiveOnClock();

  // The index that the peer's side holds in the pair of its channel key; 0
  // without a channel or for key 0.
  int32_t GetPeerIndex(const char* peer);

  platform::EventHandle GetChannelAddedEvent();
  // The next added channel re-arms the signal instead of setting the event.
  void SkipNextSignal();
  bool SignalsNext();

  // Call numbers.
  void InitLocalIndex();  // 0 becomes 1
  void SetLocalIndex(int32_t index);
  int32_t GetLocalIndex();
  // The rendezvous address of the latest registration, as dotted text; a text
  // that is not an address gives all ones (and every later seed is 0).
  void SetServerAddress(const char* text);
  // With local index 1: a fresh seed (random << 4, minus the server address's
  // bits), kept as the call seed; with any other index 0 and no change.
  int32_t NewCallSeed();
  int32_t GetCallSeed();
  void SetCallSeed(int32_t callSeed);
  // A number in 1..254 whose key with the local index is not in the table.
  int32_t NewChannelNumber();

  // Stores the record under (callerId, hostChannel) and takes it, unless a
  // text is null; a record stored under the key before is destroyed (the
  // newest invitation of a caller is the one to answer). True when it took
  // the record. A record not taken stays with the caller.
  bool AddInvitation(const char* callerId, const char* hostChannel,
                     std::unique_ptr<InvitationRecord>& record);
  // Null when either text is null or nothing is stored.
  InvitationRecord* FindInvitation(const char* callerId, const char* hostChannel);
  // Destroys the record under (callerId, hostChannel); false when none.
  bool RemoveInvitation(const char* callerId, const char* hostChannel);

  // Destroys the invitations and empties the channel table without closing
  // any connector; the local index becomes 0. Owner, pool, seed, server
  // address and event stay.
  void Reset();

 private:
  friend ChannelManager* GetChannelManager();
  friend bool DestroyChannelManager();

  ChannelManager();
  ~ChannelManager();  // Reset, then the event handle is closed

  void Signal() REQUIRES(theCallLock);
  int32_t Random() REQUIRES(theCallLock);  // 0..32767
  Connector* MakeClient(Connector* connector, const char* peer, const char* serverAddress,
                        int32_t serverPort, const char* storageId, const char* peerSeed,
                        const char* peerChannelId, uint8_t accept, uint8_t publicFlag);
  void CloseAll() REQUIRES(theCallLock);

  bool signalNext_ GUARDED_BY(theCallLock) = true;
  std::map<int32_t, Connector*> channels_ GUARDED_BY(theCallLock);
  std::map<std::pair<std::string, std::string>, std::unique_ptr<InvitationRecord>> invitations_
      GUARDED_BY(theCallLock);
  int32_t localIndex_ GUARDED_BY(theCallLock) = 0;
  IChannelEvents* owner_ GUARDED_BY(theCallLock) = nullptr;   // not owned
  RenderPool* renderPool_ GUARDED_BY(theCallLock) = nullptr;  // not owned
  uint32_t lastServerAddress_ GUARDED_BY(theCallLock) = 0;    // network byte order
  int32_t callSeed_ GUARDED_BY(theCallLock) = 0;
  platform::EventHandle channelAddedEvent_ GUARDED_BY(theCallLock) = nullptr;
  std::minstd_rand random_ GUARDED_BY(theCallLock);
};

// The single instance, made on the first call; null only if it cannot be made.
ChannelManager* GetChannelManager();
// Closes every channel still in the table and destroys the instance; false
// when there was none.
bool DestroyChannelManager();

}  // namespace veq
