// The client's side of the extensions our rendezvous server offers: the hello
// behind every registration until a grant is taken, and which EXT_GRANT,
// EXT_PEER and EXT_RELAY_ADDRESS messages it takes: only from the server it
// registers with, only for a listed client and only with every item sane.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "p2p/extension_handler.h"
#include "tests/p2p/p2p_test_support.h"

namespace veq {
namespace {

using test::BuildMessage;
using test::ManagerHarness;
using test::RecordingEvents;
using test::SentDatagram;
using test::kServer;
using test::kServerPort;

// Paired below with the server's own port, so the sender's address alone decides the refusal.
constexpr char kStranger[] = "198.51.100.20";

// Records what the dispatcher hands to the relay code.
class RecordingHandler final : public IExtensionHandler {
 public:
  void OnTurnGrant(P2PClient& client, const ExtensionGrant& grant) override {
    grants.push_back(grant);
    clients.push_back(client.channelId());
  }
  // Joins the two halves again as "address:port", so a test can compare the result with the text
  // it put on the wire.
  void OnPeerRelayAddress(P2PClient& client, const char* address, uint16_t port) override {
    relayed.push_back(std::string(address) + ":" + std::to_string(port));
    clients.push_back(client.channelId());
  }
  std::vector<ExtensionGrant> grants;
  std::vector<std::string> relayed;
  // One entry per call of either kind, in call order. An index here matches the same index in
  // grants or relayed only while a test triggers just one kind of call.
  std::vector<std::string> clients;
};

class ExtensionClientTest : public ::testing::Test {
 protected:
  // Features and handler are set before a test creates its first client.
  ExtensionClientTest() {
    harness_.manager->SetExtensionFeatures(kFeatureRelay | kFeatureSealedAudio);
    harness_.manager->SetExtensionHandler(&handler_);
  }
  // Members are destroyed in reverse order, so handler_ goes before harness_. Without this reset
  // the manager would still hold a pointer to a handler that no longer exists.
  ~ExtensionClientTest() override { harness_.manager->SetExtensionHandler(nullptr); }

  // An EXT_GRANT for `channelId` with TURN items.
  static P2PMessage TurnGrant(const char* channelId, const char* username = "1700000000:ab12") {
    // Features "3" is relay (1) plus sealed audio (2). The username can be varied so that a test
    // can tell which of two grants was kept.
    return BuildMessage(EXT_GRANT, {{tags::kExtChannelId, channelId},
                                    {tags::kExtFeatures, "3"},
                                    {tags::kExtTurnServer, "198.18.0.3:3478"},
                                    {tags::kExtTurnUsername, username},
                                    {tags::kExtTurnPassword, "c2RvxdA3gWAdb2zoopN="},
                                    {tags::kExtTurnLifetime, "3600"}});
  }

