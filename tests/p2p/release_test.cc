// Releasing a client while its workers and the dispatcher still use it. The
// events receiver is destroyed right after Release returns, so a late event
// shows up as a use after free under AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "p2p/rendezvous_address.h"
#include "tests/p2p/p2p_test_support.h"

namespace veq {
namespace {

using test::BuildMessage;
using test::ManagerHarness;
using test::RecordingEvents;
using test::SentDatagram;
using test::kServer;
using test::kPeer;

constexpr uint16_t kPairedPeerPort = 45000;

// Release must come back long before any worker's time limit.
constexpr auto kPromptRelease = std::chrono::seconds(3);

P2PMessage Pairing(uint32_t type, const P2PClient& client, const char* candidate = nullptr) {
  P2PMessage message = BuildMessage(type, {{tags::kPairPeerAddress, kPeer},
                                           {tags::kPairPeerPort, "45000"},
                                           {tags::kPairPeerSeed, "SEED"},
                                           {tags::kPairInviteeChannelId, "PEER-CH"},
                                           {tags::kPairInviterChannelId, client.channelId()}});
  if (candidate != nullptr) message.AddText(tags::kPairPeerLocalAddress, candidate);
  return message;
}

P2PMessage Data(const P2PClient& client) {
  return BuildMessage(DATA, {{tags::kDataChannelId, client.channelId()},
                             {tags::kDataSeed, "S"},
                             {tags::kDataPayload, "audio"}});
}

bool SentAny(test::RecordingSender& sender, uint32_t type) {
  return sender.WaitFor([type](const std::vector<SentDatagram>& sent) {
    for (const SentDatagram& datagram : sent) {
      if (datagram.type() == type) return true;
    }
    return false;
  });
}

// Releases and returns how long Release took.
std::chrono::steady_clock::duration TimedRelease(P2PClient* client) {
  const auto start = std::chrono::steady_clock::now();
  client->Release();
  return std::chrono::steady_clock::now() - start;
}

TEST(ReleaseTest, ReleaseDuringPunchingDoesNotWaitForTheWorkers) {
  // Full-length limits: direct 12 s, LAN 18 s.
  ManagerHarness harness({"10.0.0.2"}, PunchSchedule());
  auto events = std::make_unique<RecordingEvents>();
  P2PClient* client = harness.NewInviter(events.get());
  harness.Deliver(Pairing(PAIR_INVITER, *client), kServer, kRendezvousPort);
  harness.Deliver(Pairing(PAIR_LAN, *client, "192.168.7.1"), kServer, kRendezvousPort);
  ASSERT_TRUE(SentAny(harness.sender, HOLE_PROBE));

  EXPECT_LT(TimedRelease(client), kPromptRelease);
  events.reset();
  // The workers end at their next check and the last one destroys the client.
  EXPECT_TRUE(harness.WaitForNoClients());
}

TEST(ReleaseTest, ReleaseDuringTheFallbackWorker) {
  PunchSchedule schedule;
  schedule.lanLimitSeconds = 1;  // the fallback (15 s) follows at once
  ManagerHarness harness({"10.0.0.2"}, schedule);
  auto events = std::make_unique<RecordingEvents>();
  P2PClient* client = harness.NewInviter(events.get());
  harness.Deliver(Pairing(PAIR_LAN, *client), kServer, kRendezvousPort);
  ASSERT_TRUE(SentAny(harness.sender, HOLE_PROBE_2));

  EXPECT_LT(TimedRelease(client), kPromptRelease);
  events.reset();
  EXPECT_TRUE(harness.WaitForNoClients());
}

TEST(ReleaseTest, ReleaseFromInsideOnConnectFailedOnTheWorkerThread) {
  PunchSchedule schedule;
  schedule.directLimitSeconds = 1;
  ManagerHarness harness({"10.0.0.2"}, schedule);
  RecordingEvents events;
  P2PClient* client = harness.NewInviter(&events);
  std::atomic<bool> released{false};
  events.onConnectFailed = [&] {
    client->Release();
    released = true;
  };
  harness.Deliver(Pairing(PAIR_INVITER, *client), kServer, kRendezvousPort);
  EXPECT_TRUE(test::WaitUntil([&] { return released.load(); }));
  EXPECT_TRUE(harness.WaitForNoClients());
  EXPECT_EQ(events.connectFailed(), 1);
}

TEST(ReleaseTest, ReleaseFromInsideOnDataOnTheDispatcherThread) {
  ManagerHarness harness({"10.0.0.2"}, PunchSchedule(), /*startDispatcher=*/true);
  RecordingEvents events;
  P2PClient* client = harness.NewInviter(&events);
  events.onData = [&] { client->Release(); };
  // Built before the first is queued: the client may be gone at any moment after.
  const P2PMessage pairing = Pairing(PAIR_INVITEE, *client);  // starts no worker
  const P2PMessage data = Data(*client);
  harness.Enqueue(pairing, kServer, kRendezvousPort);
  harness.Enqueue(data, kPeer, kPairedPeerPort);
  harness.Enqueue(data, kPeer, kPairedPeerPort);  // for a client that is gone
  EXPECT_TRUE(harness.WaitForNoClients());
  EXPECT_EQ(events.data().size(), 1u);

  // The dispatcher goes on with other clients.
  RecordingEvents otherEvents;
  P2PClient* other = harness.NewInviter(&otherEvents);
  harness.Enqueue(BuildMessage(REGISTER_REPLY, {{1, "3"}, {3, "1.2.3.4"}, {4, ""},
                                                {5, other->channelId()}}),
                  kServer, kRendezvousPort);
  EXPECT_TRUE(otherEvents.WaitFor([&] { return !otherEvents.registered().empty(); }));
  other->Release();
}

TEST(ReleaseTest, ReleaseWaitsForAnEventInProgressOnAnotherThread) {
  ManagerHarness harness({"10.0.0.2"}, PunchSchedule(), /*startDispatcher=*/true);
  auto events = std::make_unique<RecordingEvents>();
  P2PClient* client = harness.NewInviter(events.get());
  std::promise<void> entered;
  std::promise<void> proceed;
  std::shared_future<void> proceedSignal = proceed.get_future().share();
  std::atomic<bool> eventDone{false};
  events->onData = [&] {
    entered.set_value();
    proceedSignal.wait();
    eventDone = true;
  };
  harness.Enqueue(Pairing(PAIR_INVITEE, *client), kServer, kRendezvousPort);
  harness.Enqueue(Data(*client), kPeer, kPairedPeerPort);
  entered.get_future().wait();

  std::atomic<bool> releaseDone{false};
  std::thread releaser([&] {
    client->Release();
    // The event had finished before Release came back.
    EXPECT_TRUE(eventDone.load());
    releaseDone = true;
  });
  // While the event is held up, Release does not return.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(releaseDone.load());
  proceed.set_value();
  releaser.join();
  events.reset();
  EXPECT_TRUE(harness.WaitForNoClients());
}

// Many rounds of a client under traffic from the dispatcher and its workers,
// released from the test's thread at an arbitrary moment.
TEST(ReleaseTest, ReleaseUnderTrafficLeavesNothingBehind) {
  PunchSchedule schedule;
  schedule.passIntervalMs = 1;
  ManagerHarness harness({"10.0.0.2"}, schedule, /*startDispatcher=*/true);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto events = std::make_unique<RecordingEvents>();
    P2PClient* client = harness.NewInviter(events.get());
    harness.Enqueue(Pairing(PAIR_INVITER, *client), kServer, kRendezvousPort);
    harness.Enqueue(Pairing(PAIR_LAN, *client, "192.168.7.1"), kServer, kRendezvousPort);
    const P2PMessage probe = BuildMessage(HOLE_PROBE, {{1, "S"}, {2, client->channelId()}});
    const P2PMessage ack = BuildMessage(HOLE_ACK, {{1, "S"}, {2, client->channelId()}});
    const P2PMessage data = Data(*client);
    for (int i = 0; i < 10 + round; ++i) {
      harness.Enqueue(i % 3 == 0 ? probe : (i % 3 == 1 ? ack : data), kPeer, kPairedPeerPort);
    }
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(round));
    EXPECT_LT(TimedRelease(client), kPromptRelease);
    events.reset();
  }
  EXPECT_TRUE(harness.WaitForNoClients());
}

}  // namespace
}  // namespace veq
