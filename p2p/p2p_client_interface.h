// The P2P client as the channel layer sees it: the client interface, the
// event interface through which a client reports, and the two factories.
//
// Threads: the factories, SendData, ReceiveOnClock and Release may be called
// from any thread.
// OnRegistered, OnConnected, OnData and OnPeerFeatures arrive on the process's
// one dispatcher thread (OnData also on a thread that ticks ReceiveOnClock),
// OnConnectFailed on a punch worker's thread, never with a P2P lock held.
//
// Release: once it returns, the client calls no event of its sink again, and
// nothing of the client is touched by any thread. It waits for an event call of
// this client that is in progress on another thread, so its caller must not
// hold a lock that its event handlers take; called from inside one of the
// client's own event calls it does not wait for that call. It never waits for a
// punch worker's time limit. The events receiver must stay valid until Release
// has returned, and need not after that. Release is called exactly once.
#pragma once

#include <cstdint>

namespace veq {

class IP2PClientEvents {
 public:
  virtual int32_t OnRegistered(const char* serverAddress, int32_t serverPort, int32_t storageId,
                               const char* seed, const char* channelId, const char* peerUser,
                               bool publicFlag) = 0;                                  // 1
  virtual void Reserved2() = 0;                                                       // 2
  virtual void OnConnected() = 0;                                                     // 3
  virtual void OnConnectFailed() = 0;                                                 // 4
  virtual void OnData(const uint8_t* data, int32_t length, const char* fromAddress,
                      int32_t fromPort) = 0;                                          // 5
  // The paired peer is one of our own phones, with these features (bits of
  // kFeatureRelay, kFeatureSealedAudio), as our rendezvous server vouches;
  // at most once per client, on the dispatcher thread. A peer that is not
  // ours is never reported.
  virtual void OnPeerFeatures(uint32_t features) { (void)features; }                  // 6

 protected:
  ~IP2PClientEvents() = default;
};

class IP2PClient {
 public:
  virtual int32_t StartAsInviter(IP2PClientEvents* events, int32_t unused1, int32_t unused2,
                                 const char* peerUser) = 0;                           // 1
  virtual int32_t StartAsInvitee(IP2PClientEvents* events, const char* unused1,
                                 int32_t unused2, const char* storageId, const char* peerSeed,
                                 const char* peerChannelId, const char* peerUser,
                                 uint8_t peerPublic) = 0;                             // 2
  virtual int32_t SendData(const uint8_t* data, int32_t length) = 0;                  // 3
  virtual void Release() = 0;                                                         // 4
  // One tick of a frame clock: the call data that reached this client's
  // transport since the last tick is handled on the calling thread, so that
  // it is played at this frame (P2PTransport::ReceiveOnClock). The caller
  // holds the call lock. False when nothing was taken this way, and then the
  // transport's own threads go on receiving.
  virtual bool ReceiveOnClock() { return false; }                                     // 5

 protected:
  ~IP2PClient() = default;
};

// Each builds a client, runs its start operation (which registers with the
// rendezvous server at once) and returns it; null only when it cannot be made.
IP2PClient* CreateInviterClient(IP2PClientEvents* events, const char* peerUser, int32_t unused1,
                                int32_t unused2);
IP2PClient* CreateInviteeClient(IP2PClientEvents* events, const char* serverAddress,
                                int32_t serverPort, const char* storageId, const char* peerSeed,
                                const char* peerChannelId, const char* peerUser,
                                uint8_t peerPublic);

}  // namespace veq
