// The extensions our own rendezvous server offers our own clients, as the
// code that uses them sees them: the TURN grant a client received and the
// relayed address its peer reported, handed to whoever relays (the
// IExtensionHandler set on the P2P manager).
//
// A client learns these only from EXT_GRANT, EXT_PEER and EXT_RELAY_ADDRESS
// messages that came from the rendezvous endpoint it registered with and name
// its channel id; the dispatcher checks every item before anything is handed
// on (message_dispatcher.cc).
//
// Threads: the handler's operations run on the dispatcher thread, one at a
// time, with no lock of the P2P client held; the client is alive for the
// call. A handler must not block.
#pragma once

#include <cstdint>
#include <string>

#include "p2p/tlv_message.h"

namespace veq {

class P2PClient;

// Features a client asks for in its hellos unless its owner says otherwise.
constexpr uint32_t kDefaultExtensionFeatures = kFeatureRelay | kFeatureSealedAudio;

// What an EXT_GRANT told a client. The TURN part is filled only when the
// server relays and the client asked for it (hasTurn).
struct ExtensionGrant {
  uint32_t serverFeatures = 0;
  bool hasTurn = false;
  std::string turnAddress;  // dotted IPv4
  uint16_t turnPort = 0;
  std::string username;     // "EXPIRY:name"
  std::string password;
  uint32_t lifetimeSeconds = 0;
};

class IExtensionHandler {
 public:
  // A client received its grant with a TURN part; at most once per client.
  virtual void OnTurnGrant(P2PClient& client, const ExtensionGrant& grant) = 0;
  // The client's paired peer reported the relayed address of its TURN
  // allocation (forwarded by the server); once per message received.
  virtual void OnPeerRelayAddress(P2PClient& client, const char* address, uint16_t port) = 0;

 protected:
  ~IExtensionHandler() = default;
};

}  // namespace veq
