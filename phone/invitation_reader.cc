/*
 * Reads an invitation in two passes over the same text: the fields in order through
 * PhoneMessageReader, then the markup keys by search. Everything gathers in a local record that
 * replaces the caller's even when the invitation is refused.
 */
#include "phone/invitation_reader.h"

#include "phone/invitation_markup.h"
#include "phone/message_text.h"

namespace veq {

bool ReadInvitation(const char* text, InvitationRecord* record, std::string* senderId) {
  PhoneMessageReader reader(kInvitationReaderCapacity);
  // The result needs no check: a text that was not loaded reads as zeros and empty strings, which
  // the final test refuses.
  reader.Load(text);
  reader.ReadText();  // marker
  reader.ReadInt();   // type
  InvitationRecord read;
  read.senderIndex = reader.ReadInt();
  std::string sender = reader.ReadText();
  read.receiverIndex = reader.ReadInt();
  read.receiverId = reader.ReadText();
  read.callSeed = reader.ReadInt();
  // Still read, to move the position on to the count.
  reader.ReadLongText(kInvitationTextLimit);  // the markup; parsed from the whole text below
  const int32_t count = reader.ReadInt();
  for (int32_t i = 0; i < count && !reader.AtEnd(); ++i) {
    read.otherPersons.push_back(reader.ReadText());
  }
  read.otherCount = static_cast<int32_t>(read.otherPersons.size());

  InvitationKeys keys;
  const bool marked = ParseInvitationMarkup(text, &keys);
  read.storageIdText = std::move(keys.storageIdText);
  read.seedText = std::move(keys.seedText);
  read.channelIdText = std::move(keys.channelIdText);
  read.peerPublic = keys.peerPublic;

  const bool taken = marked && read.senderIndex != 0 && read.receiverIndex != 0 &&
                     read.callSeed != 0 && !sender.empty() && !read.receiverId.empty();
  // Carried over because the assignment below replaces the whole record.
  read.tag = record->tag;
  read.replySender = record->replySender;
  *record = std::move(read);
  *senderId = std::move(sender);
  return taken;
}

}  // namespace veq
