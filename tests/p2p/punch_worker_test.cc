// Punch workers on real threads, with short time limits and a recording send
// path; the hole messages that reach the client are handed to the dispatcher
// on the test's thread.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <dirent.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/rendezvous_address.h"
#include "platform/thread.h"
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
constexpr char kWorkerSeed[] = "SEED-AT-START";

// A limit of 2 s lasts between 1 and 2 s; of 1 s, less than 1 s.
PunchSchedule Schedule(int64_t direct, int64_t lan, int64_t fallback) {
  PunchSchedule schedule;
  schedule.directLimitSeconds = direct;
  schedule.lanLimitSeconds = lan;
  schedule.fallbackLimitSeconds = fallback;
  return schedule;
}

size_t CountOf(const std::vector<SentDatagram>& sent, uint32_t type, const char* seed,
               const char* host = kPeer, uint16_t port = kPairedPeerPort) {
  return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [&](const SentDatagram& d) {
    return d.type() == type && d.host == host && d.port == port &&
           (seed == nullptr || d.Text(tags::kHoleSeed) == seed);
  }));
}

class PunchWorkerTest : public ::testing::Test {
 protected:
  void Pair(ManagerHarness& harness, P2PClient* client, uint32_t type,
            const char* candidate = nullptr) {
    P2PMessage message;
    message.SetHeader(kP2PProtocol, type, kP2PVersion);
    message.AddText(tags::kPairPeerAddress, kPeer);
    message.AddText(tags::kPairPeerPort, std::to_string(kPairedPeerPort).c_str());
    message.AddText(tags::kPairPeerSeed, kWorkerSeed);
    message.AddText(tags::kPairInviteeChannelId, client->isInviter() ? "PEER-CH" : client->channelId());
    message.AddText(tags::kPairInviterChannelId, client->isInviter() ? client->channelId() : "PEER-CH");
    if (candidate != nullptr) message.AddText(tags::kPairPeerLocalAddress, candidate);
    harness.Deliver(message, kServer, kRendezvousPort);
  }
  P2PMessage Hole(uint32_t type, const char* seed, const char* channelId) {
    return BuildMessage(type, {{tags::kHoleSeed, seed}, {tags::kHoleChannelId, channelId}});
  }
  bool WaitUntilIdle(P2PClient* client) {
    return test::WaitUntil([client] { return client->runningWorkers() == 0; });
  }

  RecordingEvents events_;
};

TEST_F(PunchWorkerTest, DirectWorkerProbesThenAcknowledgesThenGivesUp) {
  ManagerHarness harness({"10.0.0.2"}, Schedule(2, 1, 1));
  P2PClient* client = harness.NewInviter(&events_);
  Pair(harness, client, PAIR_INVITER);
  ASSERT_TRUE(harness.sender.WaitFor([](const std::vector<SentDatagram>& sent) {
    return CountOf(sent, HOLE_PROBE, kWorkerSeed) > 0;
  }));
  const SentDatagram probe = harness.sender.OfType(HOLE_PROBE).front();
  EXPECT_EQ(probe.Text(tags::kHoleChannelId), "PEER-CH");

  // The peer's probe changes peerSeed; the worker's messages keep the seed it
  // started with.
  harness.Deliver(Hole(HOLE_PROBE, "NEW-SEED", client->channelId()), kPeer, kPairedPeerPort);
  ASSERT_TRUE(harness.sender.WaitFor([](const std::vector<SentDatagram>& sent) {
    return CountOf(sent, HOLE_ACK, kWorkerSeed) > 0;
  }));
  EXPECT_EQ(CountOf(harness.sender.Sent(), HOLE_ACK, "NEW-SEED"),
            static_cast<size_t>(kAnswerBurst));

  ASSERT_TRUE(events_.WaitFor([&] { return events_.connectFailed() == 1; }));
  ASSERT_TRUE(WaitUntilIdle(client));
  // Paced: at most one pass per 10 ms over at most 2 s, not a flood.
  const std::vector<SentDatagram> sent = harness.sender.Sent();
  const size_t workerSends =
      CountOf(sent, HOLE_PROBE, kWorkerSeed) + CountOf(sent, HOLE_ACK, kWorkerSeed);
  EXPECT_LE(workerSends, 2000u / 10u + 2u);
  EXPECT_EQ(events_.connected(), 0);
  client->Release();
}

