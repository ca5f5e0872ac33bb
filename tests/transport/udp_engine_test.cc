#include "transport/udp_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/transport/recording_sink.h"
#include "tests/transport/udp_peer.h"
#include "transport/udp_send_batch.h"

namespace veq {
namespace {

using test::Bytes;
using test::Eventually;
using test::Frame;
using test::RecordingSink;
using test::UdpPeer;

constexpr const char* kLoopback = "127.0.0.1";

// An engine on a free port of the host and a raw peer socket on loopback.
// Every test ends by destroying the engine: both threads must end and the
// port must be free again.
class UdpEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer_.ok());
    engine_ = test::CreateEngineOnFreePort(&sink_, &port_);
    ASSERT_NE(engine_, nullptr);
    transport_ = AsTransport(engine_);
  }
  void TearDown() override {
    DestroyUdpEngine();
    EXPECT_TRUE(test::PortIsFree(port_));
  }

  int32_t Send(const std::string& payload) {
    return transport_->Send(reinterpret_cast<const uint8_t*>(payload.data()),
                            static_cast<int32_t>(payload.size()), kLoopback, peer_.port());
  }
  // Sends `datagram` from the peer, then a sentinel, and waits until the
  // sentinel is delivered: the engine has handled the datagram by then.
  void PeerSendsAndEngineHandles(const Bytes& datagram) {
    const size_t sentinels = SentinelsDelivered();
    ASSERT_TRUE(peer_.SendTo(port_, datagram));
    ASSERT_TRUE(peer_.SendTo(port_, Frame(0x0101, 1, 0, kSentinel)));
    ASSERT_TRUE(Eventually([&] { return SentinelsDelivered() > sentinels; }));
  }
  size_t SentinelsDelivered() const {
    size_t count = 0;
    for (const auto& d : sink_.deliveries()) count += d.payload == kSentinel;
    return count;
  }
  // Payloads delivered other than sentinels.
  std::vector<Bytes> Delivered() const {
    std::vector<Bytes> payloads;
    for (const auto& d : sink_.deliveries()) {
      if (d.payload != kSentinel) payloads.push_back(d.payload);
    }
    return payloads;
  }

  const Bytes kSentinel = {'#'};
  RecordingSink sink_;  // outlives the engine
  UdpPeer peer_;
  UdpEngine* engine_ = nullptr;
  IUdpTransport* transport_ = nullptr;
  uint16_t port_ = 0;
};

TEST_F(UdpEngineTest, SendFramesThePayloadWithTheNextSequence) {
  EXPECT_EQ(Send(""), 8);
  EXPECT_EQ(peer_.Receive(), Frame(0x0101, 0, 0));  // looks like an acknowledgement of 0
  EXPECT_EQ(Send("abc"), 11);
  EXPECT_EQ(peer_.Receive(), (Bytes{0x01, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 'a', 'b', 'c'}));
  EXPECT_EQ(engine_->PendingCountForTest(), 2u);
}

TEST_F(UdpEngineTest, AcknowledgementRemovesTheRecordAndAnUnknownOneIsReported) {
  ASSERT_EQ(Send(""), 8);
  ASSERT_EQ(Send("abc"), 11);
  const auto zeroByteDatagram = peer_.Receive();
  ASSERT_TRUE(zeroByteDatagram);

  // The engine's own 0-byte datagram, sent back, acknowledges sequence 0 and
  // delivers nothing.
  PeerSendsAndEngineHandles(*zeroByteDatagram);
  EXPECT_EQ(engine_->PendingCountForTest(), 1u);
  EXPECT_TRUE(Delivered().empty());
  EXPECT_TRUE(sink_.errors().empty());

  PeerSendsAndEngineHandles(Frame(0x0101, 0, 0));  // acknowledged already
  PeerSendsAndEngineHandles(Frame(0x0101, 0, 77));  // never sent
  const auto errors = sink_.errors();
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_EQ(e.code, kUdpUnknownAck);
    EXPECT_EQ(e.detail, 0);
    EXPECT_EQ(e.text, "");
  }
  EXPECT_EQ(engine_->PendingCountForTest(), 1u);
}

