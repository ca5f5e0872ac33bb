// The receive queue between the engine's receive thread and the dispatcher:
// one first-in first-out queue with a bound, also while the taker holds a
// batch that it has moved out of the receiving end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "p2p/p2p_logs.h"
#include "p2p/p2p_manager.h"
#include "p2p/p2p_transport.h"
#include "platform/socket.h"
#include "tests/p2p/p2p_test_support.h"

namespace veq {
namespace {

using test::kPeer;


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

// The payloads of one receive from the engine, from kPeer at `ports`.
int32_t ArriveTogether(P2PTransport& transport, const std::vector<uint16_t>& ports) {
  const std::vector<uint8_t> bytes = test::Serialized(test::BuildMessage(DATA, {{1, "x"}}));
  std::vector<UdpPayload> payloads;
  for (const uint16_t port : ports) {
    payloads.push_back({bytes.data(), static_cast<int32_t>(bytes.size()), kPeer, port});
  }
  return transport.OnReceiveBatch(payloads.data(), static_cast<int32_t>(payloads.size()));
}

TEST(ReceiveQueueTest, ABatchIsQueuedInOrderAndCutAtTheBound) {
  P2PTransport transport(nullptr);
  EXPECT_EQ(ArriveTogether(transport, {1, 2, 3}), 3);
  EXPECT_EQ(TakeAll(transport), (std::vector<std::string>{"9@1", "9@2", "9@3"}));

  for (int32_t i = 0; i < kReceiveQueueLimit - 2; ++i) ASSERT_EQ(Arrive(transport, DATA, 1), 1);
  EXPECT_EQ(ArriveTogether(transport, {4, 5, 6, 7}), 2);
  EXPECT_EQ(transport.QueuedCount(), kReceiveQueueLimit);
  const std::vector<std::string> left = TakeAll(transport);
  ASSERT_EQ(left.size(), static_cast<size_t>(kReceiveQueueLimit));
  EXPECT_EQ(std::vector<std::string>(left.end() - 3, left.end()),
            (std::vector<std::string>{"9@1", "9@4", "9@5"}));
}

TEST(ReceiveQueueTest, LargeDatagramsAreCopiedWholeWithAZeroAfterThem) {
  // A datagram used again (as the pool does) holds the latest copy only.
  ReceivedDatagram reused;
  for (const size_t size : {size_t{16}, kInlineDatagramBytes, kInlineDatagramBytes + 1,
                            size_t{9000}, size_t{3}}) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    const std::unique_ptr<ReceivedDatagram> copy =
        CopyDatagram(bytes.data(), static_cast<int32_t>(size), kPeer, 5);
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(FillDatagram(reused, bytes.data(), static_cast<int32_t>(size), kPeer, 5));
    for (const ReceivedDatagram* datagram : {copy.get(), &reused}) {
      EXPECT_EQ(datagram->length, static_cast<int32_t>(size));
      EXPECT_EQ(datagram->address, kPeer);
      EXPECT_EQ(std::vector<uint8_t>(datagram->bytes(), datagram->bytes() + size), bytes) << size;
      EXPECT_EQ(datagram->bytes()[size], 0) << size;
    }
  }
}

// Records the ports of the datagrams it handles, in order, and whether two
// handlings ever overlapped.
class RecordingHandler final : public IDatagramHandler {
 public:
  void Handle(const ReceivedDatagram& datagram) override {
    if (inside_.exchange(true)) overlapped_ = true;
    std::this_thread::sleep_for(std::chrono::microseconds(20));  // room for an overlap
    {
      std::lock_guard<std::mutex> guard(mutex_);
      ports_.push_back(datagram.port);
      threads_.push_back(std::this_thread::get_id());
    }
    inside_.store(false);
  }
  std::vector<uint16_t> ports() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ports_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> guard(mutex_);
    return threads_;
  }
  bool overlapped() const { return overlapped_.load(); }

 private:
  std::atomic<bool> inside_{false};
  std::atomic<bool> overlapped_{false};
  std::mutex mutex_;
  std::vector<uint16_t> ports_;
  std::vector<std::thread::id> threads_;
};