TEST_F(PunchWorkerTest, ProbesTowardsASilentPeerAreSpacedOut) {
  PunchSchedule schedule = Schedule(2, 1, 1);
  schedule.passIntervalMs = 10;
  schedule.longestPassIntervalMs = 80;
  ManagerHarness harness({"10.0.0.2"}, schedule);
  P2PClient* client = harness.NewInviter(&events_);
  harness.sender.Clear();
  Pair(harness, client, PAIR_INVITER);
  ASSERT_TRUE(events_.WaitFor([&] { return events_.connectFailed() == 1; }));
  ASSERT_TRUE(WaitUntilIdle(client));

  const std::vector<SentDatagram> probes = harness.sender.OfType(HOLE_PROBE);
  ASSERT_GE(probes.size(), 2u);
  EXPECT_EQ(CountOf(probes, HOLE_PROBE, kWorkerSeed), probes.size());
  // Waits of 10, 20, 40, then 80 ms, never shorter (the worker counts whole
  // milliseconds); over at most 2 s that is at most 2000 / 80 + 4 passes.
  long wait = 10;
  for (size_t i = 1; i < probes.size(); ++i) {
    SCOPED_TRACE(i);
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(probes[i].at - probes[i - 1].at);
    EXPECT_GE(gap.count(), wait - 2);
    wait = std::min(wait * 2, 80L);
  }
  EXPECT_LE(probes.size(), 2000u / 80u + 4u + 1u);
  client->Release();
}

TEST_F(PunchWorkerTest, AcknowledgementEndsTheWorker) {
  ManagerHarness harness({"10.0.0.2"}, Schedule(12, 18, 15));
  P2PClient* client = harness.NewInvitee(&events_, "5", kWorkerSeed, "PEER-CH");
  Pair(harness, client, PAIR_INVITEE);
  ASSERT_TRUE(harness.sender.WaitFor([](const std::vector<SentDatagram>& sent) {
    return CountOf(sent, HOLE_PROBE, kWorkerSeed) > 0;
  }));
  harness.Deliver(Hole(HOLE_ACK, "S", client->channelId()), kPeer, kPairedPeerPort);
  EXPECT_EQ(events_.connected(), 1);
  ASSERT_TRUE(WaitUntilIdle(client));  // long before its 12 s
  EXPECT_EQ(events_.connectFailed(), 0);
  client->Release();
}

// The first confirmations go out at once; the repeats follow on the passes'
// spacing, to the peer's endpoint, and then end without another event.
TEST_F(PunchWorkerTest, ConfirmationsAreRepeatedSpacedOutAfterTheFirstBurst) {
  PunchSchedule schedule = Schedule(12, 18, 15);
  schedule.longestPassIntervalMs = 40;
  schedule.confirmationRepeats = 5;
  ManagerHarness harness({"10.0.0.2"}, schedule);
  P2PClient* client = harness.NewInvitee(&events_, "5", kWorkerSeed, "PEER-CH");
  Pair(harness, client, PAIR_INVITEE);
  harness.Deliver(Hole(HOLE_ACK, "S", client->channelId()), kPeer, kPairedPeerPort);
  EXPECT_EQ(events_.connected(), 1);
  ASSERT_TRUE(WaitUntilIdle(client));

  const std::vector<SentDatagram> acks = harness.sender.OfType(HOLE_ACK);
  ASSERT_EQ(acks.size(), static_cast<size_t>(kAnswerBurst + 5));
  EXPECT_EQ(CountOf(acks, HOLE_ACK, kWorkerSeed), acks.size());
  long wait = 10;
  for (size_t i = kAnswerBurst; i < acks.size(); ++i) {
    SCOPED_TRACE(i);
    const auto gap =
        std::chrono::duration_cast<std::chrono::milliseconds>(acks[i].at - acks[i - 1].at);
    EXPECT_GE(gap.count(), wait - 2);
    wait = std::min(wait * 2, 40L);
  }
  EXPECT_EQ(events_.connected(), 1);
  EXPECT_EQ(events_.connectFailed(), 0);
  client->Release();
}

// Call data from the peer shows that it is connected: no repeats follow.
TEST_F(PunchWorkerTest, PeerDataEndsTheConfirmationRepeats) {
  PunchSchedule schedule = Schedule(12, 18, 15);
  schedule.passIntervalMs = schedule.longestPassIntervalMs = 1500;
  ManagerHarness harness({"10.0.0.2"}, schedule);
  P2PClient* client = harness.NewInvitee(&events_, "5", kWorkerSeed, "PEER-CH");
  harness.Deliver(Hole(HOLE_ACK, "S", client->channelId()), kPeer, kPairedPeerPort);
  harness.Deliver(BuildMessage(DATA, {{tags::kDataChannelId, client->channelId()},
                                      {tags::kDataSeed, "S"},
                                      {tags::kDataPayload, "audio"}}),
                  kPeer, kPairedPeerPort);
  ASSERT_EQ(events_.data().size(), 1u);
  ASSERT_TRUE(WaitUntilIdle(client));
  EXPECT_EQ(harness.sender.OfType(HOLE_ACK).size(), static_cast<size_t>(kAnswerBurst));
  client->Release();
}