TEST_F(UdpEngineTest, DeliversEverythingAfterTheHeaderWithTheSender) {
  // Nothing in a data datagram's header is checked.
  const Bytes big(1000, 0xAA);
  PeerSendsAndEngineHandles(Frame(0x0202, 99, 5, big));
  PeerSendsAndEngineHandles(Frame(0x0101, 3, 6, {'h', 'i'}));

  const auto deliveries = sink_.deliveries();
  ASSERT_EQ(deliveries.size(), 4u);  // with the two sentinels
  EXPECT_EQ(deliveries[0].payload, big);
  EXPECT_EQ(deliveries[2].payload, (Bytes{'h', 'i'}));
  for (const auto& d : deliveries) {
    EXPECT_EQ(d.address, kLoopback);
    EXPECT_EQ(d.port, peer_.port());
    EXPECT_TRUE(d.tailIsZero);  // also after the longer datagram before it
  }
  EXPECT_TRUE(sink_.errors().empty());
}

TEST_F(UdpEngineTest, ABurstIsDeliveredInOrderWithCleanTailsAndItsAcknowledgementApplied) {
  ASSERT_EQ(Send("x"), 9);
  // More than one receive's worth, long and short ones in turn, so every
  // buffer is used again after a longer datagram; an acknowledgement amid them.
  std::vector<Bytes> sent;
  for (int32_t i = 0; i < 3 * kReceiveBatch; ++i) {
    const auto tag = static_cast<uint8_t>(i);
    sent.push_back(i % 2 == 0 ? Bytes(900, tag) : Bytes{tag, tag});
    ASSERT_TRUE(peer_.SendTo(port_, Frame(0x0202, 0, 0, sent.back())));
    if (i == kReceiveBatch / 2) {
      ASSERT_TRUE(peer_.SendTo(port_, Frame(0x0101, 0, 0)));
    }
  }
  PeerSendsAndEngineHandles(Frame(0x0202, 0, 0, {'!'}));
  EXPECT_EQ(engine_->PendingCountForTest(), 0u);
  const auto deliveries = sink_.deliveries();
  for (const auto& d : deliveries) EXPECT_TRUE(d.tailIsZero);
  std::vector<Bytes> payloads = Delivered();
  ASSERT_FALSE(payloads.empty());
  payloads.pop_back();  // the '!'
  EXPECT_EQ(payloads, sent);
}

TEST_F(UdpEngineTest, AcknowledgementWithPayloadAcknowledgesAndDelivers) {
  ASSERT_EQ(Send("x"), 9);
  PeerSendsAndEngineHandles(Frame(0x0101, 0, 0, {'x', 'y', 'z'}));
  EXPECT_EQ(engine_->PendingCountForTest(), 0u);
  EXPECT_EQ(Delivered(), (std::vector<Bytes>{{'x', 'y', 'z'}}));
}

TEST_F(UdpEngineTest, DatagramsWithoutPayloadAreDroppedAndReceivingGoesOn) {
  const Bytes dropped[] = {
      {},                                     // empty
      {0x01},                                 // 1 to 7 bytes: too short for a header
      {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00},
      Frame(0x0101, 4, 0),                    // header only, not an acknowledgement
      Frame(0x0202, 0, 0),
      Bytes(kReceiveBufferSize + 1, 0x55),    // longer than the receive buffer
  };
  for (const Bytes& datagram : dropped) ASSERT_NO_FATAL_FAILURE(PeerSendsAndEngineHandles(datagram));
  EXPECT_TRUE(Delivered().empty());
  EXPECT_TRUE(sink_.errors().empty());

  // The largest datagram that fits is delivered whole.
  const Bytes largest = Frame(0x0101, 1, 0, Bytes(kReceiveBufferSize - kFrameHeaderSize, 0x66));
  PeerSendsAndEngineHandles(largest);
  const auto payloads = Delivered();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].size(), kReceiveBufferSize - kFrameHeaderSize);
}

