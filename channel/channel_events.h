// IChannelEvents: how a channel's connector reports to the phone, and the
// record it passes with every report.
//
// Threads: reports come on the P2P dispatcher (registered, connected, data,
// peer features) and on punch workers (connection failed), always with the
// call lock held (channel/call_lock.h), and only for a channel that the
// channel manager has entered into its table and not closed.
#pragma once

#include <cstdint>

namespace veq {

class Connector;

// Built by the connector for one report and valid only while the call lock
// is held: a handler that lets go of the lock copies what it still needs.
struct ChannelEventInfo {
  Connector* connector;
  const char* peer;
  const char* reserved;     // always empty
  const char* hostChannel;
  int32_t length;           // data reports only
};

class IChannelEvents {
 public:
  // kind 0: the path to the peer is open; 1: opening it failed.
  virtual bool OnChannelState(int32_t kind, const ChannelEventInfo* info) = 0;        // 1
  virtual bool OnChannelData(int32_t kind, const ChannelEventInfo* info,
                             const uint8_t* data) = 0;                                // 2
  virtual bool Reserved3(intptr_t a, intptr_t b, intptr_t c) = 0;                     // 3
  virtual bool OnChannelRegistered(const char* serverAddress, int32_t serverPort,
                                   int32_t storageId, const char* seed,
                                   const char* channelId, const char* peerId,
                                   uint8_t peerPublic) = 0;                           // 4
  // The channel's peer is one of our own phones with these features
  // (kFeatureRelay, kFeatureSealedAudio of p2p/tlv_message.h), as our
  // rendezvous server vouches; at most once per channel, on the P2P
  // dispatcher. Never reported for a peer that is not ours.
  virtual bool OnChannelPeerFeatures(const ChannelEventInfo* info, uint32_t features) {  // 5
    (void)info;
    (void)features;
    return false;
  }

 protected:
  ~IChannelEvents() = default;
};

}  // namespace veq
