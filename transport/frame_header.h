// The 8-byte frame header in front of every datagram of the UDP engine, and
// the pending-datagram record that holds a sent datagram until it is
// acknowledged or expires.
//
// Wire layout, every field little-endian:
//   offset 0, 2 bytes: kind, always 0x0101
//   offset 2, 2 bytes: payload length (low 16 bits); 0 in an acknowledgement
//   offset 4, 4 bytes: the datagram's sequence number, or the one acknowledged
//   offset 8:          the payload
//
// Threads: any; these are plain values and functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veq {

constexpr size_t kFrameHeaderSize = 8;  // bytes
constexpr uint16_t kFrameKind = 0x0101;

struct FrameHeader {
  uint16_t kind = kFrameKind;
  uint16_t length = 0;
  uint32_t sequence = 0;
};

// Writes the header's 8 wire bytes to `out`.
void EncodeFrameHeader(const FrameHeader& header, uint8_t* out);
// Reads a header from 8 wire bytes.
FrameHeader DecodeFrameHeader(const uint8_t* in);
// An acknowledgement: kind 0x0101 and length 0, whatever follows.
bool IsAcknowledgement(const FrameHeader& header);

// One sent datagram, kept as a single block of 12 + payload bytes:
//   offset 0, 4 bytes: the tick count (ms, host order) when it was built
//   offset 4, 8 bytes: the frame header as sent
//   offset 12:         the payload as sent
// Bytes 4 onward are the datagram itself, sent straight out of the record.
struct PendingPacket {
  uint32_t sendTick;
  uint8_t header[kFrameHeaderSize];

  const uint8_t* Datagram() const { return header; }
  uint8_t* Datagram() { return header; }
  const uint8_t* Payload() const { return reinterpret_cast<const uint8_t*>(this) + sizeof *this; }
  uint8_t* Payload() { return reinterpret_cast<uint8_t*>(this) + sizeof *this; }
};
static_assert(sizeof(PendingPacket) == 12, "the payload starts at offset 12");

// A record for `length` payload bytes, or null when no memory is left. The
// tick and header are zero, the payload is a copy of `payload` (which may be
// null when `length` is 0). Released with ReleasePendingPacket.
PendingPacket* AllocatePendingPacket(const void* payload, size_t length);
void ReleasePendingPacket(PendingPacket* record);

// Whether a record sent at `sendTick` has reached `lifetimeMs` at `now`. The
// age is the unsigned 32-bit difference, so a tick count that wrapped past
// 2^32 since the send still gives the right age.
constexpr bool HasExpired(uint32_t sendTick, uint32_t now, uint32_t lifetimeMs) {
  return static_cast<uint32_t>(now - sendTick) >= lifetimeMs;
}

}  // namespace veq