TEST_F(UdpEngineTest, FullTableStillSendsButNeitherTracksNorAdvances) {
  for (uint32_t i = 0; i < kMaxPendingPackets; ++i) {
    ASSERT_EQ(Send("p"), 9);
    ASSERT_EQ(peer_.Receive(), Frame(0x0101, 1, i, {'p'}));
  }
  for (int extra = 0; extra < 2; ++extra) {
    EXPECT_EQ(Send("q"), kUdpTableFull);
    EXPECT_EQ(peer_.Receive(), Frame(0x0101, 1, 32, {'q'}));  // on the wire all the same
  }
  const auto errors = sink_.errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].code, kUdpTableFull);
  EXPECT_EQ(errors[0].detail, 0);
  EXPECT_EQ(errors[0].text, "");
  EXPECT_EQ(engine_->PendingCountForTest(), kMaxPendingPackets);

  // Once an acknowledgement frees a slot, number 32 is tracked.
  PeerSendsAndEngineHandles(Frame(0x0101, 0, 0));
  EXPECT_EQ(Send("r"), 9);
  EXPECT_EQ(peer_.Receive(), Frame(0x0101, 1, 32, {'r'}));
  EXPECT_EQ(engine_->PendingCountForTest(), kMaxPendingPackets);
}

// A batch sends what an immediate send would, in the same order and with the
// same numbers (tracked up to the table's size, then untracked), only at its
// end; a datagram too large for it sends the queued ones first.
TEST_F(UdpEngineTest, BatchedSendsGoOutAtTheEndAsImmediateOnesWould) {
  const Bytes large(UdpSendBatch::kMaxBytes, 0x42);
  {
    UdpSendBatch batch;
    UdpSendBatch inner;  // nested: the outer batch sends everything
    for (uint32_t i = 0; i < kMaxPendingPackets; ++i) ASSERT_EQ(Send("p"), 9);
    EXPECT_EQ(Send("q"), kUdpTableFull);
    EXPECT_EQ(engine_->PendingCountForTest(), kMaxPendingPackets);
    EXPECT_FALSE(peer_.Receive(20).has_value());  // nothing out yet
    EXPECT_EQ(transport_->Send(large.data(), static_cast<int32_t>(large.size()), kLoopback,
                               peer_.port()),
              kUdpTableFull);
    EXPECT_EQ(Send("r"), kUdpTableFull);
  }
  for (uint32_t i = 0; i < kMaxPendingPackets; ++i) {
    ASSERT_EQ(peer_.Receive(), Frame(0x0101, 1, i, {'p'}));
  }
  EXPECT_EQ(peer_.Receive(), Frame(0x0101, 1, 32, {'q'}));
  EXPECT_EQ(peer_.Receive(), Frame(0x0101, static_cast<uint16_t>(large.size()), 32, large));
  EXPECT_EQ(peer_.Receive(), Frame(0x0101, 1, 32, {'r'}));
  EXPECT_EQ(sink_.errors().size(), 3u);
}

// A tracked datagram the system refuses when the batch goes out (port 0) is
// dropped from the table; its number stays used, the rest go out.
TEST_F(UdpEngineTest, BatchedDatagramRefusedAtTheEndIsNotTracked) {
  const uint8_t byte = 'x';
  {
    UdpSendBatch batch;
    EXPECT_EQ(transport_->Send(&byte, 1, kLoopback, 0), 9);
    EXPECT_EQ(Send("y"), 9);
    EXPECT_EQ(engine_->PendingCountForTest(), 2u);
  }
  EXPECT_EQ(engine_->PendingCountForTest(), 1u);
  EXPECT_EQ(peer_.Receive(), Frame(0x0101, 1, 1, {'y'}));
  PeerSendsAndEngineHandles(Frame(0x0101, 0, 1));  // the acknowledgement of "y"
  EXPECT_EQ(engine_->PendingCountForTest(), 0u);
  EXPECT_TRUE(sink_.errors().empty());
}

