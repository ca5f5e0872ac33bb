// The relayed path's rules in the dispatcher and the client: what a TURN
// allocation received counts only for its own client and peer, the relayed
// address is taken only from our server, and the direct path wins.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "p2p/relay_worker.h"
#include "p2p/turn_allocation.h"
#include "platform/socket.h"
#include "tests/p2p/p2p_test_support.h"

namespace veq {
namespace {

using test::BuildMessage;
using test::ManagerHarness;
using test::RecordingEvents;
using test::SentDatagram;
using test::kServer;
using test::kServerPort;
using test::kPeer;

constexpr uint16_t kPeerPort = 40000;
constexpr char kRelayed[] = "203.0.113.9:50000";

PunchSchedule ShortSchedule() {
  PunchSchedule schedule;
  schedule.directLimitSeconds = schedule.lanLimitSeconds = schedule.fallbackLimitSeconds = 1;
  return schedule;
}

class RelayDispatchTest : public ::testing::Test {
 protected:
  RelayDispatchTest() : harness_({"10.0.0.2"}, ShortSchedule()) {
    harness_.manager->SetExtensionHandler(&TheRelayExtensionHandler());
  }

  P2PMessage Hole(uint32_t type, const char* channelId) {
    return BuildMessage(type, {{tags::kHoleSeed, "SEED"}, {tags::kHoleChannelId, channelId}});
  }
  P2PMessage Data(const char* channelId, const char* payload) {
    return BuildMessage(DATA, {{tags::kDataChannelId, channelId},
                               {tags::kDataSeed, "S"},
                               {tags::kDataPayload, payload}});
  }
  // What the allocation `relay` would hand over from address:port.
  void Relayed(const P2PMessage& message, const char* address, uint16_t port, uint32_t relay) {
    const std::vector<uint8_t> bytes = test::Serialized(message);
    ASSERT_EQ(harness_.transport.OnRelayed(bytes.data(), static_cast<int32_t>(bytes.size()),
                                           address, port, relay),
              1);
    std::unique_ptr<ReceivedDatagram> datagram = harness_.transport.Take();
    ASSERT_NE(datagram, nullptr);
    EXPECT_EQ(datagram->relay, relay);
    harness_.manager->dispatcher().Dispatch(*datagram);
  }
  // An inviter paired with kPeer:kPeerPort whose link is the allocating side
  // (an allocation without a socket: its sends fail, its state is what counts).
  P2PClient* AllocatingInviter(RecordingEvents* events) {
    P2PClient* client = harness_.NewInviter(events);
    harness_.Deliver(BuildMessage(PAIR_INVITER, {{1, kPeer}, {2, "40000"}, {3, "SEED"},
                                                 {4, "INVITEE-CH"}, {5, client->channelId()}}),
                     kServer, kServerPort);
    auto allocation = std::make_shared<TurnAllocation>(
        harness_.transport, client->relay().id(), TurnCredentials(),
        platform::ParseDottedAddress(kPeer));
    EXPECT_TRUE(client->relay().ActivateAllocating(allocation, kPeer));
    harness_.sender.Clear();
    return client;
  }
  // An invitee paired with kPeer:kPeerPort whose peer relays.
  P2PClient* PairedInvitee(RecordingEvents* events, uint32_t peerFeatures = kFeatureRelay) {
    P2PClient* client = harness_.NewInvitee(events, "7", "INVITER-SEED", "INVITER-CH");
    client->ApplyPeerFeatures(peerFeatures);
    harness_.Deliver(BuildMessage(PAIR_INVITEE, {{1, kPeer}, {2, "40000"}, {3, "SEED"},
                                                 {4, client->channelId()}, {5, "INVITER-CH"}}),
                     kServer, kServerPort);
    harness_.sender.Clear();
    return client;
  }
  P2PMessage RelayAddress(const char* channelId, const char* endpoint) {
    return BuildMessage(EXT_RELAY_ADDRESS,
                        {{tags::kExtChannelId, channelId}, {tags::kExtRelayAddress, endpoint}});
  }

  ManagerHarness harness_;
};

TEST_F(RelayDispatchTest, AllocationCarriesOnlyItsOwnClientAndPeer) {
  RecordingEvents events;
  RecordingEvents otherEvents;
  P2PClient* client = AllocatingInviter(&events);
  P2PClient* other = harness_.NewInviter(&otherEvents);
  const uint32_t relay = client->relay().id();

  // Data before the relayed path is open is not taken.
  Relayed(Data(client->channelId(), "early"), kPeer, 61000, relay);
  const struct {
    const char* name;
    const char* address;
    uint32_t relay;
    const char* channelId;
  } ignored[] = {
      {"another relay id", kPeer, relay + 1000, client->channelId()},
      {"another address", "198.51.100.21", relay, client->channelId()},
      {"another client's channel", kPeer, relay, other->channelId()},
      {"an unknown channel", kPeer, relay, "UNKNOWN"},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.name);
    Relayed(Hole(HOLE_PROBE, c.channelId), c.address, 61000, c.relay);
    EXPECT_FALSE(client->relay().connected());
    EXPECT_FALSE(other->relay().connected());
  }
  EXPECT_EQ(events.connected() + otherEvents.connected(), 0);
  EXPECT_TRUE(events.data().empty());