// A dispatcher thread as the manager runs it.
class DispatcherThread {
 public:
  DispatcherThread(P2PTransport& transport, IDatagramHandler& handler)
      : transport_(transport), thread_([this, &handler] {
          while (running_.load()) {
            if (!transport_.HandleNext(handler)) transport_.WaitForArrival(10);
          }
        }) {}
  ~DispatcherThread() {
    running_.store(false);
    transport_.Wake();
    thread_.join();
  }

 private:
  P2PTransport& transport_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

TEST(ReceiveQueueTest, AfterAPauseTheReceivingThreadHandlesTheDatagramItself) {
  P2PTransport transport(nullptr);
  RecordingHandler handler;
  transport.SetDirectHandler(&handler);
  std::this_thread::sleep_for(2 * kBackToBackGap);
  ASSERT_EQ(Arrive(transport, DATA, 7), 1);
  // Handled before OnReceive returned, on this thread; nothing was queued.
  EXPECT_EQ(handler.ports(), std::vector<uint16_t>{7});
  EXPECT_EQ(handler.threads(), std::vector<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(transport.QueuedCount(), 0);

  transport.SetDirectHandler(nullptr);
  std::this_thread::sleep_for(2 * kBackToBackGap);
  ASSERT_EQ(Arrive(transport, DATA, 8), 1);
  EXPECT_EQ(transport.QueuedCount(), 1);
}

TEST(ReceiveQueueTest, AfterAPauseOnlyTheFirstOfABatchIsHandledDirectly) {
  P2PTransport transport(nullptr);
  RecordingHandler handler;
  transport.SetDirectHandler(&handler);
  std::this_thread::sleep_for(2 * kBackToBackGap);
  EXPECT_EQ(ArriveTogether(transport, {1, 2, 3}), 3);
  // The others were already waiting behind it: queued, in order.
  EXPECT_EQ(handler.ports(), std::vector<uint16_t>{1});
  EXPECT_EQ(TakeAll(transport), (std::vector<std::string>{"9@2", "9@3"}));
  transport.SetDirectHandler(nullptr);
}

TEST(ReceiveQueueTest, HandlingStaysOneAtATimeInArrivalOrderAcrossBothThreads) {
  P2PTransport transport(nullptr);
  RecordingHandler handler;
  DispatcherThread dispatcher(transport, handler);
  transport.SetDirectHandler(&handler);
  // Bursts with pauses between them: the first of each burst may be handled
  // here, the rest by the dispatcher thread.
  constexpr uint16_t kBursts = 20;
  constexpr uint16_t kPerBurst = 10;
  std::vector<uint16_t> sent;
  for (uint16_t burst = 0; burst < kBursts; ++burst) {
    // Odd bursts come as one receive of the engine, even ones one by one.
    std::vector<uint16_t> ports;
    for (uint16_t i = 0; i < kPerBurst; ++i) {
      ports.push_back(static_cast<uint16_t>(burst * kPerBurst + i + 1));
    }
    if (burst % 2 == 1) {
      ASSERT_EQ(ArriveTogether(transport, ports), kPerBurst);
    } else {
      for (const uint16_t port : ports) ASSERT_EQ(Arrive(transport, DATA, port), 1);
    }
    sent.insert(sent.end(), ports.begin(), ports.end());
    std::this_thread::sleep_for(2 * kBackToBackGap);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return handler.ports().size() == sent.size(); }));
  EXPECT_EQ(handler.ports(), sent);
  EXPECT_FALSE(handler.overlapped());
  transport.SetDirectHandler(nullptr);
}

