/*
 * Wraps encoded audio for sending and unpacks it for playback. BuildAudioPacket lets the codec
 * write directly behind the header space and fills in the header once the size is known.
 * PlayAudioPacket checks marker and lengths before decoding. Both report 0 for a frame they drop.
 */
#include "audio/audio_packet.h"

#include <cstring>

namespace veq {

namespace {

uint32_t ReadU32(const uint8_t* p) {
  // Shifting single bytes gives little-endian order on any host and needs no alignment of p.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void WriteU32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

int16_t ReadI16(const uint8_t* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
}

void WriteU16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

bool IsAudioPacket(const uint8_t* data, int32_t length) {
  return data != nullptr && length >= 4 && ReadU32(data) == kAudioPacketMarker;
}

int32_t BuildAudioPacket(IAudioCodec* codec, const uint8_t* frame, int32_t frameLength,
                         AudioPacketBuffer& packet) {
  std::memset(packet, 0, sizeof(packet));
  if (codec == nullptr) return 0;
  const int32_t encoded = codec->Encode(frame, packet + kAudioPacketHeaderBytes, frameLength);
  if (encoded <= 0 || encoded > kMaxEncodedBytes) return 0;
  const int32_t total = kAudioPacketHeaderBytes + encoded;
  // 100 encoded bytes give a total of 120, stored as 0x78 0x00.
  WriteU16(packet + kAudioPacketLengthOffset, static_cast<uint16_t>(total));
  // The marker goes in last: after a failed encode those bytes are still the zeros from the
  // memset, unless the codec wrote there.
  WriteU32(packet, kAudioPacketMarker);
  return total;
}

int32_t PlayAudioPacket(IAudioCodec* codec, IAudioRenderer* renderer, const uint8_t* packet,
                        int32_t received) {
  if (!IsAudioPacket(packet, received)) return 0;
  if (renderer == nullptr || codec == nullptr) return 0;
  // The header must be there before its length field can be read.
  if (received < kAudioPacketHeaderBytes) return 0;
  const int32_t total = ReadI16(packet + kAudioPacketLengthOffset);
  // Bytes 0xFF 0xFF read as -1 and are refused here. With 130 received and a total of 120, the
  // codec gets 100 bytes and the last 10 are ignored.
  if (total < kAudioPacketHeaderBytes || total > received) return 0;
  uint8_t decoded[kDecodedFrameBufferBytes] = {};
  const int32_t length =
      codec->Decode(packet + kAudioPacketHeaderBytes, decoded, total - kAudioPacketHeaderBytes);
  if (length <= 0 || length > kDecodedFrameBufferBytes) return 0;
  renderer->Write(decoded, length);
  return length;
}

}  // namespace veq
