// The audio packet that two phones exchange in the P2P client's data messages,
// and the two paths that move audio through it.
//
// Packet, little-endian:
//   offset  0, 4 bytes   marker 0xFFFFFFFE
//   offset  4, 12 bytes  zero
//   offset 16, 2 bytes   total length = 20 + payload length, signed 16-bit
//   offset 18, 2 bytes   zero
//   offset 20            payload: encoded audio, at most kMaxEncodedBytes
//
// Neither path allocates: sending fills the caller's fixed packet buffer,
// receiving decodes into a fixed buffer on the stack.
//
// Threads: BuildAudioPacket runs on the capture component's thread,
// PlayAudioPacket on the P2P dispatcher thread; both are reentrant.
#pragma once

#include <cstdint>

#include "audio/audio_codec.h"
#include "audio/audio_renderer.h"
#include "audio/component_interfaces.h"

namespace veq {

constexpr uint32_t kAudioPacketMarker = 0xFFFFFFFEu;
constexpr int32_t kAudioPacketLengthOffset = 16;                                 // bytes
constexpr int32_t kAudioPacketHeaderBytes = 20;                                  // bytes
constexpr int32_t kMaxAudioPacketBytes = kAudioPacketHeaderBytes + kMaxEncodedBytes;  // 1028
constexpr int32_t kDecodedFrameBufferBytes = kMaxDecodedBytes;                   // 1020

using AudioPacketBuffer = uint8_t[kMaxAudioPacketBytes];

// Whether `data` (`length` bytes) begins with the audio packet marker.
bool IsAudioPacket(const uint8_t* data, int32_t length);

// Sending: zeroes `packet`, encodes `frame` into its payload and writes the
// header. Returns the packet's total length, or 0 when nothing was encoded
// (no codec, a codec failure, or a codec that claims more than
// kMaxEncodedBytes): that frame is skipped.
int32_t BuildAudioPacket(IAudioCodec* codec, const uint8_t* frame, int32_t frameLength,
                         AudioPacketBuffer& packet);

// Receiving: decodes the audio packet `packet` of `received` bytes and writes
// the result to `renderer`. Returns the decoded length when it was written
// (greater than 0), else 0: not an audio packet, no renderer, no codec, a total
// length below 20 or above `received`, or nothing decoded. A decoder that
// claims more than kMaxDecodedBytes plays nothing.
int32_t PlayAudioPacket(IAudioCodec* codec, IAudioRenderer* renderer, const uint8_t* packet,
                        int32_t received);

}  // namespace veq