// A answered B's probe; B connects on A's acknowledgement, and every
// confirmation of B's first burst is lost on the way back. A still connects,
// on a repeat.
constexpr char kAddressA[] = "198.51.100.30";
constexpr uint16_t kPortA = 46000;

TEST_F(PunchWorkerTest, LostConfirmationBurstIsMadeUpByARepeat) {
  ManagerHarness sideA({"10.0.0.2"}, Schedule(12, 18, 15));
  ManagerHarness sideB({"10.0.0.3"}, Schedule(12, 18, 15));
  RecordingEvents eventsB;
  P2PClient* a = sideA.NewInviter(&events_);
  P2PClient* b = sideB.NewInvitee(&eventsB, "5", "SEED-A", a->channelId());
  a->SetPeerChannelId(b->channelId());
  sideA.sender.Clear();
  sideB.sender.Clear();

  sideA.Deliver(Hole(HOLE_PROBE, "SEED-B", a->channelId()), kPeer, kPairedPeerPort);
  const std::vector<SentDatagram> answers = sideA.sender.OfType(HOLE_ACK);
  ASSERT_EQ(answers.size(), static_cast<size_t>(kAnswerBurst));
  sideB.Deliver(*answers.front().Parsed(), kAddressA, kPortA);
  EXPECT_EQ(eventsB.connected(), 1);

  ASSERT_TRUE(sideB.sender.WaitFor([](const std::vector<SentDatagram>& sent) {
    return CountOf(sent, HOLE_ACK, "SEED-A", kAddressA, kPortA) > kAnswerBurst;
  }));
  EXPECT_EQ(events_.connected(), 0);
  const SentDatagram repeat = sideB.sender.OfType(HOLE_ACK)[kAnswerBurst];
  EXPECT_EQ(repeat.Text(tags::kHoleChannelId), a->channelId());
  sideA.Deliver(*repeat.Parsed(), kPeer, kPairedPeerPort);
  EXPECT_EQ(events_.connected(), 1);
  a->Release();
  b->Release();
}

TEST_F(PunchWorkerTest, LanWorkerWithoutCandidatesHandsOverToTheFallback) {
  ManagerHarness harness({"10.0.0.2"}, Schedule(1, 1, 2));
  P2PClient* client = harness.NewInvitee(&events_, "5", kWorkerSeed, "PEER-CH");
  harness.sender.Clear();
  Pair(harness, client, PAIR_LAN);
  ASSERT_TRUE(harness.sender.WaitFor([](const std::vector<SentDatagram>& sent) {
    return CountOf(sent, HOLE_PROBE_2, kWorkerSeed) > 0;
  }));
  EXPECT_EQ(harness.sender.OfType(HOLE_PROBE).size(), 0u);  // the LAN worker sent nothing

  harness.Deliver(Hole(HOLE_PROBE_2, "PEER-SEED", client->channelId()), kPeer, kPairedPeerPort);
  EXPECT_EQ(CountOf(harness.sender.Sent(), HOLE_ACK, "PEER-SEED"),
            static_cast<size_t>(kAnswerBurst));
  // The fallback worker acknowledges with HOLE_ACK_2.
  ASSERT_TRUE(events_.WaitFor([&] { return events_.connectFailed() == 1; }));
  ASSERT_TRUE(WaitUntilIdle(client));
  EXPECT_GT(CountOf(harness.sender.Sent(), HOLE_ACK_2, kWorkerSeed), 0u);

  EXPECT_FALSE(std::filesystem::exists(harness.logDirectory + "/log1.txt"));  // no candidate probed
  client->Release();
}

TEST_F(PunchWorkerTest, LanWorkerProbesCandidatesAtTheLocalPort) {
  ManagerHarness harness({"10.0.0.2"}, Schedule(1, 2, 2));
  P2PClient* client = harness.NewInviter(&events_);
  Pair(harness, client, PAIR_LAN, "192.168.7.1");
  ASSERT_TRUE(harness.sender.WaitFor([](const std::vector<SentDatagram>& sent) {
    return CountOf(sent, HOLE_PROBE, kWorkerSeed, "192.168.7.1", kP2PLocalPort) >= 2;
  }));
  EXPECT_EQ(CountOf(harness.sender.Sent(), HOLE_PROBE, nullptr), 0u);  // none to the peer port

  harness.Deliver(Hole(HOLE_PROBE, "PEER-SEED", client->channelId()), kPeer, kPairedPeerPort);
  ASSERT_TRUE(events_.WaitFor([&] { return events_.connectFailed() == 1; }));
  ASSERT_TRUE(WaitUntilIdle(client));

  const std::vector<SentDatagram> sent = harness.sender.Sent();
  const size_t probes = CountOf(sent, HOLE_PROBE, kWorkerSeed, "192.168.7.1", kP2PLocalPort);
  EXPECT_GT(CountOf(sent, HOLE_ACK, kWorkerSeed), 0u);
  // The fallback started after the probe was answered: HOLE_ACK_2 only, with
  // the peer seed the probe brought.
  EXPECT_GT(CountOf(sent, HOLE_ACK_2, "PEER-SEED"), 0u);
  EXPECT_EQ(CountOf(sent, HOLE_PROBE_2, nullptr), 0u);

  std::string expectedLog;
  for (size_t i = 0; i < probes; ++i) expectedLog += "192.168.7.1";
  EXPECT_EQ(test::ReadFile(harness.logDirectory + "/log1.txt"), expectedLog);
  client->Release();
}

