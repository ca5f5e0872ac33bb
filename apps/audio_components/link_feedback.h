// What two of these modules tell each other about the link, inside the voice
// payload (voice_payload.h) without changing its layout: a small block at the
// end of the Opus packet's padding. Opus decoders skip padding whatever it
// holds, so a decoder that knows nothing of the block plays the packet as
// before, and a packet without the block (another encoder's: its padding, if
// any, is zeros) simply carries no feedback.
//
// The block, read from the packet's last byte backwards:
//
//   last byte        kLinkBlockTag
//   byte before      flags: kLinkFlagFec (the sender's packets carry in-band
//                    redundancy for the frame before), kLinkFlagReport (a
//                    receiver report precedes); any other bit: not our block
//   7 bytes before   with kLinkFlagReport: the report, little-endian:
//                      4 bytes  the stream reported on (the receiver's view of
//                               the sender's stream id)
//                      1 byte   lost frames of the last window, in 1/255
//                      1 byte   late frames of the last window, in 1/255
//                      1 byte   the window's number, counting up and wrapping,
//                               so a report repeated in several packets counts
//                               once
//
// Threads: plain functions.
#pragma once

#include <cstdint>

namespace veq::audio_components {

constexpr uint8_t kLinkBlockTag = 0xA7;
constexpr uint8_t kLinkFlagFec = 0x01;
constexpr uint8_t kLinkFlagReport = 0x02;
constexpr int32_t kLinkBlockShortBytes = 2;
constexpr int32_t kLinkReportBytes = 7;
constexpr int32_t kLinkBlockLongBytes = kLinkBlockShortBytes + kLinkReportBytes;
// What attaching a block may add to an Opus packet of one frame: the block,
// and the frame count and padding length bytes of the packet's new header.
constexpr int32_t kLinkBlockMaxOverhead = kLinkBlockLongBytes + 2;

struct LinkReport {
  uint32_t stream = 0;  // the stream the receiver reports on
  uint8_t lost = 0;     // fraction of the window's frames, 255 for all
  uint8_t late = 0;
  uint8_t window = 0;
};

struct LinkBlock {
  bool fec = false;
  bool hasReport = false;
  LinkReport report;
};

// Pads the Opus packet of `length` bytes in `packet` (room for `capacity`)
// so that the block ends it. Returns the new length, or 0 when it does not
// fit or libopus cannot pad the packet (the packet is then unchanged).
int32_t AttachLinkBlock(const LinkBlock& block, uint8_t* packet, int32_t length,
                        int32_t capacity);

// The block at the end of the packet's padding; false when the packet is not
// a valid Opus packet or its padding holds no block of ours.
bool ReadLinkBlock(const uint8_t* packet, int32_t length, LinkBlock* block);

// A fraction in [0, 1] in 1/255, and back.
uint8_t FractionToByte(double fraction);
inline double ByteToFraction(uint8_t value) { return value / 255.0; }

}  // namespace veq::audio_components