// A frame clock's tick: the payloads of one drain of the socket, from kPeer,
// each a message of its type at its port.
int32_t ArriveOnClock(P2PTransport& transport,
                      const std::vector<std::pair<uint32_t, uint16_t>>& messages) {
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<UdpPayload> payloads;
  for (const auto& [type, port] : messages) {
    bytes.push_back(test::Serialized(test::BuildMessage(type, {{1, "x"}})));
  }
  for (size_t i = 0; i < messages.size(); ++i) {
    payloads.push_back({bytes[i].data(), static_cast<int32_t>(bytes[i].size()), kPeer,
                        messages[i].second});
  }
  return transport.OnClockBatch(payloads.data(), static_cast<int32_t>(payloads.size()));
}

// On a clock tick the call data is handled on the ticking thread at once,
// also where it came behind other messages that wait for the dispatcher,
// which keep their order. The drained datagrams are queued before any is
// handled, so a handler's purge reaches the rest of the same drain.
TEST(ReceiveQueueTest, OnAClockTickTheCallDataIsHandledHereAndTheRestLeftQueued) {
  P2PTransport transport(nullptr);
  ASSERT_EQ(Arrive(transport, HOLE_PROBE, 1), 1);  // waiting for the dispatcher
  class PurgingHandler final : public IDatagramHandler {
   public:
    explicit PurgingHandler(P2PTransport& transport) : transport_(transport) {}
    void Handle(const ReceivedDatagram& datagram) override {
      ports.push_back(datagram.port);
      threads.push_back(std::this_thread::get_id());
      if (datagram.port == 2) transport_.PurgeQueue(kPeer, 4, -1);
    }
    std::vector<uint16_t> ports;
    std::vector<std::thread::id> threads;

   private:
    P2PTransport& transport_;
  } handler(transport);
  transport.SetDirectHandler(&handler);
  EXPECT_EQ(ArriveOnClock(transport, {{DATA, 2}, {HOLE_PROBE, 3}, {DATA, 4}, {DATA, 5}}), 4);
  EXPECT_EQ(handler.ports, (std::vector<uint16_t>{2, 5}));
  EXPECT_EQ(handler.threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));
  transport.SetDirectHandler(nullptr);
  EXPECT_EQ(TakeAll(transport), (std::vector<std::string>{"10@1", "10@3"}));

  // Without a direct handler everything waits for the dispatcher, in order.
  EXPECT_EQ(ArriveOnClock(transport, {{DATA, 6}, {HOLE_PROBE, 7}}), 2);
  EXPECT_EQ(TakeAll(transport), (std::vector<std::string>{"9@6", "10@7"}));
}

}  // namespace
// The dispatcher thread sleeps with no time-out while nothing is queued and
// nothing is left unflushed; a message that the receiving thread handles
// itself is logged there and must still reach the file (the first line left
// unflushed wakes the dispatcher, which flushes it within kTypeLogFlushMs).
TEST(ReceiveQueueTest, ALineLoggedByTheReceivingThreadIsFlushedByASleepingDispatcher) {
  P2PTransport transport(nullptr);
  const uint32_t local = platform::ParseDottedAddress("10.0.0.2");
  LocalAddressList addresses(&local, 1);
  const std::string folder = test::MakeTempDirectory();
  LogFile typeLog(folder + "/xxx.log", LogFile::Batched{kTypeLogLimit});
  LogFile candidateLog(folder + "/log1.txt");
  P2PManagerConfig config;
  config.transport = &transport;
  config.addresses = &addresses;
  config.typeLog = &typeLog;
  config.candidateLog = &candidateLog;
  config.directHandling = true;
  {
    P2PManager manager(config);
    // Let the dispatcher find nothing to do and go to sleep.
    ASSERT_TRUE(test::WaitUntil([&] { return transport.QueuedCount() == 0; }));
    std::this_thread::sleep_for(2 * kBackToBackGap);
    ASSERT_EQ(Arrive(transport, DATA, 7), 1);  // handled here, on this thread
    EXPECT_EQ(transport.QueuedCount(), 0);
    EXPECT_TRUE(test::WaitUntil([&] { return test::ReadFile(folder + "/xxx.log") == "9\n"; }));
    manager.Stop(nullptr);
  }
  std::error_code error;
  std::filesystem::remove_all(folder, error);
}

}  // namespace veq
