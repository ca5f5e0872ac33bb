// Internal to the runtime: ReceiveBatch made of single receives, for systems
// without a call that takes several datagrams at once.
#pragma once

#include "platform/socket.h"

namespace veq::platform::internal {

// ReceiveBatch's contract, with one ReceiveFrom per datagram: the first waits,
// the later ones are made only while the socket reports a datagram queued.
int32_t ReceiveBatchOneByOne(SocketHandle socket, ReceiveSlot* slots, int32_t count,
                             int32_t* error);
// The same without waiting for the first: -1 with kSocketTimedOut when
// nothing is queued (ReceiveQueuedBatch).
int32_t ReceiveQueuedOneByOne(SocketHandle socket, ReceiveSlot* slots, int32_t count,
                              int32_t* error);

}  // namespace veq::platform::internal