TEST_F(UdpEngineTest, SequenceAfter0xFFFFFFFEIsZero) {
  engine_->SetNextSequenceForTest(0xFFFFFFFDu);
  for (uint32_t expected : {0xFFFFFFFDu, 0xFFFFFFFEu, 0u, 1u}) {
    ASSERT_EQ(Send("s"), 9);
    EXPECT_EQ(peer_.Receive(), Frame(0x0101, 1, expected, {'s'}));
  }
}

TEST_F(UdpEngineTest, FailedSendsSendNothingAndKeepTheSequence) {
  const uint8_t byte = 0;
  struct {
    const uint8_t* data;
    int32_t length;
    const char* host;
    int32_t result;
  } cases[] = {
      {&byte, 1, "255.255.255.255", kUdpBadHost},
      {&byte, 1, nullptr, kUdpBadHost},
      {&byte, -1, kLoopback, kUdpBadHost},
      {nullptr, 1, kLoopback, kUdpBadHost},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transport_->Send(c.data, c.length, c.host, peer_.port()), c.result) << c.host;
  }
  const Bytes tooLong(70000, 0);  // beyond what one UDP datagram can carry
  EXPECT_EQ(transport_->Send(tooLong.data(), static_cast<int32_t>(tooLong.size()), kLoopback,
                             peer_.port()),
            kUdpSendFailed);
  EXPECT_EQ(engine_->PendingCountForTest(), 0u);

  // A host name is looked up; the first datagram that goes out carries 0.
  EXPECT_EQ(transport_->Send(&byte, 1, "localhost", peer_.port()), 9);
  EXPECT_EQ(peer_.Receive(), Frame(0x0101, 1, 0, {0}));
}

// The worker sweeps with the engine's tick source; the test moves a fake
// clock across the 2^32 wrap. Each sweep reads the clock once, so two reads
// after a change mean one whole sweep has seen the new time.
std::atomic<uint32_t> fakeNow{0};
std::atomic<uint32_t> fakeReads{0};
uint32_t FakeTick() {
  fakeReads.fetch_add(1);
  return fakeNow.load();
}

void SetFakeTimeAndWaitForASweep(uint32_t now) {
  fakeNow.store(now);
  const uint32_t reads = fakeReads.load();
  ASSERT_TRUE(Eventually([&] { return fakeReads.load() >= reads + 2; }));
}

TEST_F(UdpEngineTest, RecordExpiresAfterLifetimeAlsoAcrossTheTickWrap) {
  constexpr uint32_t kSent = 0xFFFFF000u;  // 4096 ms before the wrap
  engine_->SetTickSourceForTest(&FakeTick);
  fakeNow.store(kSent);
  ASSERT_EQ(Send("old"), 11);
  ASSERT_TRUE(peer_.Receive());

  // A sink may send from OnTimeout (it runs under the engine's lock).
  sink_.SetTimeoutAction([this](const PendingPacket*) { Send("again"); });

  SetFakeTimeAndWaitForASweep(kSent + kPendingLifetimeMs - 1);  // wrapped, 4999 ms old
  EXPECT_TRUE(sink_.expiries().empty());
  EXPECT_EQ(engine_->PendingCountForTest(), 1u);

  fakeNow.store(kSent + kPendingLifetimeMs);
  ASSERT_TRUE(Eventually([&] { return !sink_.expiries().empty(); }));
  const auto expiries = sink_.expiries();
  ASSERT_EQ(expiries.size(), 1u);
  EXPECT_EQ(expiries[0].sendTick, kSent);
  EXPECT_EQ(expiries[0].datagram, Frame(0x0101, 3, 0, {'o', 'l', 'd'}));

  EXPECT_EQ(peer_.Receive(), Frame(0x0101, 5, 1, {'a', 'g', 'a', 'i', 'n'}));
  SetFakeTimeAndWaitForASweep(kSent + kPendingLifetimeMs + 1);
  EXPECT_EQ(engine_->PendingCountForTest(), 1u);  // only the fresh one
  EXPECT_EQ(sink_.expiries().size(), 1u);
}

