#include "platform/common/receive_batch_loop.h"

namespace veq::platform::internal {
namespace {

// One receive into `slot`: true when the slot was filled (a datagram too long
// for it counts, with length -1); otherwise the error is in `*error`.
bool ReceiveInto(SocketHandle socket, ReceiveSlot& slot, int32_t* error) {
  const int32_t received =
      ReceiveFrom(socket, slot.buffer, slot.capacity, &slot.address, &slot.port, error);
  if (received < 0 && *error != kSocketMessageTooLong) return false;
  slot.length = received;
  *error = kSocketOk;
  return true;
}

}  // namespace

int32_t ReceiveBatchOneByOne(SocketHandle socket, ReceiveSlot* slots, int32_t count,
                             int32_t* error) {
  int32_t failure = kSocketOtherError;
  int32_t filled = 0;
  if (count > 0 && ReceiveInto(socket, slots[0], &failure)) {
    filled = 1;
    // A failure of a later receive ends the batch; one that lasts comes back
    // with the next call.
    int32_t later = kSocketOk;
    while (filled < count && WaitReadable(socket, 0) == 1 &&
           ReceiveInto(socket, slots[filled], &later)) {
      ++filled;
    }
  }
  if (error != nullptr) *error = failure;
  return filled > 0 ? filled : -1;
}

int32_t ReceiveQueuedOneByOne(SocketHandle socket, ReceiveSlot* slots, int32_t count,
                              int32_t* error) {
  if (count > 0 && WaitReadable(socket, 0) != 1) {
    if (error != nullptr) *error = kSocketTimedOut;
    return -1;
  }
  return ReceiveBatchOneByOne(socket, slots, count, error);
}

}  // namespace veq::platform::internal
