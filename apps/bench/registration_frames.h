// Framed registration datagrams as a P2P client sends them to the rendezvous
// server, for the benchmarks that drive it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace veq {
namespace bench {

// REGISTER_INVITER with `seed`, `channelId` and one local address.
std::vector<uint8_t> InviterFrame(const std::string& seed, const std::string& channelId);

// REGISTER_INVITEE for the inviter's `storageId`, `inviterSeed` and
// `inviterChannelId`, with the invitee's own `channelId` and `seed`.
std::vector<uint8_t> InviteeFrame(const std::string& storageId, const std::string& inviterSeed,
                                  const std::string& inviterChannelId,
                                  const std::string& channelId, const std::string& seed);

// An identifier of 36 characters, as clients make them, unique for `number`
// and `kind`.
std::string Identifier(char kind, uint64_t number);

// What a datagram from the server is: its message type, and for a
// REGISTER_REPLY the storage id (empty when absent), for a pairing message
// the invitee's channel id. False when it is not a framed message.
struct Answer {
  uint32_t type = 0;
  std::string storageId;
  std::string channelId;  // REGISTER_REPLY: tag 5; pairing: the invitee's
};
bool ParseAnswer(const uint8_t* data, size_t length, Answer* answer);

}  // namespace bench
}  // namespace veq
