/*
 * Packs and unpacks the payload header with shifts, so its byte order does not depend on the
 * host's.
 */
#include "apps/audio_components/voice_payload.h"

namespace veq::audio_components {

void WritePayloadHeader(uint32_t streamId, uint16_t sequence, uint8_t* out) {
  // Lowest byte first: 0x11223344 is stored as 44 33 22 11.
  for (int32_t i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(streamId >> (8 * i));
  out[4] = static_cast<uint8_t>(sequence);
  out[5] = static_cast<uint8_t>(sequence >> 8);
}

bool ParsePayload(const uint8_t* bytes, int32_t length, VoicePayload* payload) {
  // A length of 6 is refused and leaves the payload untouched; 7 gives a packet of one byte.
  if (bytes == nullptr || length <= kPayloadHeaderBytes) return false;
  uint32_t streamId = 0;
  for (int32_t i = 0; i < 4; ++i) streamId |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  payload->streamId = streamId;
  payload->sequence = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
  payload->packet = bytes + kPayloadHeaderBytes;
  payload->packetBytes = length - kPayloadHeaderBytes;
  return true;
}

}  // namespace veq::audio_components
