// The inviter's allocator against the test TURN server on 127.0.0.1, with a
// peer socket beside it: the relayed path opens on the peer's probe through
// the allocation, and when the server dies under a relayed call the path is
// dropped, carries nothing more either way and costs the server no stream of
// requests.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "p2p/relay_worker.h"
#include "p2p/turn_allocation.h"
#include "tests/p2p/p2p_test_support.h"
#include "tests/p2p/turn_test_server.h"
#include "transport/frame_header.h"

namespace veq::test {
namespace {

constexpr char kLoopback[] = "127.0.0.1";

// Waits up to five seconds for `done`, checking every 10 ms.
bool Eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A P2P message as the peer's UDP engine sends it: the frame header first.
std::vector<uint8_t> Framed(const P2PMessage& message) {
  const std::vector<uint8_t> payload = Serialized(message);
  std::vector<uint8_t> frame(kFrameHeaderSize + payload.size());
  FrameHeader header;
  header.length = static_cast<uint16_t>(payload.size());
  EncodeFrameHeader(header, frame.data());
  std::memcpy(frame.data() + kFrameHeaderSize, payload.data(), payload.size());
  return frame;
}

TEST(RelayWorker, DropsTheRelayedPathWhenTheServerStopsAnswering) {
  TurnTestServer::Options options;
  options.maxLifetimeS = 2;  // granted 2 s: the first refresh is due after 1 s
  TurnTestServer server(options);
  ASSERT_TRUE(server.Start());
  RelaySchedule relay;
  relay.turn.firstRetransmitMs = 20;
  PunchSchedule punch;
  punch.directLimitSeconds = punch.lanLimitSeconds = punch.fallbackLimitSeconds = 1;
  ManagerHarness harness({"10.0.0.2"}, punch, false, NoRepeats(), relay);
  harness.manager->SetExtensionHandler(&TheRelayExtensionHandler());

  RecordingEvents events;
  P2PClient* client = harness.NewInviter(&events);
  client->ApplyPeerFeatures(kFeatureRelay);
  ExtensionGrant grant;
  grant.hasTurn = true;
  grant.turnAddress = kLoopback;
  grant.turnPort = server.port();
  std::tie(grant.username, grant.password) = server.Credential("alice", 3600);
  grant.lifetimeSeconds = 3600;
  ASSERT_TRUE(client->ApplyGrant(grant));
  // The pairing names the peer's public address (here 127.0.0.1) and starts
  // the allocator.
  harness.Deliver(BuildMessage(PAIR_INVITER, {{1, kLoopback}, {2, "40000"}, {3, "SEED"},
                                              {4, "INVITEE-CH"}, {5, client->channelId()}}),
                  kLoopback, kServerPort);
  ASSERT_TRUE(Eventually([&] { return client->relay().role() == RelayLink::Role::kAllocating; }));
  const uint32_t relayId = client->relay().id();
  const uint16_t relayedPort = PortOf(client->relay().allocation()->relayedEndpoint());

  // The peer probes the relayed address; the allocation hands the probe on,
  // the dispatcher opens the relayed path and acknowledges through it.
  LoopbackPeer peer;
  const P2PMessage probe =
      BuildMessage(HOLE_PROBE, {{tags::kHoleSeed, "SEED"}, {tags::kHoleChannelId, client->channelId()}});
  peer.SendTo(Framed(probe), relayedPort);
  std::unique_ptr<ReceivedDatagram> relayed = harness.transport.WaitAndTake(2000);
  ASSERT_NE(relayed, nullptr);
  EXPECT_EQ(relayed->relay, relayId);
  harness.manager->dispatcher().Dispatch(*relayed);
  EXPECT_TRUE(client->relay().connected());
  EXPECT_EQ(events.connected(), 1);
  std::vector<uint8_t> got;
  uint16_t from = 0;
  ASSERT_TRUE(peer.Receive(&got, &from));
  EXPECT_EQ(from, relayedPort);
  const uint8_t frame[] = {1, 2, 3};
  EXPECT_GT(client->SendData(frame, sizeof frame), 0);

  // The server dies: the refresh goes unanswered, the allocator gives the
  // allocation up and drops the relayed path.
  server.SetAnswering(false);
  ASSERT_TRUE(Eventually([&] { return client->relay().dropped(); }));
  EXPECT_FALSE(client->relay().connected());
  // Nothing more goes out for the call: the direct path never opened.
  const int received = server.counters().received;
  EXPECT_EQ(client->SendData(frame, sizeof frame), -1);
  EXPECT_LT(client->relay().Send(harness.transport, frame, sizeof frame), 0);
  // What the allocation would still hand on is not taken, and opens nothing.
  const std::vector<uint8_t> data = Serialized(BuildMessage(
      DATA, {{tags::kDataChannelId, client->channelId()}, {tags::kDataSeed, "S"},
             {tags::kDataPayload, "late"}}));
  for (const std::vector<uint8_t>& bytes : {data, Serialized(probe)}) {
    ASSERT_EQ(harness.transport.OnRelayed(bytes.data(), static_cast<int32_t>(bytes.size()),
                                          kLoopback, peer.port, relayId),
              1);
    harness.manager->dispatcher().Dispatch(*harness.transport.Take());
  }
  EXPECT_TRUE(events.data().empty());
  EXPECT_FALSE(client->relay().connected());
  EXPECT_EQ(events.connected(), 1);
  // The allocator ended with no release or keep-alive to a dead server.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.counters().received, received);
  client->Release();
}

}  // namespace
}  // namespace veq::test
