/*
 * Checks the frame header codec, the layout of a pending packet, the expiry rule and the table
 * that holds unacknowledged packets. The cases call these directly, with no socket, thread or
 * clock, so ticks and sequences are chosen freely, including those next to the 32-bit wrap.
 */
#include "transport/frame_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/pending_packet_table.h"

namespace veq {
namespace {

TEST(FrameHeader, WireBytesAreLittleEndian) {
  struct {
    FrameHeader header;
    uint8_t wire[kFrameHeaderSize];
  } cases[] = {
      // kind       length      sequence
      {{0x0101, 0, 0}, {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {{0x0101, 0x1234, 0xFFFFFFFE}, {0x01, 0x01, 0x34, 0x12, 0xFE, 0xFF, 0xFF, 0xFF}},
      {{0x0202, 3, 0x01020304}, {0x02, 0x02, 0x03, 0x00, 0x04, 0x03, 0x02, 0x01}},
  };
  for (const auto& c : cases) {
    uint8_t wire[kFrameHeaderSize];
    EncodeFrameHeader(c.header, wire);
    EXPECT_EQ(std::memcmp(wire, c.wire, sizeof wire), 0);
    // Decoding starts from the expected bytes, not from the encoder's output, so the same mistake
    // in both directions cannot cancel out.
    const FrameHeader decoded = DecodeFrameHeader(c.wire);
    EXPECT_EQ(decoded.kind, c.header.kind);
    EXPECT_EQ(decoded.length, c.header.length);
    EXPECT_EQ(decoded.sequence, c.header.sequence);
  }
}

TEST(FrameHeader, OnlyKind0101WithLengthZeroIsAnAcknowledgement) {
  EXPECT_TRUE(IsAcknowledgement({0x0101, 0, 7}));
  EXPECT_FALSE(IsAcknowledgement({0x0101, 1, 7}));
  EXPECT_FALSE(IsAcknowledgement({0x0202, 0, 7}));
  // This kind differs from 0x0101 in its high byte only, so comparing just the low byte would fail
  // here.
  EXPECT_FALSE(IsAcknowledgement({0x0001, 0, 7}));
}

TEST(PendingPacket, DatagramStartsAtOffsetFourAndPayloadAtTwelve) {
  const uint8_t payload[] = {'a', 'b', 'c'};
  PendingPacket* record = AllocatePendingPacket(payload, sizeof payload);
  ASSERT_NE(record, nullptr);
  const auto* block = reinterpret_cast<const uint8_t*>(record);
  EXPECT_EQ(record->Datagram(), block + 4);
  // Twelve is the datagram's offset of 4 plus the 8 bytes of frame header.
  EXPECT_EQ(record->Payload(), block + 12);
  EXPECT_EQ(std::memcmp(block + 12, payload, sizeof payload), 0);
  ReleasePendingPacket(record);

  PendingPacket* empty = AllocatePendingPacket(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  ReleasePendingPacket(empty);
}

TEST(HasExpired, AgeIsTheUnsignedDifferenceAcrossTheTickWrap) {
  struct {
    uint32_t sendTick, now;
    bool expired;
  } cases[] = {
      {1000, 5999, false},
      {1000, 6000, true},
      {0xFFFFF000u, 0xFFFFF000u + 4999u, false},  // now has wrapped past 2^32
      {0xFFFFF000u, 0xFFFFF000u + 5000u, true},
      {0xFFFFFFFFu, 4999u - 1u, false},
      {0xFFFFFFFFu, 4999u, true},
      {5, 5, false},
  };
  for (const auto& c : cases) {
    // For example, 0xFFFFF000 lies 4096 below 2^32, so adding 4999 wraps now to 903; 903 minus the
    // send tick is again 4999 in unsigned arithmetic, one short of the limit.
    EXPECT_EQ(HasExpired(c.sendTick, c.now, 5000), c.expired) << c.sendTick << " " << c.now;
  }
}

TEST(PendingPacketTable, KeepsRecordsInAscendingOrderUpToItsBound) {
  PendingPacketTable table;
  const uint32_t sequences[] = {7, 0xFFFFFFFE, 0, 3};
  for (uint32_t s : sequences) ASSERT_TRUE(table.Insert(s, AllocatePendingPacket(nullptr, 0)));
  PendingPacket* duplicate = AllocatePendingPacket(nullptr, 0);
  EXPECT_FALSE(table.Insert(3, duplicate));
  // A refused Insert leaves the record with the caller, while an accepted one belongs to the table
  // until Remove hands it back.
  ReleasePendingPacket(duplicate);

  std::vector<uint32_t> order;
  uint32_t s = 0;
  PendingPacket* record = nullptr;
  // The last step asks from 0xFFFFFFFF and finds nothing. A stored 0xFFFFFFFF would wrap from to 0
  // and restart the walk.
  for (uint32_t from = 0; table.FirstAtOrAbove(from, &s, &record); from = s + 1) order.push_back(s);
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 3, 7, 0xFFFFFFFE}));

  PendingPacket* removed = table.Remove(7);
  ASSERT_NE(removed, nullptr);
  ReleasePendingPacket(removed);
  EXPECT_EQ(table.Remove(7), nullptr);
  EXPECT_EQ(table.Size(), 3u);

  for (uint32_t i = 100; table.Size() < kMaxPendingPackets; ++i) {
    ASSERT_TRUE(table.Insert(i, AllocatePendingPacket(nullptr, 0)));
  }
  PendingPacket* extra = AllocatePendingPacket(nullptr, 0);
  // Sequence 1 is not in the table, so the refusal can only come from the bound, not from a
  // duplicate.
  EXPECT_FALSE(table.Insert(1, extra));
  ReleasePendingPacket(extra);
  // The destructor releases what is left; the leak checker would tell.
}

}  // namespace
}  // namespace veq