  // The peer's first probe opens the relayed path and fixes its port.
  Relayed(Hole(HOLE_PROBE, client->channelId()), kPeer, 61000, relay);
  EXPECT_TRUE(client->relay().connected());
  EXPECT_FALSE(client->connected());  // the direct path is another matter
  EXPECT_EQ(events.connected(), 1);
  Relayed(Hole(HOLE_PROBE, client->channelId()), kPeer, 61000, relay);
  EXPECT_EQ(events.connected(), 1);
  // The direct peer endpoint stays where the pairing put it.
  EXPECT_EQ(client->PeerAddress().value_or("-"), kPeer);
  EXPECT_EQ(client->peerPort(), kPeerPort);
  // Nothing of the relayed path goes out of the P2P socket.
  for (const SentDatagram& sent : harness_.sender.Sent()) EXPECT_NE(sent.port, 61000);

  Relayed(Data(client->channelId(), "voice"), kPeer, 61000, relay);
  Relayed(Data(client->channelId(), "other port"), kPeer, 61001, relay);
  Relayed(Data(client->channelId(), "not relayed"), kPeer, 61000, 0);
  const std::vector<test::DataCall> data = events.data();
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(std::string(data[0].data.begin(), data[0].data.end()), "voice");

  // With the relayed path open a failed punch is no failure of the call.
  client->ReportConnectFailed();
  EXPECT_EQ(events.connectFailed(), 0);
  other->Release();
  client->Release();
}

TEST_F(RelayDispatchTest, RelayedAddressIsTakenOnceFromOurServerForAPeerThatRelays) {
  RecordingEvents events;
  P2PClient* client = PairedInvitee(&events);
  // Not from the server, not an endpoint, not for this client: ignored.
  harness_.Deliver(RelayAddress(client->channelId(), kRelayed), "203.0.113.66", kServerPort);
  harness_.Deliver(RelayAddress(client->channelId(), "203.0.113.9"), kServer, kServerPort);
  harness_.Deliver(RelayAddress(client->channelId(), "203.0.113.9:0"), kServer, kServerPort);
  harness_.Deliver(RelayAddress(client->channelId(), "host:50000"), kServer, kServerPort);
  harness_.Deliver(RelayAddress("UNKNOWN", kRelayed), kServer, kServerPort);
  EXPECT_FALSE(client->relay().active());

  harness_.Deliver(RelayAddress(client->channelId(), kRelayed), kServer, kServerPort);
  ASSERT_EQ(client->relay().role(), RelayLink::Role::kSending);
  // The prober sends hole probes to the relayed address (beside the punch
  // worker's to the peer).
  const auto toRelay = [](const SentDatagram& sent) {
    return sent.host + ":" + std::to_string(sent.port) == kRelayed;
  };
  ASSERT_TRUE(harness_.sender.WaitFor([&](const std::vector<SentDatagram>& sent) {
    for (const SentDatagram& one : sent) {
      if (toRelay(one)) return true;
    }
    return false;
  }));
  for (const SentDatagram& sent : harness_.sender.Sent()) {
    if (!toRelay(sent)) continue;
    EXPECT_EQ(sent.type(), HOLE_PROBE);
    EXPECT_EQ(sent.Text(tags::kHoleChannelId), "INVITER-CH");
  }
  // A second address changes nothing.
  harness_.Deliver(RelayAddress(client->channelId(), "203.0.113.10:50001"), kServer, kServerPort);
  EXPECT_TRUE(client->relay().Carries(0, "203.0.113.9", 50000));

  // An acknowledgement from the relayed address opens the relayed path, and
  // leaves the direct peer endpoint alone.
  harness_.Deliver(Hole(HOLE_ACK, client->channelId()), "203.0.113.9", 50000);
  EXPECT_TRUE(client->relay().connected());
  EXPECT_FALSE(client->connected());
  EXPECT_EQ(events.connected(), 1);
  EXPECT_EQ(client->PeerAddress().value_or("-"), kPeer);
  EXPECT_EQ(client->peerPort(), kPeerPort);
  harness_.Deliver(Data(client->channelId(), "voice"), "203.0.113.9", 50000);
  ASSERT_EQ(events.data().size(), 1u);

  // Call data goes over the relay while the direct path is shut, and over
  // the direct path as soon as it opens.
  harness_.sender.Clear();
  const uint8_t frame[] = {1, 2, 3};
  EXPECT_GT(client->SendData(frame, sizeof frame), 0);
  harness_.Deliver(Hole(HOLE_ACK, client->channelId()), kPeer, kPeerPort);
  EXPECT_TRUE(client->connected());
  EXPECT_EQ(events.connected(), 1);  // the call was connected once
  EXPECT_GT(client->SendData(frame, sizeof frame), 0);
  const std::vector<SentDatagram> data = harness_.sender.OfType(DATA);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].host, "203.0.113.9");
  EXPECT_EQ(data[1].host, kPeer);
  client->Release();
}

TEST_F(RelayDispatchTest, RelayedAddressIsRefusedForPeersThatDoNotRelayAndForInviters) {
  RecordingEvents events;
  P2PClient* invitee = PairedInvitee(&events, kFeatureSealedAudio);
  harness_.Deliver(RelayAddress(invitee->channelId(), kRelayed), kServer, kServerPort);
  EXPECT_FALSE(invitee->relay().active());

  RecordingEvents inviterEvents;
  P2PClient* inviter = harness_.NewInviter(&inviterEvents);
  inviter->ApplyPeerFeatures(kFeatureRelay);
  harness_.Deliver(BuildMessage(PAIR_INVITER, {{1, kPeer}, {2, "40000"}, {3, "SEED"},
                                               {4, "INVITEE-CH"}, {5, inviter->channelId()}}),
                   kServer, kServerPort);
  harness_.Deliver(RelayAddress(inviter->channelId(), kRelayed), kServer, kServerPort);
  EXPECT_FALSE(inviter->relay().active());
  invitee->Release();
  inviter->Release();
}

}  // namespace
}  // namespace veq