// A pass of either thread that throws costs that pass only: the receive
// thread drops the datagram whose delivery threw and receives the next, and
// the worker leaves the record it failed on to its next sweep.
TEST_F(UdpEngineTest, APassThatThrowsIsSkippedAndTheThreadGoesOn) {
  const Bytes poison = {'!'};
  // By value: the receive thread may still be running the action for the
  // last sentinel when the test's own variables are gone.
  sink_.SetReceiveAction([poison](const test::Delivery& d) {
    if (d.payload == poison) throw std::runtime_error("delivery failed");
  });
  PeerSendsAndEngineHandles(Frame(0x0202, 0, 0, poison));  // its sentinel is still delivered
  PeerSendsAndEngineHandles(Frame(0x0202, 0, 1, {'o', 'k'}));
  EXPECT_EQ(Delivered(), (std::vector<Bytes>{poison, {'o', 'k'}}));

  constexpr uint32_t kSent = 1000;
  engine_->SetTickSourceForTest(&FakeTick);
  fakeNow.store(kSent);
  ASSERT_EQ(Send("old"), 11);
  std::atomic<int> throwsLeft{1};
  sink_.SetTimeoutAction([&](const PendingPacket*) {
    if (throwsLeft.fetch_sub(1) > 0) throw std::runtime_error("expiry failed");
  });
  fakeNow.store(kSent + kPendingLifetimeMs);
  ASSERT_TRUE(Eventually([&] { return engine_->PendingCountForTest() == 0; }));
  EXPECT_EQ(sink_.expiries().size(), 2u);  // the sweep that threw, then the one that released it
  sink_.SetTimeoutAction(nullptr);
}

// Ticks until the receive thread has parked and a tick drains the socket.
// The thread parks only after a receive within kClockLapseMs of a tick; on a
// busy machine the last datagram may have been handled later than that, and
// the thread is back in its receive: each tick that takes nothing is followed
// by a filler datagram ('f'), so that a receive comes right after a tick.
bool TickUntilParked(UdpEngine* engine, UdpPeer* peer, uint16_t port) {
  return Eventually([&] {
    if (engine->ReceiveOnClock()) return true;
    peer->SendTo(port, Frame(0x0202, 0, 0, {'f'}));
    return false;
  });
}

// A frame clock takes the socket over from the receive thread: the first tick
// takes nothing and asks the thread to park after its next receive; from then
// on every tick delivers what arrived, on the ticking thread; once the ticks
// stop, the receive thread goes back to the socket by itself.
TEST_F(UdpEngineTest, AFrameClockTakesTheSocketOverAndGivesItBackWhenItStops) {
  const auto deliveryOf = [&](const Bytes& payload) {
    for (const auto& d : sink_.deliveries()) {
      if (d.payload == payload) return d;
    }
    return test::Delivery{};
  };
  const auto delivered = [&](const Bytes& payload) { return !deliveryOf(payload).payload.empty(); };
  EXPECT_FALSE(engine_->ReceiveOnClock());
  ASSERT_TRUE(peer_.SendTo(port_, Frame(0x0202, 0, 0, {'a'})));
  ASSERT_TRUE(Eventually([&] { return delivered({'a'}); }));
  ASSERT_TRUE(TickUntilParked(engine_, &peer_, port_));

  ASSERT_TRUE(peer_.SendTo(port_, Frame(0x0101, 0, 0)));  // an acknowledgement, then a payload
  ASSERT_TRUE(peer_.SendTo(port_, Frame(0x0202, 0, 1, {'b'})));
  ASSERT_TRUE(Eventually([&] {
    engine_->ReceiveOnClock();
    return delivered({'b'});
  }));
  EXPECT_FALSE(deliveryOf({'a'}).onClock);
  EXPECT_NE(deliveryOf({'a'}).thread, std::this_thread::get_id());
  const test::Delivery b = deliveryOf({'b'});
  EXPECT_TRUE(b.onClock);
  EXPECT_EQ(b.thread, std::this_thread::get_id());
  EXPECT_TRUE(b.tailIsZero);
  ASSERT_EQ(sink_.errors().size(), 1u);  // the unknown acknowledgement, applied on the clock
  EXPECT_EQ(sink_.errors()[0].code, kUdpUnknownAck);

  // No more ticks: the receive thread delivers again.
  ASSERT_TRUE(peer_.SendTo(port_, Frame(0x0202, 0, 2, {'c'})));
  ASSERT_TRUE(Eventually([&] { return delivered({'c'}); }));
  EXPECT_FALSE(deliveryOf({'c'}).onClock);
}

