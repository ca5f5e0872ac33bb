// InvitationRecord: the values of one received invitation, made by the phone
// when the invitation arrives and kept by the channel manager until the call
// is answered or the manager is reset.
//
// Threads: a plain value; whoever holds it serialises access to it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IChatSender;  // the host's chat sender (host/veq_phone.h)

namespace veq {

struct InvitationRecord {
  int32_t receiverIndex = 0;  // field 5: this side's endpoint index as the caller knows it
  int32_t senderIndex = 0;    // field 3: the caller's endpoint index
  int32_t callSeed = 0;       // field 7
  int32_t otherCount = 0;     // number of entries in otherPersons
  std::string receiverId;     // field 6: this phone's identity as the caller knows it
  std::string storageIdText;  // markup values
  std::string seedText;
  std::string channelIdText;
  std::vector<std::string> otherPersons;  // the other persons of the caller's call
  int32_t peerPublic = 0;                 // 1 or 0
  uint32_t tag = 0;                       // from OnMessage
  IChatSender* replySender = nullptr;     // from OnMessage; not owned
};

}  // namespace veq