  ManagerHarness harness_;
  RecordingHandler handler_;
  RecordingEvents events_;
};

TEST_F(ExtensionClientTest, EveryRegistrationIsFollowedByAHelloUntilAGrantIsTaken) {
  RegistrationSchedule quick;
  // Equal first and longest pauses of 20 ms make the repeat that this test waits for come quickly.
  quick.firstRetryMs = quick.longestRetryMs = 20;
  // The schedule goes in through the constructor, so the fixture's harness_ cannot be used here.
  ManagerHarness harness({"10.0.0.2"}, PunchSchedule(), false, quick);
  harness.manager->SetExtensionFeatures(kFeatureSealedAudio);
  P2PClient* client = harness.NewInviter(&events_);
  // The registration as before, then the hello: the client's own channel id
  // and the features asked for, from the same socket to the same server.
  ASSERT_TRUE(harness.sender.WaitFor([](const std::vector<SentDatagram>& sent) {
    return sent.size() >= 4;  // the first registration, a repeat, and their hellos
  }));
  const std::vector<SentDatagram> sent = harness.sender.Sent();
  // Takes the datagrams in pairs: i = 0 checks 0 and 1, i = 2 checks 2 and 3. Later ones may
  // already be in the copy and are left alone.
  for (size_t i = 0; i + 1 < 4; i += 2) {
    EXPECT_EQ(sent[i].type(), REGISTER_INVITER);
    EXPECT_EQ(sent[i + 1].type(), EXT_HELLO);
    EXPECT_EQ(sent[i + 1].host, kServer);
    EXPECT_EQ(sent[i + 1].port, kServerPort);
    MessagePtr hello = sent[i + 1].Parsed();
    ASSERT_EQ(hello->items().size(), 2u);
    EXPECT_EQ(hello->items()[0].tag, tags::kExtChannelId);
    EXPECT_EQ(hello->items()[1].tag, tags::kExtFeatures);
    EXPECT_EQ(sent[i + 1].Text(tags::kExtChannelId), client->channelId());
    EXPECT_EQ(sent[i + 1].Text(tags::kExtFeatures), "2");
  }

  // Features alone make a full grant; TURN items are not required.
  harness.Deliver(BuildMessage(EXT_GRANT, {{tags::kExtChannelId, client->channelId()},
                                           {tags::kExtFeatures, "2"}}),
                  kServer, kServerPort);
  EXPECT_TRUE(client->granted());
  // Drops the hellos sent before the grant, which would otherwise fail the loop below. No
  // REGISTER_REPLY was delivered, so registrations go on and give the next wait something to see.
  harness.sender.Clear();
  ASSERT_TRUE(harness.sender.WaitFor([](const std::vector<SentDatagram>& sent) {
    return sent.size() >= 2;
  }));
  // Two datagrams are enough: if hellos still followed registrations, one of any two neighbours
  // would be a hello.
  for (const SentDatagram& datagram : harness.sender.Sent()) {
    EXPECT_EQ(datagram.type(), REGISTER_INVITER) << "a hello after the grant";
  }
  client->Release();
}

TEST_F(ExtensionClientTest, APairedGrantedClientAsksForItsPeerAFewTimesUntilItHears) {
  RegistrationSchedule quick;
  quick.firstRetryMs = quick.longestRetryMs = 20;
  quick.keepaliveMs = 60000;  // the pairing ends the keep-alive pause at once
  quick.peerHelloMs = 300;  // wide enough that a stalled test thread still answers in time
  quick.peerHellos = 3;
  PunchSchedule shortPunching;
  shortPunching.directLimitSeconds = 1;
  ManagerHarness harness({"10.0.0.2"}, shortPunching, false, quick);
  harness.manager->SetExtensionFeatures(kFeatureRelay | kFeatureSealedAudio);
  // Lives outside the lambda because the lambda returns only the total. Only the run with a
  // reported peer writes it.
  size_t beforeReport = 0;  // hellos sent before the peer was reported
  // Plays one client from registration to release and returns how many hellos it sent from the
  // pairing on. Checks inside use EXPECT, since gtest's ASSERT macros return without a value and
  // cannot stand in a lambda that returns a count.
  const auto hellosAfterPairing = [&](bool granted, bool peerReported) {
    P2PClient* client = harness.NewInviter(&events_);
    // The reply moves the client from the 20 ms repeats to the one-minute keep-alive pause. In the
    // run without a grant each further repeat would bring a hello and spoil the expected count of
    // 0.
    harness.Deliver(BuildMessage(REGISTER_REPLY, {{1, "42"}, {3, "198.51.100.1"}, {4, "300"},
                                                  {5, client->channelId()}}),
                    kServer, kServerPort);
    if (granted) {
      harness.Deliver(BuildMessage(EXT_GRANT, {{tags::kExtChannelId, client->channelId()},
                                               {tags::kExtFeatures, "3"}}),
                      kServer, kServerPort);
    }
    // Forgets the hellos that went with registrations. This has to come before the pairing is
    // delivered, because the first ask may leave right after it.
    harness.sender.Clear();
    harness.Deliver(BuildMessage(PAIR_INVITER, {{1, "198.51.100.7"},
                                                {2, "40000"},
                                                {3, "INVITER-SEED"},
                                                {4, "INVITEE-CHANNEL"},
                                                {5, client->channelId()}}),
                    kServer, kServerPort);
    // Waits for the first ask before reporting the peer, so the report interrupts a series that
    // has really begun.
    if (peerReported) {
      EXPECT_TRUE(harness.sender.WaitFor([](const std::vector<SentDatagram>& sent) {
        for (const SentDatagram& datagram : sent) {
          if (datagram.type() == EXT_HELLO) return true;
        }
        return false;
      }));
      beforeReport = harness.sender.OfType(EXT_HELLO).size();
      harness.Deliver(BuildMessage(EXT_PEER, {{tags::kExtChannelId, client->channelId()},
                                              {tags::kExtFeatures, "3"}}),
                      kServer, kServerPort);
    } else if (granted) {
      EXPECT_TRUE(harness.sender.WaitFor([](const std::vector<SentDatagram>& sent) {
        size_t hellos = 0;
        for (const SentDatagram& datagram : sent) hellos += datagram.type() == EXT_HELLO;
        return hellos >= 3;
      }));
    }
    // Four pauses more: whatever was still to come has come.
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * quick.peerHelloMs));
    // The sleep was 4 * 300 = 1200 ms, so an ask too many, due one pause after the last, is in
    // this list and shows up in the count.
    const std::vector<SentDatagram> hellos = harness.sender.OfType(EXT_HELLO);
    for (const SentDatagram& hello : hellos) {
      EXPECT_EQ(hello.host, kServer);
      EXPECT_EQ(hello.Text(tags::kExtChannelId), client->channelId());
    }
    client->Release();
    return hellos.size();
  };
  // Equals quick.peerHellos: with no report the client uses up its asks and then stops.
  EXPECT_EQ(hellosAfterPairing(true, false), 3u);
  // The report ends them: one more at most, which may have left while the
  // report was on its way. Counted from the report, so that a test thread
  // held up before delivering it does not count the asks it let through.
  const size_t reported = hellosAfterPairing(true, true);
  EXPECT_GE(beforeReport, 1u);
  // With one ask before the report the total may be 1 or 2. A client that ignored the report would
  // go on to 3 and fail.
  EXPECT_LE(reported, beforeReport + 1);
  // A server that granted nothing is not ours: nothing to ask it.
  EXPECT_EQ(hellosAfterPairing(false, false), 0u);
}

