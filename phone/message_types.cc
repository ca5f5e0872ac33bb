/*
 * Builds the outgoing phone messages and reads received ones back as fields taken by position. The
 * three builders share one seven-field head, so a single reader serves the common fields of each
 * type. A receiver first tells the type from the marker and field 2, then starts again from the
 * beginning of the text to read the rest.
 */
#include "phone/message_types.h"

namespace veq {
namespace {

// The order of these appends is the message format. ReadMessageFields takes the values back in the
// same order, so a change here needs the same change there.
void WriteHead(PhoneMessageWriter* writer, int32_t type, int32_t senderIndex,
               const char* senderId, int32_t receiverIndex, const char* receiverId,
               int32_t callSeed) {
  writer->AppendText(kPhoneMessageMarker);
  writer->AppendInt(type);
  writer->AppendInt(senderIndex);
  writer->AppendText(senderId);
  writer->AppendInt(receiverIndex);
  writer->AppendText(receiverId);
  writer->AppendInt(callSeed);
}

}  // namespace

bool IsKnownPhoneMessageType(int32_t type) {
  switch (type) {
    case kInvitationMessage:
    case kAcceptMessage:
    case kRejectMessage:
    case kHangUpMessage:
    case kInvitationAck:
    case kAcceptAck:
    case kRejectAck:
      return true;
    default:
      return false;
  }
}

bool ReadPhoneMessageType(const char* text, int32_t* type) {
  PhoneMessageReader reader(kTellReaderCapacity);
  reader.Load(text);
  // On a mismatch the caller's type is left unwritten, so the result must be looked at first.
  if (!IsPhoneMessageMarker(reader.ReadText().c_str())) return false;
  *type = reader.ReadInt();
  return true;
}

MessageFields ReadMessageFields(const char* text) {
  PhoneMessageReader reader(kShortReaderCapacity);
  reader.Load(text);
  // Both values are dropped; the reads only move the reader on to field 3.
  reader.ReadText();  // marker
  reader.ReadInt();   // type
  MessageFields fields;
  fields.senderIndex = reader.ReadInt();
  fields.senderId = reader.ReadText();
  fields.receiverIndex = reader.ReadInt();
  fields.receiverId = reader.ReadText();
  fields.callSeed = reader.ReadInt();
  return fields;
}

PhoneMessageWriter BuildInvitation(int32_t senderIndex, const char* senderId,
                                   int32_t receiverIndex, const char* receiverId,
                                   int32_t callSeed, const std::string& markup,
                                   const std::vector<std::string>& otherPersons) {
  PhoneMessageWriter writer(kInvitationCapacity);
  WriteHead(&writer, kInvitationMessage, senderIndex, senderId, receiverIndex, receiverId,
            callSeed);
  writer.AppendText(markup);
  // The count goes before the ids it counts: with two other persons, field 9 is 2, fields 10 and
  // 11 are the ids and field 12 is empty.
  writer.AppendInt(static_cast<int32_t>(otherPersons.size()));
  for (const std::string& person : otherPersons) writer.AppendText(person);
  writer.AppendText("");
  return writer;
}

PhoneMessageWriter BuildAnswer(int32_t type, int32_t senderIndex, const char* senderId,
                               int32_t receiverIndex, const char* receiverId, int32_t callSeed) {
  PhoneMessageWriter writer(kShortMessageCapacity);
  WriteHead(&writer, type, senderIndex, senderId, receiverIndex, receiverId, callSeed);
  return writer;
}

PhoneMessageWriter BuildShortMessage(int32_t type, const char* fromId, const char* toId) {
  PhoneMessageWriter writer(kShortMessageCapacity);
  // The zeros hold the places of the indexes and the seed, so that fromId and toId stay at fields
  // 4 and 6.
  WriteHead(&writer, type, 0, fromId, 0, toId, 0);
  return writer;
}

}  // namespace veq
