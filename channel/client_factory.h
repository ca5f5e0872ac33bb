// Where the channel manager gets its P2P clients: the P2P layer's two
// factories unless a test has put its own in their place.
//
// Threads: SetClientFactories is for test set-up, before any channel is made;
// the getters are read under the call lock.
#pragma once

#include <cstdint>

#include "p2p/p2p_client_interface.h"

namespace veq {

using InviterClientFactory = IP2PClient* (*)(IP2PClientEvents* events, const char* peerUser,
                                             int32_t unused1, int32_t unused2);
using InviteeClientFactory = IP2PClient* (*)(IP2PClientEvents* events, const char* serverAddress,
                                             int32_t serverPort, const char* storageId,
                                             const char* peerSeed, const char* peerChannelId,
                                             const char* peerUser, uint8_t peerPublic);

struct ClientFactories {
  InviterClientFactory inviter;
  InviteeClientFactory invitee;
};

// Replaces the factories; a null member restores that real factory.
void SetClientFactories(const ClientFactories& factories);
ClientFactories GetClientFactories();

}  // namespace veq