TEST_F(ExtensionClientTest, AGrantIsTakenOnlyFromTheServerForAListedClientWithSaneItems) {
  const std::string longName(129, 'u');
  struct Case {
    const char* what;
    const char* from;
    uint16_t port;
    // Tags 2 to 6 are features, TURN server, username, password and lifetime, as the cases below
    // use them.
    std::vector<std::pair<uint16_t, std::string>> items;  // after the channel id
    bool taken;
  };
  // Each refused case has one thing wrong. "00000000003" is a fine value but too many digits, and
  // 4294967296 is 2^32, one more than 32 bits hold. A bad TURN part costs the whole grant, even
  // where the features beside it are good.
  const std::vector<Case> cases = {
      {"features only", kServer, kServerPort, {{2, "2"}}, true},
      {"from a stranger", kStranger, kServerPort, {{2, "2"}}, false},
      {"from another port", kServer, 6061, {{2, "2"}}, false},
      {"no features", kServer, kServerPort, {}, false},
      {"features not decimal", kServer, kServerPort, {{2, "3x"}}, false},
      {"features of 11 digits", kServer, kServerPort, {{2, "00000000003"}}, false},
      {"features above 32 bits", kServer, kServerPort, {{2, "4294967296"}}, false},
      {"TURN server without port", kServer, kServerPort,
       {{2, "3"}, {3, "198.18.0.3"}, {4, "1:a"}, {5, "pw"}, {6, "60"}}, false},
      {"username too long", kServer, kServerPort,
       {{2, "3"}, {3, "198.18.0.3:3478"}, {4, longName}, {5, "pw"}, {6, "60"}}, false},
      {"password with a blank", kServer, kServerPort,
       {{2, "3"}, {3, "198.18.0.3:3478"}, {4, "1:a"}, {5, "p w"}, {6, "60"}}, false},
      {"lifetime 0", kServer, kServerPort,
       {{2, "3"}, {3, "198.18.0.3:3478"}, {4, "1:a"}, {5, "pw"}, {6, "0"}}, false},
      {"a TURN part without password", kServer, kServerPort,
       {{2, "3"}, {3, "198.18.0.3:3478"}, {4, "1:a"}, {6, "60"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new client for each case, because a grant once taken stays: after "features only" a shared
    // client would be granted in all later cases.
    P2PClient* client = harness_.NewInviter(&events_);
    P2PMessage grant;
    grant.SetHeader(kP2PProtocol, EXT_GRANT, kP2PVersion);
    grant.AddText(tags::kExtChannelId, client->channelId());
    for (const auto& [tag, text] : c.items) {
      // The length leaves out the terminating zero. For "no features" the loop adds nothing and
      // the message carries the channel id alone.
      grant.AddItem(tag, static_cast<uint32_t>(text.size()), text.data());
    }
    harness_.Deliver(grant, c.from, c.port);
    EXPECT_EQ(client->granted(), c.taken);
    EXPECT_EQ(client->Grant().has_value(), c.taken);
    client->Release();
  }
  // A grant for a channel id no client has changes nothing anywhere.
  harness_.Deliver(TurnGrant("NO-SUCH-CHANNEL"), kServer, kServerPort);
  // Covers the whole test: the one grant taken had no TURN items, so it gave the relay code
  // nothing either.
  EXPECT_TRUE(handler_.grants.empty());
}

TEST_F(ExtensionClientTest, TheFirstGrantCountsAndItsTurnPartGoesToTheRelayCodeOnce) {
  P2PClient* client = harness_.NewInviter(&events_);
  harness_.Deliver(TurnGrant(client->channelId()), kServer, kServerPort);
  harness_.Deliver(TurnGrant(client->channelId(), "1700009999:other"), kServer, kServerPort);
  // The two grants differ only in username, so the checks on "1700000000:ab12" below prove that
  // the first was kept, both by the handler and by the client.
  ASSERT_EQ(handler_.grants.size(), 1u);
  const ExtensionGrant& grant = handler_.grants[0];
  EXPECT_EQ(handler_.clients[0], client->channelId());
  EXPECT_EQ(grant.serverFeatures, kFeatureRelay | kFeatureSealedAudio);
  EXPECT_TRUE(grant.hasTurn);
  EXPECT_EQ(grant.turnAddress, "198.18.0.3");
  EXPECT_EQ(grant.turnPort, 3478);
  EXPECT_EQ(grant.username, "1700000000:ab12");
  EXPECT_EQ(grant.password, "c2RvxdA3gWAdb2zoopN=");
  EXPECT_EQ(grant.lifetimeSeconds, 3600u);
  ASSERT_TRUE(client->Grant().has_value());
  EXPECT_EQ(client->Grant()->username, "1700000000:ab12");
  client->Release();
}

TEST_F(ExtensionClientTest, ThePeersFeaturesAreReportedOnceAndOnlyFromTheServer) {
  P2PClient* client = harness_.NewInviter(&events_);
  // Always uses the server's port, so a refusal of kStranger rests on the address.
  const auto peer = [&](const char* features, const char* from) {
    harness_.Deliver(BuildMessage(EXT_PEER, {{tags::kExtChannelId, client->channelId()},
                                             {tags::kExtFeatures, features}}),
                     from, kServerPort);
  };
  peer("3", kStranger);
  peer("-1", kServer);
  peer("", kServer);
  // Checked before any valid report: since the first report counts, a bad one taken here would
  // also block the good one that follows.
  EXPECT_TRUE(events_.peerFeatures().empty());
  EXPECT_FALSE(client->peerKnown());
  // Bits this build does not know are dropped; the first report counts.
  peer("6", kServer);
  peer("1", kServer);
  // "6" is 4 + 2; the unknown 4 is dropped and 2, sealed audio, remains. The single element also
  // shows that "1" caused no second event.
  EXPECT_EQ(events_.peerFeatures(), std::vector<uint32_t>{kFeatureSealedAudio});
  EXPECT_TRUE(client->peerKnown());
  EXPECT_EQ(client->peerFeatures(), kFeatureSealedAudio);
  client->Release();
}

TEST_F(ExtensionClientTest, APeersRelayedAddressReachesTheRelayCodeOnlyWhenWellFormed) {
  P2PClient* client = harness_.NewInviter(&events_);
  struct Case {
    const char* address;
    const char* from;
    bool taken;
  };
  // One client serves all cases, since addresses, unlike grants, can be taken more than once: the
  // first and the last case both pass. The last holds the highest value of every part; 256, port
  // 65536 and port 0 lie just outside the ranges, and "05" fails for its leading zero.
  const std::vector<Case> cases = {
      {"203.0.113.5:49152", kServer, true},
      {"203.0.113.5:49152", kStranger, false},
      {"203.0.113.5", kServer, false},
      {"203.0.113.256:1", kServer, false},
      {"203.0.113.5:0", kServer, false},
      {"203.0.113.5:65536", kServer, false},
      {"203.0.113.05:1", kServer, false},
      {"203.0.113.5:1 ", kServer, false},
      {"203.0.113:1", kServer, false},
      {"255.255.255.255:65535", kServer, true},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    harness_.Deliver(BuildMessage(EXT_RELAY_ADDRESS, {{tags::kExtChannelId, client->channelId()},
                                                       {tags::kExtRelayAddress, c.address}}),
                     c.from, kServerPort);
    if (c.taken) expected.push_back(c.address);
  }
  // Comparing whole lists checks the order too, and that no refused address slipped in between.
  EXPECT_EQ(handler_.relayed, expected);

  // The other way: the client's own relayed address goes to the server with
  // its own channel id.
  harness_.sender.Clear();
  EXPECT_TRUE(client->SendRelayAddress("198.18.0.3", 50000));
  // Read without waiting, so the datagram must have left by the time SendRelayAddress returns.
  // Filtering by type keeps out registrations and hellos that the client sends on its own
  // schedule.
  const std::vector<SentDatagram> sent = harness_.sender.OfType(EXT_RELAY_ADDRESS);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].host, kServer);
  EXPECT_EQ(sent[0].port, kServerPort);
  EXPECT_EQ(sent[0].Text(tags::kExtChannelId), client->channelId());
  EXPECT_EQ(sent[0].Text(tags::kExtRelayAddress), "198.18.0.3:50000");
  client->Release();
}

}  // namespace
}  // namespace veq