// Closing ends a parked receive thread, and waits for a tick that is still
// draining before the socket goes; a tick after that takes nothing.
TEST_F(UdpEngineTest, ClosingWaitsForADrainInProgressAndEndsAParkedReceiveThread) {
  struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> open{false};
  };
  auto gate = std::make_shared<Gate>();
  const Bytes slow = {'s'};
  sink_.SetReceiveAction([gate, slow](const test::Delivery& d) {
    if (d.payload != slow || !d.onClock) return;
    gate->entered.store(true);
    while (!gate->open.load()) std::this_thread::yield();
  });
  EXPECT_FALSE(engine_->ReceiveOnClock());
  ASSERT_TRUE(peer_.SendTo(port_, Frame(0x0202, 0, 0, {'a'})));
  ASSERT_TRUE(Eventually([&] { return !sink_.deliveries().empty(); }));
  ASSERT_TRUE(TickUntilParked(engine_, &peer_, port_));
  ASSERT_TRUE(peer_.SendTo(port_, Frame(0x0202, 0, 1, slow)));
  std::thread ticker([&] {
    while (!gate->entered.load()) engine_->ReceiveOnClock();
  });
  ASSERT_TRUE(Eventually([&] { return gate->entered.load(); }));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    engine_->Close();
    closed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load()) << "closed under a drain";
  gate->open.store(true);
  closer.join();
  ticker.join();
  EXPECT_FALSE(engine_->ReceiveOnClock());
  sink_.SetReceiveAction(nullptr);
}

TEST_F(UdpEngineTest, DestroyReleasesPendingRecordsWithoutTimeout) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Send("pending"), 15);
  DestroyUdpEngine();  // the leak checker tells whether the records were released
  EXPECT_TRUE(sink_.expiries().empty());
  EXPECT_TRUE(sink_.errors().empty());
}

TEST(UdpEngineCreate, OneEnginePerProcessAndFailedOpeningsGiveNull) {
  RecordingSink sink;
  EXPECT_EQ(CreateUdpEngine(40000, nullptr), nullptr);
  EXPECT_EQ(AsTransport(nullptr), nullptr);

  UdpPeer holder;  // takes a port on loopback, so a wildcard bind fails
  ASSERT_TRUE(holder.ok());
  EXPECT_EQ(CreateUdpEngine(holder.port(), &sink), nullptr);

  uint16_t port = 0;
  UdpEngine* engine = test::CreateEngineOnFreePort(&sink, &port);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(CreateUdpEngine(static_cast<uint16_t>(port + 1), &sink), engine);
  DestroyUdpEngine();
  EXPECT_TRUE(test::PortIsFree(port));
  DestroyUdpEngine();  // nothing left to destroy
}

}  // namespace
}  // namespace veq
