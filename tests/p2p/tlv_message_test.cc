/*
 * Pins the byte layout of messages in both directions: a 16-byte header, then items of a 2-byte
 * tag, a 4-byte length, the value and a 2-byte trailer, with numbers in little-endian order.
 * Messages built through SetHeader, AddText and AddItem are serialised and compared with
 * hand-written bytes, while hand-written bytes, whole or cut short, go through Parse to see which
 * items survive. MessageWriter is held to the output of Serialize, so the two ways of producing a
 * message cannot drift apart.
 */
#include "p2p/tlv_message.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace veq {
namespace {

using Bytes = std::vector<uint8_t>;

// Serialize returns the number of bytes it wrote, and the buffer is trimmed to that. A message
// that does not fit gives 0 and so comes out as an empty vector.
Bytes SerializeToBytes(const P2PMessage& message) {
  Bytes out(kSendBufferSize, 0);
  out.resize(message.Serialize(out.data(), out.size()));
  return out;
}

// The result is null when the bytes are too few for a header, so callers test it before use.
MessagePtr ParseBytes(const Bytes& bytes) {
  return MessagePtr(Parse(bytes.data(), bytes.size()));
}

// Header of a message of `type` as this system builds it.
Bytes Header(uint8_t type) {
  return {0x1D, 0x00,             // protocol 29
          0x01, 0x00,             // version 1
          0x00, 0x00, 0x00, 0x00,  // reserved
          type, 0x00, 0x00, 0x00,  // type
          0x00, 0x00, 0x00, 0x00};  // reserved
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(TlvMessageTest, HoleProbeSerialisesToTheKnownBytes) {
  P2PMessage message;
  message.SetHeader(kP2PProtocol, HOLE_PROBE, kP2PVersion);
  message.AddText(tags::kHoleSeed, "AB");
  message.AddText(tags::kHoleChannelId, "C");

  const Bytes expected = Concat({
      Header(0x0A),
      {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 'A', 'B', 0xC0, 0x80},  // tag 1, length 2
      {0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 'C', 0xC0, 0x80},       // tag 2, length 1
  });
  // 16 for the header, 6 + 2 + 2 for the first item and 6 + 1 + 2 for the second. Checking the
  // hand-written bytes first separates a miscount here from a wrong serialiser.
  ASSERT_EQ(expected.size(), 35u);
  EXPECT_EQ(message.SerializedSize(), 35u);
  EXPECT_EQ(SerializeToBytes(message), expected);
}

TEST(TlvMessageTest, BuildingEdgeCases) {
  P2PMessage empty;
  empty.SetHeader(kP2PProtocol, DATA, kP2PVersion);
  EXPECT_EQ(SerializeToBytes(empty), Header(DATA));

  P2PMessage emptyText;
  emptyText.SetHeader(kP2PProtocol, DATA, kP2PVersion);
  // An empty string is still an item, 8 bytes on the wire with length 0. Only a null pointer, as
  // below, adds nothing.
  EXPECT_TRUE(emptyText.AddText(tags::kDataPayload, ""));
  EXPECT_EQ(SerializeToBytes(emptyText),
            Concat({Header(DATA), {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x80}}));

  P2PMessage absent;
  EXPECT_FALSE(absent.AddItem(1, 4, nullptr));
  EXPECT_FALSE(absent.AddText(1, nullptr));
  EXPECT_TRUE(absent.items().empty());

  // A protocol that is not positive leaves the header as it was.
  P2PMessage header;
  header.SetHeader(kP2PProtocol, HOLE_ACK, kP2PVersion);
  header.SetHeader(0, DATA, 7);
  header.SetHeader(-3, DATA, 7);
  EXPECT_EQ(header.type(), HOLE_ACK);
  // The version stays 1 and does not become 7: a refused call must not change part of the header.
  EXPECT_EQ(header.header().version, 1);
}

TEST(TlvMessageTest, RefusesWhatDoesNotFitTheBuffer) {
  P2PMessage message;
  message.SetHeader(kP2PProtocol, DATA, kP2PVersion);
  // Header, item overhead and value add up to exactly kSendBufferSize, the largest message that
  // fits.
  Bytes value(kSendBufferSize - kP2PHeaderSize - kItemOverhead, 'x');
  message.AddItem(tags::kDataPayload, static_cast<uint32_t>(value.size()), value.data());
  Bytes buffer(kSendBufferSize, 0);
  EXPECT_EQ(message.Serialize(buffer.data(), buffer.size()), kSendBufferSize);

  // Even an empty item takes 8 more bytes. The result must then be 0, not the length of the part
  // that would fit.
  message.AddText(tags::kDataSeed, "");
  EXPECT_EQ(message.Serialize(buffer.data(), buffer.size()), 0u);
}

// The writer gives a sent DATA its bytes without a message object: the same
// bytes as Serialize, and nothing at all in a buffer one byte too small.
TEST(TlvMessageTest, WriterMatchesSerializeAndRefusesAShortBuffer) {
  // The zero in the middle shows that a binary value is copied by its length and does not end at
  // the first zero byte.
  const uint8_t payload[] = {1, 2, 3, 0, 5};
  P2PMessage message;
  message.SetHeader(kP2PProtocol, DATA, kP2PVersion);
  message.AddText(tags::kDataChannelId, "CH");
  message.AddText(tags::kDataSeed, "SEED");
  message.AddItem(tags::kDataPayload, sizeof payload, payload);
  const Bytes expected = SerializeToBytes(message);

  // Makes the same calls as the message above plus two absent ones, in a buffer of the given
  // capacity. Whatever size() reports at the end is what would be sent.
  auto write = [&](size_t capacity) {
    Bytes out(capacity, 0);
    MessageWriter writer(out.data(), out.size());
    writer.Header(message.header());
    writer.Text(tags::kDataChannelId, "CH");
    writer.Text(tags::kDataSeed, "SEED");
    writer.Text(tags::kDataSeed, nullptr);     // absent: no item
    writer.Item(tags::kDataPayload, 4, nullptr);  // absent: no item
    writer.Item(tags::kDataPayload, sizeof payload, payload);
    out.resize(writer.size());
    return out;
  };
  EXPECT_EQ(write(expected.size()), expected);
  // The header and both texts still fit here and only the last item overflows, yet size() must
  // drop to 0.
  EXPECT_EQ(write(expected.size() - 1), Bytes());
  // The header does not fit in 15 bytes, but the 10-byte "CH" item after it would. An empty result
  // shows that one failure makes the later calls write nothing.
  EXPECT_EQ(write(kP2PHeaderSize - 1), Bytes());
  // 16 + 10 + 12 + 13 = 51 bytes, each item being its value plus 8.
  EXPECT_EQ(expected.size(), kP2PHeaderSize + ItemWireSize(2) + ItemWireSize(4) +
                                 ItemWireSize(sizeof payload));
}

TEST(TlvMessageTest, ParseKeepsWhatPrecedesACut) {
  const Bytes itemA = {0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 'A', 'B', 0xC0, 0x80};
  struct Case {
    const char* name;
    Bytes bytes;
    bool parsed;
    std::vector<std::string> values;  // item values in order
  };
  // Only a short header fails the whole parse. A cut in the tag, length or value drops that item
  // and ends the list, while a missing, halved or different trailer does not cost the value before
  // it. The huge length is 4294967295: adding the 8 bytes of overhead in 32 bits would wrap to 7
  // and could pass a bounds check.
  const Case cases[] = {
      {"15 bytes", Bytes(15, 0), false, {}},
      {"header only", Header(DATA), true, {}},
      {"one item", Concat({Header(DATA), itemA}), true, {"AB"}},
      {"tag and length cut", Concat({Header(DATA), itemA, {0x02, 0x00, 0x01}}), true, {"AB"}},
      {"value runs past the end",
       Concat({Header(DATA), itemA, {0x02, 0x00, 0x05, 0x00, 0x00, 0x00, 'x', 'y'}}),
       true,
       {"AB"}},
      {"huge length", Concat({Header(DATA), {0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}}), true, {}},
      {"trailer missing", Concat({Header(DATA), {0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 'z'}}),
       true,
       {"z"}},
      {"trailer half there",
       Concat({Header(DATA), {0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 'z', 0xC0}}),
       true,
       {"z"}},
      {"other trailer bytes",
       Concat({Header(DATA), {0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 'z', 0x12, 0x34}, itemA}),
       true,
       {"z", "AB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MessagePtr message = ParseBytes(c.bytes);
    ASSERT_EQ(message != nullptr, c.parsed);
    // A refused message was the expected outcome here and has no items to compare.
    if (!message) continue;
    ASSERT_EQ(message->items().size(), c.values.size());
    for (size_t i = 0; i < c.values.size(); ++i) {
      const P2PItem& item = message->items()[i];
      // Built with the length, so the comparison covers the whole value even past a zero byte.
      EXPECT_EQ(std::string(item.text(), item.length), c.values[i]);
      // Every value is followed by one zero byte in memory.
      EXPECT_EQ(item.value.size(), item.length + 1u);
      EXPECT_EQ(item.value.back(), 0);
    }
  }
}

TEST(TlvMessageTest, ParseAcceptsAnyHeaderAndKeepsRepeatedTags) {
  Bytes bytes = Concat({
      {0x99, 0x88, 0x07, 0x00, 0x01, 0x02, 0x03, 0x04,  // protocol, version, reserved
       0x0B, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD},  // type 11, reserved
      {0x06, 0x00, 0x01, 0x00, 0x00, 0x00, '1', 0xC0, 0x80},
      {0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 'k', 0xC0, 0x80},
      {0x06, 0x00, 0x01, 0x00, 0x00, 0x00, '2', 0xC0, 0x80},
  });
  MessagePtr message = ParseBytes(bytes);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->header().protocol, 0x8899);
  EXPECT_EQ(message->header().version, 7);
  EXPECT_EQ(message->type(), HOLE_ACK);
  // PeekType reads the raw bytes without parsing and must agree with Parse.
  EXPECT_EQ(PeekType(bytes.data(), bytes.size()), static_cast<int32_t>(HOLE_ACK));

  ASSERT_EQ(message->items().size(), 3u);
  EXPECT_EQ(message->items()[0].tag, 6);
  EXPECT_EQ(message->items()[2].tag, 6);
  // Tag 6 occurs twice, with "1" and then "2"; the later one wins, though both stay in items().
  EXPECT_STREQ(message->LastText(6), "2");
  EXPECT_STREQ(message->LastText(4), "k");
  // An absent tag gives null, which keeps it distinct from an item with an empty value.
  EXPECT_EQ(message->LastText(5), nullptr);

  // Serialising what was parsed gives the same items back.
  EXPECT_EQ(SerializeToBytes(*message), bytes);
}

TEST(TlvMessageTest, PeekTypeNeedsTheTypeField) {
  const Bytes header = Header(PAIR_LAN);
  EXPECT_EQ(PeekType(header.data(), header.size()), 3);
  // The type occupies bytes 8 to 11, so 12 bytes are enough without the rest of the header, and 11
  // are one too few.
  EXPECT_EQ(PeekType(header.data(), 12), 3);
  EXPECT_EQ(PeekType(header.data(), 11), -1);
  EXPECT_EQ(PeekType(nullptr, 16), -1);
}

}  // namespace
}  // namespace veq
