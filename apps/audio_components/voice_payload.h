// The payload that the Opus codec component puts into an audio packet: a small
// header in front of one Opus packet of 10 ms, little-endian:
//
//   offset 0  4 bytes  stream id: random, one per encoder, so that a decoder
//                      shared by several peers keeps their streams apart
//   offset 4  2 bytes  sequence number, one more for every frame, wrapping
//   offset 6  n bytes  the Opus packet, at least one byte
//
// Threads: plain functions.
#pragma once

#include <cstdint>

#include "audio/component_interfaces.h"

namespace veq::audio_components {

constexpr int32_t kPayloadHeaderBytes = 6;
constexpr int32_t kMaxOpusPacketBytes = kMaxEncodedBytes - kPayloadHeaderBytes;

struct VoicePayload {
  uint32_t streamId = 0;
  uint16_t sequence = 0;
  const uint8_t* packet = nullptr;  // inside the parsed bytes
  int32_t packetBytes = 0;
};

// Writes the header into the first kPayloadHeaderBytes of `out`.
void WritePayloadHeader(uint32_t streamId, uint16_t sequence, uint8_t* out);

// False when `length` bytes cannot hold a header and a packet of one byte.
bool ParsePayload(const uint8_t* bytes, int32_t length, VoicePayload* payload);

// How far `sequence` is ahead of `reference`, in frames, across the wrap:
// 1 for the next frame, 0 for the same, negative for an older one.
inline int32_t SequenceDistance(uint16_t sequence, uint16_t reference) {
  return static_cast<int16_t>(static_cast<uint16_t>(sequence - reference));
}

}  // namespace veq::audio_components
