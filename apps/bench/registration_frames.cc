/*
 * Builds framed registration messages for an inviter or an invitee and decodes the frames that
 * answer them. The builders fill a TLV message and put a frame header before its serialized bytes;
 * ParseAnswer skips that header and picks out the ids.
 */
#include "apps/bench/registration_frames.h"

#include <cstdio>
#include <memory>

#include "p2p/tlv_message.h"
#include "transport/frame_header.h"

namespace veq {
namespace bench {

namespace {

void AddText(P2PMessage* message, uint16_t tag, const std::string& text) {
  // The length comes from the string, so no terminating zero is counted.
  message->AddItem(tag, static_cast<uint32_t>(text.size()), text.data());
}

std::vector<uint8_t> Framed(const P2PMessage& message) {
  std::vector<uint8_t> bytes(kFrameHeaderSize + message.SerializedSize());
  FrameHeader frame;
  // Counts the message without the frame header; the cast keeps 16 bits, so a message has to stay
  // within 65535 bytes.
  frame.length = static_cast<uint16_t>(message.SerializedSize());
  EncodeFrameHeader(frame, bytes.data());
  message.Serialize(bytes.data() + kFrameHeaderSize, bytes.size() - kFrameHeaderSize);
  return bytes;
}

}  // namespace

std::vector<uint8_t> InviterFrame(const std::string& seed, const std::string& channelId) {
  P2PMessage message;
  message.SetHeader(kP2PProtocol, REGISTER_INVITER, kP2PVersion);
  AddText(&message, tags::kInviterLocalAddress, "192.168.1.10");
  AddText(&message, tags::kInviterSeed, seed);
  AddText(&message, tags::kInviterChannelId, channelId);
  return Framed(message);
}

std::vector<uint8_t> InviteeFrame(const std::string& storageId, const std::string& inviterSeed,
                                  const std::string& inviterChannelId,
                                  const std::string& channelId, const std::string& seed) {
  P2PMessage message;
  message.SetHeader(kP2PProtocol, REGISTER_INVITEE, kP2PVersion);
  AddText(&message, tags::kInviteeStorageId, storageId);
  AddText(&message, tags::kInviteePeerSeed, inviterSeed);
  AddText(&message, tags::kInviteePeerChannelId, inviterChannelId);
  AddText(&message, tags::kInviteeChannelId, channelId);
  AddText(&message, tags::kInviteeSeed, seed);
  AddText(&message, tags::kInviteeLocalAddress, "192.168.1.20");
  return Framed(message);
}

// Gives 36 characters in UUID layout: the kind, the top 16 bits as seven hex digits, fixed groups,
// then the low 48 bits as twelve digits. No bit is dropped, so different numbers give different
// texts. Kind 'a' with number 1 gives a0000000-0000-4000-8000-000000000001.
std::string Identifier(char kind, uint64_t number) {
  char text[40];
  std::snprintf(text, sizeof text, "%c%07llx-0000-4000-8000-%012llx", kind,
                static_cast<unsigned long long>(number >> 48),
                static_cast<unsigned long long>(number & 0xFFFFFFFFFFFFull));
  return text;
}

bool ParseAnswer(const uint8_t* data, size_t length, Answer* answer) {
  if (length < kFrameHeaderSize + kP2PHeaderSize) return false;
  MessagePtr message(Parse(data + kFrameHeaderSize, length - kFrameHeaderSize));
  if (message == nullptr) return false;
  answer->type = message->type();
  // Any type other than REGISTER_REPLY is read with the pairing tag for its channel id and gets an
  // empty storage id.
  const bool reply = answer->type == REGISTER_REPLY;
  const char* storageId = reply ? message->LastText(tags::kReplyStorageId) : nullptr;
  const char* channelId = message->LastText(reply ? tags::kReplyChannelId
                                                  : tags::kPairInviteeChannelId);
  // A missing text becomes an empty string, so a true result does not promise that the ids are
  // present.
  answer->storageId = storageId != nullptr ? storageId : "";
  answer->channelId = channelId != nullptr ? channelId : "";
  return true;
}

}  // namespace bench
}  // namespace veq
