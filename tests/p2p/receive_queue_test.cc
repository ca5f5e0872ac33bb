// The receive queue between the engine's receive thread and the dispatcher:
// one first-in first-out queue with a bound, also while the taker holds a
// batch that it has moved out of the receiving end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/p2p_transport.h"
#include "tests/p2p/p2p_test_support.h"

namespace veq {
namespace {

constexpr char kPeer[] = "198.51.100.20";

// Queues a message of `type` from kPeer:port, as the engine's receive thread would.
int32_t Arrive(P2PTransport& transport, uint32_t type, uint16_t port) {
  const std::vector<uint8_t> bytes = test::Serialized(test::BuildMessage(type, {{1, "x"}}));
  return transport.OnReceive(bytes.data(), static_cast<int32_t>(bytes.size()), kPeer, port);
}

std::string Describe(const ReceivedDatagram& datagram) {
  return std::to_string(PeekType(&datagram)) + "@" + std::to_string(datagram.port);
}

std::vector<std::string> TakeAll(P2PTransport& transport) {
  std::vector<std::string> left;
  while (std::unique_ptr<ReceivedDatagram> datagram = transport.Take()) {
    left.push_back(Describe(*datagram));
  }
  return left;
}

TEST(ReceiveQueueTest, PurgeAndOrderSpanWhatTheTakerHoldsAndWhatArrivedSince) {
  P2PTransport transport(nullptr);
  ASSERT_EQ(Arrive(transport, DATA, 1), 1);
  ASSERT_EQ(Arrive(transport, HOLE_PROBE, 1), 1);
  ASSERT_EQ(Arrive(transport, DATA, 2), 1);
  // The first take moves the three out of the receiving end at once.
  EXPECT_EQ(Describe(*transport.Take()), "9@1");
  ASSERT_EQ(Arrive(transport, DATA, 1), 1);
  ASSERT_EQ(Arrive(transport, HOLE_PROBE, 2), 1);
  ASSERT_EQ(Arrive(transport, HOLE_PROBE, 1), 1);
  EXPECT_EQ(transport.QueuedCount(), 5);

  transport.PurgeQueue(kPeer, 1, static_cast<int32_t>(HOLE_PROBE));  // one held, one arrived
  EXPECT_EQ(transport.QueuedCount(), 3);
  transport.PurgeQueue(kPeer, 1, -1);
  EXPECT_EQ(TakeAll(transport), (std::vector<std::string>{"9@2", "10@2"}));
  EXPECT_EQ(transport.QueuedCount(), 0);
}

TEST(ReceiveQueueTest, BoundCountsTheHeldBatchToo) {
  P2PTransport transport(nullptr);
  for (int32_t i = 0; i < kReceiveQueueLimit; ++i) ASSERT_EQ(Arrive(transport, DATA, 1), 1);
  EXPECT_EQ(Arrive(transport, DATA, 2), -1);
  ASSERT_NE(transport.Take(), nullptr);  // the rest is now held by the taker
  EXPECT_EQ(Arrive(transport, DATA, 3), 1);
  EXPECT_EQ(Arrive(transport, DATA, 4), -1);
  const std::vector<std::string> left = TakeAll(transport);
  ASSERT_EQ(left.size(), static_cast<size_t>(kReceiveQueueLimit));
  EXPECT_EQ(left.back(), "9@3");
}

TEST(ReceiveQueueTest, LargeDatagramsAreCopiedWholeWithAZeroAfterThem) {
  for (const size_t size : {size_t{16}, kInlineDatagramBytes, kInlineDatagramBytes + 1, size_t{9000}}) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::unique_ptr<ReceivedDatagram> copy =
        CopyDatagram(bytes.data(), static_cast<int32_t>(size), kPeer, 5);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->length, static_cast<int32_t>(size));
    EXPECT_EQ(std::vector<uint8_t>(copy->bytes(), copy->bytes() + size), bytes) << size;
    EXPECT_EQ(copy->bytes()[size], 0) << size;
  }
}

}  // namespace
}  // namespace veq
