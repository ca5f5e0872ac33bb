// The recognisable frames of the test capture component: every frame names its
// source and carries a running number, so a receiver can tell whose audio
// arrived, count it and find gaps and damage.
//
//   offset  0, 4 bytes  magic "VQTF"
//   offset  4, 8 bytes  source tag, zero-padded
//   offset 12, 4 bytes  running frame number, little-endian
//   offset 16           filler: byte i is (frame number + i) mod 256
#pragma once

#include <cstdint>
#include <cstring>

namespace veq::test_components {

constexpr uint8_t kFrameMagic[4] = {'V', 'Q', 'T', 'F'};
constexpr int32_t kFrameTagOffset = 4;
constexpr int32_t kFrameTagBytes = 8;
constexpr int32_t kFrameSequenceOffset = 12;
constexpr int32_t kFrameHeaderBytes = 16;

inline uint8_t FrameFiller(uint32_t sequence, int32_t offset) {
  return static_cast<uint8_t>(sequence + static_cast<uint32_t>(offset));
}

// Writes a frame of `length` bytes (at least kFrameHeaderBytes) for `tag`.
inline void WriteFrame(uint8_t* frame, int32_t length, const char* tag, uint32_t sequence) {
  if (length < kFrameHeaderBytes) return;
  std::memcpy(frame, kFrameMagic, sizeof(kFrameMagic));
  std::memset(frame + kFrameTagOffset, 0, kFrameTagBytes);
  std::memcpy(frame + kFrameTagOffset, tag, strnlen(tag, kFrameTagBytes));
  for (int32_t i = 0; i < 4; ++i) {
    frame[kFrameSequenceOffset + i] = static_cast<uint8_t>(sequence >> (8 * i));
  }
  for (int32_t i = kFrameHeaderBytes; i < length; ++i) frame[i] = FrameFiller(sequence, i);
}

struct FrameView {
  char tag[kFrameTagBytes + 1];
  uint32_t sequence;
  bool intact;  // every filler byte as written
};

// False when `frame` is not a test frame.
inline bool ReadFrame(const uint8_t* frame, int32_t length, FrameView* view) {
  if (frame == nullptr || length < kFrameHeaderBytes ||
      std::memcmp(frame, kFrameMagic, sizeof(kFrameMagic)) != 0) {
    return false;
  }
  std::memset(view->tag, 0, sizeof(view->tag));
  std::memcpy(view->tag, frame + kFrameTagOffset, kFrameTagBytes);
  view->sequence = 0;
  for (int32_t i = 0; i < 4; ++i) {
    view->sequence |= static_cast<uint32_t>(frame[kFrameSequenceOffset + i]) << (8 * i);
  }
  view->intact = true;
  for (int32_t i = kFrameHeaderBytes; i < length && view->intact; ++i) {
    view->intact = frame[i] == FrameFiller(view->sequence, i);
  }
  return true;
}

}  // namespace veq::test_components
