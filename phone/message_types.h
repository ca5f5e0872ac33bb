// The phone message types: telling a received text's type, reading the fields
// of the short types, and building each type.
//
//   field  1       2     3            4         5              6           7
//   type 1 marker  1     senderIndex  senderId  receiverIndex  receiverId  callSeed
//          then 8 the invitation markup, 9 the count of other persons, one
//          field per other person, and one empty field
//   type 2 (accept) and 3 (reject): fields 3 to 7 as type 1
//   types 4 (hang-up), 16, 17, 18 (acknowledgements): 0, fromId, 0, toId, 0
//
// Threads: plain functions over their arguments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "phone/message_text.h"

namespace veq {

constexpr int32_t kInvitationMessage = 1;
constexpr int32_t kAcceptMessage = 2;
constexpr int32_t kRejectMessage = 3;
constexpr int32_t kHangUpMessage = 4;
constexpr int32_t kInvitationAck = 16;
constexpr int32_t kAcceptAck = 17;  // understood, never sent
constexpr int32_t kRejectAck = 18;  // understood, never sent

// True for 1, 2, 3, 4, 16, 17 and 18.
bool IsKnownPhoneMessageType(int32_t type);

// Tells a phone message: true when the first field of `text` is exactly the
// marker (texts of kTellReaderCapacity bytes or more never are); `type` then
// holds field 2, known or not.
bool ReadPhoneMessageType(const char* text, int32_t* type);

// Fields 3 to 7, as every type has them.
struct MessageFields {
  int32_t senderIndex = 0;
  std::string senderId;
  int32_t receiverIndex = 0;
  std::string receiverId;
  int32_t callSeed = 0;
};

// Reads fields 3 to 7 of a message of type 2, 3, 4, 16, 17 or 18 (a reader of
// kShortReaderCapacity); a text that is not loaded reads as zeros and "".
MessageFields ReadMessageFields(const char* text);

// Builders. Each returns a writer holding the whole message, or one marked
// Failed() when the message would not fit its capacity; a failed message must
// not be sent. Null texts are empty.
PhoneMessageWriter BuildInvitation(int32_t senderIndex, const char* senderId,
                                   int32_t receiverIndex, const char* receiverId,
                                   int32_t callSeed, const std::string& markup,
                                   const std::vector<std::string>& otherPersons);
// type: kAcceptMessage or kRejectMessage.
PhoneMessageWriter BuildAnswer(int32_t type, int32_t senderIndex, const char* senderId,
                               int32_t receiverIndex, const char* receiverId, int32_t callSeed);
// type: kHangUpMessage, kInvitationAck, kAcceptAck or kRejectAck.
PhoneMessageWriter BuildShortMessage(int32_t type, const char* fromId, const char* toId);

}  // namespace veq
