/*
 * Converts frame headers to and from wire bytes by shifts, independent of the host's byte order,
 * and allocates and frees the single block that holds a pending datagram.
 */
#include "transport/frame_header.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace veq {

void EncodeFrameHeader(const FrameHeader& header, uint8_t* out) {
  out[0] = static_cast<uint8_t>(header.kind);
  out[1] = static_cast<uint8_t>(header.kind >> 8);
  out[2] = static_cast<uint8_t>(header.length);
  out[3] = static_cast<uint8_t>(header.length >> 8);
  // Lowest byte first: sequence 0x01020304 goes out as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(header.sequence >> (8 * i));
}

FrameHeader DecodeFrameHeader(const uint8_t* in) {
  FrameHeader header;
  header.kind = static_cast<uint16_t>(in[0] | in[1] << 8);
  header.length = static_cast<uint16_t>(in[2] | in[3] << 8);
  header.sequence = 0;
  for (int i = 0; i < 4; ++i) header.sequence |= static_cast<uint32_t>(in[4 + i]) << (8 * i);
  return header;
}

bool IsAcknowledgement(const FrameHeader& header) {
  return header.kind == kFrameKind && header.length == 0;
}

PendingPacket* AllocatePendingPacket(const void* payload, size_t length) {
  // Keeps the sum below from wrapping to a block smaller than the payload.
  if (length > SIZE_MAX - sizeof(PendingPacket)) return nullptr;
  void* block = std::malloc(sizeof(PendingPacket) + length);
  if (block == nullptr) return nullptr;
  PendingPacket* record = new (block) PendingPacket{};
  if (length > 0) std::memcpy(record->Payload(), payload, length);
  return record;
}

// The record is trivially destructible, so free alone suffices.
void ReleasePendingPacket(PendingPacket* record) { std::free(record); }

}  // namespace veq
