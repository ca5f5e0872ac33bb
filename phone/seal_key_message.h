// The seal key message: a phone message, type 32, that carries one side's
// public key for the sealed audio of one channel. It goes only to a partner
// that our rendezvous server has vouched for as one of our phones; another
// phone never sees it.
//
//   field  1       2     3            4         5              6           7
//          marker  32    senderIndex  senderId  receiverIndex  receiverId  callSeed
//          then 8 the public key: 64 lower-case hexadecimal digits
//
// Indices, ids and seed are those of the call as the accept writes them, so
// the receiver finds the one channel the key belongs to.
//
// Threads: plain functions over their arguments.
#pragma once

#include <cstdint>
#include <string>

#include "channel/audio_seal.h"
#include "phone/message_text.h"
#include "phone/message_types.h"

namespace veq {

constexpr int32_t kSealKeyMessage = 32;

struct SealKeyFields {
  MessageFields head;  // fields 3 to 7
  SealPublicKey key{};
};

PhoneMessageWriter BuildSealKeyMessage(int32_t senderIndex, const char* senderId,
                                       int32_t receiverIndex, const char* receiverId,
                                       int32_t callSeed, const SealPublicKey& key);

// False for a text that is not a complete key message: a key field that is
// not exactly 64 lower-case hexadecimal digits, or any field after it.
bool ReadSealKeyMessage(const char* text, SealKeyFields* fields);

}  // namespace veq