TEST_F(PunchWorkerTest, PairingFloodPunchesOnlyTowardsTheFirstPairing) {
  ManagerHarness harness({"10.0.0.2"}, Schedule(1, 1, 1));
  P2PClient* client = harness.NewInviter(&events_);
  harness.sender.Clear();
  Pair(harness, client, PAIR_INVITER);
  // Spoofed with the server's address as the source, naming a victim.
  constexpr char kVictim[] = "203.0.113.77";
  for (int i = 0; i < 100; ++i) {
    for (uint32_t type : {PAIR_INVITER, PAIR_LAN, PAIR_INVITEE}) {
      harness.Deliver(BuildMessage(type, {{tags::kPairPeerAddress, kVictim},
                                          {tags::kPairPeerPort, "7777"},
                                          {tags::kPairInviteeChannelId, "X"},
                                          {tags::kPairInviterChannelId, client->channelId()},
                                          {tags::kPairPeerLocalAddress, kVictim}}),
                      kServer, kRendezvousPort);
    }
  }
  EXPECT_EQ(client->workerCount(), 1u);
  EXPECT_LE(client->runningWorkers(), 1);
  ASSERT_TRUE(events_.WaitFor([&] { return events_.connectFailed() == 1; }));
  ASSERT_TRUE(WaitUntilIdle(client));
  EXPECT_EQ(events_.connectFailed(), 1);
  const std::vector<SentDatagram> sent = harness.sender.Sent();
  EXPECT_EQ(CountOf(sent, HOLE_PROBE, kWorkerSeed), sent.size());  // all to the first peer
  EXPECT_LE(sent.size(), 1000u / 10u + 2u);                          // one worker's pace

  // A failed client can still connect when the peer's acknowledgement comes.
  harness.Deliver(Hole(HOLE_ACK, "S", client->channelId()), kPeer, kPairedPeerPort);
  EXPECT_EQ(events_.connected(), 1);
  client->Release();
}

#if !defined(_WIN32)
// Threads of this process that have not ended (from /proc).
size_t LiveThreads() {
  size_t count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// The process's mapped address space (VmSize), in bytes.
size_t MappedBytes() {
  const std::string status = test::ReadFile("/proc/self/status");
  const size_t at = status.find("VmSize:");
  return at == std::string::npos ? 0 : std::stoul(status.substr(at + 7)) * 1024;
}

TEST_F(PunchWorkerTest, WorkerThatEndsIsReapedWhileItsClientLives) {
  // A limit of 0 ends each worker at once. Each client stays alive: a worker
  // kept until its client's end would keep its thread's stack mapped.
  ManagerHarness harness({"10.0.0.2"}, Schedule(0, 0, 0));
  // A sanitizer may start a helper thread with the process's second thread.
  std::thread([] {}).join();
  const size_t threadsBefore = LiveThreads();
  std::vector<P2PClient*> clients;
  std::vector<std::unique_ptr<RecordingEvents>> events;
  size_t mappedAfterFirst = 0;
  constexpr int kClients = 8;
  for (int i = 0; i < kClients; ++i) {
    events.push_back(std::make_unique<RecordingEvents>());
    clients.push_back(harness.NewInviter(events.back().get()));
    Pair(harness, clients.back(), PAIR_INVITER);
    ASSERT_TRUE(events.back()->WaitFor([&] { return events.back()->connectFailed() == 1; }));
    ASSERT_TRUE(WaitUntilIdle(clients.back()));
    ASSERT_TRUE(test::WaitUntil([&] { return LiveThreads() == threadsBefore; }));
    if (i == 0) mappedAfterFirst = MappedBytes();
  }
  // An ended thread's stack is used again by the next; kept ones would add
  // one stack per client.
  EXPECT_LT(MappedBytes(), mappedAfterFirst + (kClients / 2) * platform::kMinimumThreadStack);
  for (P2PClient* client : clients) client->Release();
}
#endif

}  // namespace
}  // namespace veq
