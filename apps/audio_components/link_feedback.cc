#include "apps/audio_components/link_feedback.h"

#include <opus/opus.h>

#include <cmath>
#include <cstring>

namespace veq::audio_components {

namespace {

constexpr int32_t kMaxOpusFrames = 48;
constexpr int32_t kMaxPacketBytes = 1275 * 3;  // the most an Opus packet of one frame holds, with room

int32_t BlockBytes(const LinkBlock& block) {
  return block.hasReport ? kLinkBlockLongBytes : kLinkBlockShortBytes;
}

// How many bytes of padding end the packet, as libopus parses it; -1 for a
// packet it refuses.
int32_t PaddingBytes(const uint8_t* packet, int32_t length) {
  unsigned char toc = 0;
  const unsigned char* frames[kMaxOpusFrames];
  opus_int16 sizes[kMaxOpusFrames];
  int payloadOffset = 0;
  const int count = opus_packet_parse(packet, length, &toc, frames, sizes, &payloadOffset);
  if (count <= 0) return -1;
  int32_t used = payloadOffset;
  for (int i = 0; i < count; ++i) used += sizes[i];
  return used <= length ? length - used : -1;
}

}  // namespace

uint8_t FractionToByte(double fraction) {
  if (!(fraction > 0)) return 0;
  if (fraction >= 1) return 255;
  return static_cast<uint8_t>(std::lround(fraction * 255));
}

int32_t AttachLinkBlock(const LinkBlock& block, uint8_t* packet, int32_t length,
                        int32_t capacity) {
  if (packet == nullptr || length <= 0) return 0;
  const int32_t bytes = BlockBytes(block);
  // A packet of one frame (code 0) gains a frame count byte and one byte of
  // padding length; any other keeps at least the block as padding.
  const int32_t padded = length + 2 + bytes;
  if (padded > capacity) return 0;
  uint8_t original[kMaxPacketBytes];
  if (length > kMaxPacketBytes) return 0;
  std::memcpy(original, packet, static_cast<size_t>(length));
  if (opus_packet_pad(packet, length, padded) != OPUS_OK || PaddingBytes(packet, padded) < bytes) {
    std::memcpy(packet, original, static_cast<size_t>(length));
    return 0;
  }
  uint8_t* end = packet + padded;
  end[-1] = kLinkBlockTag;
  end[-2] = static_cast<uint8_t>((block.fec ? kLinkFlagFec : 0) |
                                 (block.hasReport ? kLinkFlagReport : 0));
  if (block.hasReport) {
    uint8_t* report = end - kLinkBlockLongBytes;
    for (int32_t i = 0; i < 4; ++i) report[i] = static_cast<uint8_t>(block.report.stream >> (8 * i));
    report[4] = block.report.lost;
    report[5] = block.report.late;
    report[6] = block.report.window;
  }
  return padded;
}

bool ReadLinkBlock(const uint8_t* packet, int32_t length, LinkBlock* block) {
  if (packet == nullptr || block == nullptr || length < 1 + kLinkBlockShortBytes) return false;
  // Only a packet of frame count code 3 can be padded, and a block ends with
  // its tag: most packets are told apart without parsing them.
  if ((packet[0] & 0x3) != 3 || packet[length - 1] != kLinkBlockTag) return false;
  const int32_t padding = PaddingBytes(packet, length);
  if (padding < kLinkBlockShortBytes) return false;
  const uint8_t* end = packet + length;
  const uint8_t flags = end[-2];
  if (end[-1] != kLinkBlockTag || (flags & ~(kLinkFlagFec | kLinkFlagReport)) != 0) return false;
  LinkBlock read;
  read.fec = (flags & kLinkFlagFec) != 0;
  read.hasReport = (flags & kLinkFlagReport) != 0;
  if (read.hasReport) {
    if (padding < kLinkBlockLongBytes) return false;
    const uint8_t* report = end - kLinkBlockLongBytes;
    for (int32_t i = 0; i < 4; ++i) read.report.stream |= static_cast<uint32_t>(report[i]) << (8 * i);
    read.report.lost = report[4];
    read.report.late = report[5];
    read.report.window = report[6];
  }
  *block = read;
  return true;
}

}  // namespace veq::audio_components
