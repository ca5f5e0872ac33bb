// The Redis store's reading of replies, fed with whatever a hostile or broken
// Redis could send: the input is a byte stream as it would come over the
// connection, taken apart by hiredis's reader, and every reply is read as a
// script's decision, a redirection and a slot map. Nothing it reads may
// crash, hang or read out of bounds, and what it returns stays within bounds.
#include <hiredis/hiredis.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "apps/rendezvous/redis_replies.h"

namespace {

constexpr int kMaxReplies = 64;  // replies read from one input
constexpr int kMaxNodes = 8;     // nodes a slot map may name here

void ReadReply(const redisReply* reply) {
  veq::Party inviter;
  inviter.SetIds("channel", "seed");
  const veq::StoreResult decision = veq::ReadDecision(reply, 7, inviter);
  if (decision.registration.inviter.localCount > veq::kMaxLocalAddresses ||
      decision.registration.invitee.localCount > veq::kMaxLocalAddresses) {
    std::abort();
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    std::string host;
    uint16_t port = 0;
    if (veq::ParseRedirect(reply, &host, &port) && (host.empty() || port == 0)) std::abort();
    veq::IsError(reply, "MOVED");
  }
  if (reply->type != REDIS_REPLY_ARRAY) return;  // the slot map reads arrays only
  int nodes = 0;
  std::array<int16_t, veq::kClusterSlots> slots;
  veq::ReadSlotMap(
      reply, "answered",
      [&nodes](const std::string&, uint16_t) { return nodes < kMaxNodes ? nodes++ : -1; },
      &slots);
  for (const int16_t node : slots) {
    if (node < -1 || node >= kMaxNodes) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  redisReader* reader = redisReaderCreate();
  redisReaderFeed(reader, reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < kMaxReplies; ++i) {
    void* reply = nullptr;
    if (redisReaderGetReply(reader, &reply) != REDIS_OK || reply == nullptr) break;
    ReadReply(static_cast<const redisReply*>(reply));
    freeReplyObject(reply);
  }
  redisReaderFree(reader);
  return 0;
}
