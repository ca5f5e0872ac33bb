/*
 * Turns one side's public key and the call's identifying fields into message text, and parses such
 * text back. Both functions walk the fields in the same fixed order, so a change to one needs the
 * same change in the other. The reader checks form only; matching ids, indices and seed to a call
 * is left to its caller.
 */
#include "phone/seal_key_message.h"

namespace veq {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kKeyTextLength = 2 * kSealPublicKeyBytes;  // 64

// Gives -1 for anything else, 'A' to 'F' included, so a key has just one accepted spelling.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

PhoneMessageWriter BuildSealKeyMessage(int32_t senderIndex, const char* senderId,
                                       int32_t receiverIndex, const char* receiverId,
                                       int32_t callSeed, const SealPublicKey& key) {
  PhoneMessageWriter writer(kShortMessageCapacity);
  writer.AppendText(kPhoneMessageMarker);
  writer.AppendInt(kSealKeyMessage);
  writer.AppendInt(senderIndex);
  writer.AppendText(senderId);
  writer.AppendInt(receiverIndex);
  writer.AppendText(receiverId);
  writer.AppendInt(callSeed);
  // Two digits per byte, high half first: 0xA7 at index 1 puts 'a' at position 2 and '7' at 3.
  std::string text(kKeyTextLength, '0');
  for (size_t i = 0; i < key.size(); ++i) {
    text[2 * i] = kHexDigits[key[i] >> 4];
    text[2 * i + 1] = kHexDigits[key[i] & 0x0F];
  }
  writer.AppendText(text);
  return writer;
}

// On false, fields may already be partly overwritten, so read them only after true.
bool ReadSealKeyMessage(const char* text, SealKeyFields* fields) {
  PhoneMessageReader reader(kShortReaderCapacity);
  if (!reader.Load(text)) return false;
  reader.ReadText();  // marker
  if (reader.ReadInt() != kSealKeyMessage) return false;
  fields->head.senderIndex = reader.ReadInt();
  fields->head.senderId = reader.ReadText();
  fields->head.receiverIndex = reader.ReadInt();
  fields->head.receiverId = reader.ReadText();
  fields->head.callSeed = reader.ReadInt();
  const std::string keyText = reader.ReadText();
  // The length must be settled before the loop, which indexes keyText up to 63 unchecked.
  if (keyText.size() != kKeyTextLength || !reader.AtEnd()) return false;
  for (size_t i = 0; i < kSealPublicKeyBytes; ++i) {
    const int high = HexValue(keyText[2 * i]);
    const int low = HexValue(keyText[2 * i + 1]);
    // A -1 has to be caught here, before the shift and cast would turn it into an ordinary byte.
    if (high < 0 || low < 0) return false;
    fields->key[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

}  // namespace veq
