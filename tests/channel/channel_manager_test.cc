/*
 * Drives the process-wide channel manager with fake clients in place of real ones, so that a test
 * can see what a connector handed its client and whether the client was released. The fixture
 * gives the manager its owner and render pool, without which it refuses channels. Tests then set a
 * local index, add channels through Create or Accept, and check the table, the pair keys, the
 * added event and the reports that reach the owner. Invitations, call seeds and the end of the
 * instance are covered on the same manager.
 */
#include "channel/channel_manager.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/render_pool.h"
#include "channel/pair_key.h"
#include "platform/event.h"
#include "tests/channel/fake_p2p_client.h"
#include "tests/channel/recording_channel_events.h"

namespace veq {
namespace {

using test::FakeClient;
using test::FakeClients;
using test::RecordingChannelEvents;

class ChannelManagerTest : public ::testing::Test {
 protected:
  // The fakes go in before the manager exists, so no channel can be made with another kind of
  // client.
  void SetUp() override {
    FakeClients::Install();
    manager_ = GetChannelManager();
    ASSERT_NE(manager_, nullptr);
    manager_->SetOwner(&events_);
    manager_->SetRenderPool(&pool_);
  }
  // Destroying the manager closes the channels still in its table, which releases their clients,
  // so the fakes are uninstalled only afterwards. Both steps run before events_ and pool_ are
  // destroyed, as the manager holds pointers to them.
  void TearDown() override {
    DestroyChannelManager();
    FakeClients::Uninstall();
  }

  // The inviting side: no server address, port or inviter keys. A channelNumber of 0 makes the
  // manager draw a free number itself.
  Connector* Create(const char* peer, int32_t channelNumber = 0) {
    return manager_->AddConnector(peer, "chat", nullptr, -1, nullptr, nullptr, nullptr,
                                  channelNumber, 0, 1);
  }
  // The accepting side, with the keys an inviter would have sent. The channelNumber is the peer's
  // index, which together with the local index forms the pair key.
  Connector* Accept(const char* peer, int32_t channelNumber) {
    return manager_->AddConnector(peer, "chat", "10.0.0.1", 6060, "42", "SEED", "CHAN",
                                  channelNumber, 1, 1);
  }
  std::vector<Connector*> Walk() {
    std::vector<Connector*> all;
    ChannelCursor cursor;
    manager_->FirstChannel(&cursor);
    Connector* connector = nullptr;
    while (manager_->NextChannel(&connector, &cursor)) all.push_back(connector);
    return all;
  }
  // The zero timeout makes this a poll: an event that is not set gives false at once instead of
  // blocking the test.
  bool EventSet() {
    return platform::WaitForEvent(manager_->GetChannelAddedEvent(), 0) ==
           platform::WaitResult::kSignaled;
  }

  RecordingChannelEvents events_;
  RenderPool pool_;
  // Not owned here. A test that destroys the instance has to fetch the pointer again before using
  // it.
  ChannelManager* manager_ = nullptr;
};

TEST_F(ChannelManagerTest, SingleInstanceUntilDestroyed) {
  EXPECT_EQ(GetChannelManager(), manager_);
  EXPECT_TRUE(DestroyChannelManager());
  EXPECT_FALSE(DestroyChannelManager());
  manager_ = GetChannelManager();
  ASSERT_NE(manager_, nullptr);
  // A new instance starts without owner and pool: it refuses channels.
  EXPECT_EQ(Create("bob"), nullptr);
  // The refusal comes before any client is made, so there is nothing to release.
  EXPECT_EQ(FakeClients::Count(), 0u);
}

// InitLocalIndex makes the local index 1, so number 5 gives the key PairKey(1, 5), and the peer's
// index read back from that key is 5.
TEST_F(ChannelManagerTest, CreateChannelConfiguresAndEntersConnector) {
  manager_->InitLocalIndex();
  Connector* bob = Create("bob", 5);
  ASSERT_NE(bob, nullptr);
  FakeClient* client = FakeClients::Latest("bob");
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->start().inviter);
  EXPECT_EQ(client->start().inviterValue1, 0);
  EXPECT_EQ(client->start().inviterValue2, -1);
  EXPECT_EQ(bob->GetChannelKey(), PairKey(1, 5));
  EXPECT_EQ(bob->GetPeer(), "bob");
  EXPECT_EQ(bob->GetHostChannel(), "chat");
  EXPECT_NE(bob->GetRenderer(), nullptr);
  // Being in the table is not being ready: a channel is found by its peer from the start, but
  // turns ready only when marked.
  EXPECT_FALSE(bob->IsReady());
  EXPECT_EQ(manager_->FindChannelByPeer("bob"), bob);
  EXPECT_TRUE(manager_->HasChannels());
  EXPECT_TRUE(EventSet());
  EXPECT_EQ(manager_->GetPeerIndex("bob"), 5);

  EXPECT_TRUE(manager_->MarkReadyByPeer("bob"));
  EXPECT_TRUE(bob->IsReady());
  EXPECT_FALSE(manager_->MarkReadyByPeer("carol"));
}

TEST_F(ChannelManagerTest, AcceptChannelHandsInviterKeysToClient) {
  manager_->SetLocalIndex(2);
  Connector* alice = Accept("alice", 1);
  ASSERT_NE(alice, nullptr);
  const FakeClient::Start& start = FakeClients::Latest("alice")->start();
  EXPECT_FALSE(start.inviter);
  EXPECT_EQ(start.serverAddress, "10.0.0.1");
  EXPECT_EQ(start.serverPort, 6060);
  EXPECT_EQ(start.storageId, "42");
  EXPECT_EQ(start.peerSeed, "SEED");
  EXPECT_EQ(start.peerChannelId, "CHAN");
  EXPECT_EQ(start.peerPublic, 1);
  // The roles are swapped against the inviting side: the local index is 2 and the peer's is 1, so
  // GetPeerIndex has to give 1.
  EXPECT_EQ(alice->GetChannelKey(), PairKey(2, 1));
  EXPECT_EQ(manager_->GetPeerIndex("alice"), 1);
  EXPECT_TRUE(EventSet());
}

TEST_F(ChannelManagerTest, RefusesWhatItCannotMake) {
  // A second channel to the same peer leaves the first alone.
  manager_->InitLocalIndex();
  // Bob's number is fixed: a drawn one could be 7, the pair erin's accept
  // below must find free.
  Connector* bob = Create("bob", 2);
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(Create("bob"), nullptr);
  EXPECT_EQ(manager_->FindChannelByPeer("bob"), bob);
  // Still one client: the duplicate peer is turned down before a second client is made.
  EXPECT_EQ(FakeClients::Count(), 1u);

  // No client: nothing entered.
  FakeClients::SetFailing(true);
  EXPECT_EQ(Create("carol"), nullptr);
  EXPECT_EQ(Accept("dave", 3), nullptr);
  FakeClients::SetFailing(false);
  EXPECT_EQ(Walk().size(), 1u);

  // An accepted pair whose key another channel holds, and a pair whose key
  // does not fit: the new client is released again and nothing is entered.
  Connector* erin = Accept("erin", 7);
  ASSERT_NE(erin, nullptr);
  // With local index 1, number 7 gives frank the key erin already holds. His client exists by the
  // time the clash is found, so the manager must release it.
  EXPECT_EQ(Accept("frank", 7), nullptr);
  ASSERT_NE(FakeClients::Latest("frank"), nullptr);
  EXPECT_TRUE(FakeClients::Latest("frank")->released());
  manager_->SetLocalIndex(70000);
  EXPECT_EQ(Accept("gina", 1), nullptr);
  EXPECT_TRUE(FakeClients::Latest("gina")->released());
  EXPECT_EQ(manager_->FindChannelByPeer("erin"), erin);
  // Only bob and erin remain, and releasing the refused clients must not have touched erin's.
  EXPECT_EQ(Walk().size(), 2u);
  EXPECT_FALSE(FakeClients::Latest("erin")->released());
}

// SetUp has already set both, so each half starts from a new instance and sets just one of them:
// first the pool, then the owner.
TEST_F(ChannelManagerTest, RefusesWithoutOwnerOrPool) {
  DestroyChannelManager();
  manager_ = GetChannelManager();
  manager_->SetRenderPool(&pool_);
  EXPECT_EQ(Create("bob"), nullptr);
  DestroyChannelManager();
  manager_ = GetChannelManager();
  manager_->SetOwner(&events_);
  EXPECT_EQ(Create("bob"), nullptr);
  EXPECT_EQ(FakeClients::Count(), 0u);
}

TEST_F(ChannelManagerTest, OwnerIsSetOnce) {
  RecordingChannelEvents other;
  // SetUp has set events_ already, so this second call must change nothing and the connected
  // report still goes to events_.
  manager_->SetOwner(&other);
  manager_->InitLocalIndex();
  Create("bob");
  ASSERT_TRUE(FakeClients::Latest("bob")->FireConnected());
  EXPECT_EQ(events_.reports().size(), 1u);
  EXPECT_TRUE(other.reports().empty());
}

TEST_F(ChannelManagerTest, NewChannelNumberIsNeverZeroNorTaken) {
  manager_->InitLocalIndex();
  std::set<int32_t> keys;
  // Every free number gets used up: 253 channels, all keys distinct. The
  // local index itself (number 1) is never drawn: its key 0 would make the
  // peer's index 0, and the callee drops such an invitation.
  for (int i = 0; i < 253; ++i) {
    Connector* connector = Create(("peer" + std::to_string(i)).c_str());
    ASSERT_NE(connector, nullptr) << i;
    int32_t hi = 0;
    int32_t lo = 0;
    const int32_t key = connector->GetChannelKey();
    // The second member of insert's result is false when the key was there before, which would
    // mean two channels share a number.
    EXPECT_TRUE(keys.insert(key).second) << key;
    if (SplitPairKey(key, &hi, &lo)) {
      // The local index is 1, so one half of the key has to be 1; the other half is the drawn
      // number.
      EXPECT_TRUE(hi == 1 || lo == 1);
    }
  }
  EXPECT_EQ(keys.count(0), 0u);
  // With every number in use a further channel fails instead of searching
  // for ever.
  EXPECT_EQ(manager_->NewChannelNumber(), 0);
  EXPECT_EQ(Create("one too many"), nullptr);
}

TEST_F(ChannelManagerTest, CallSeed) {
  manager_->SetCallSeed(77);
  manager_->SetLocalIndex(2);
  // With local index 2 no seed is drawn: the call returns 0 and leaves the stored 77 alone. With
  // index 1, below, each new seed is also stored.
  EXPECT_EQ(manager_->NewCallSeed(), 0);
  EXPECT_EQ(manager_->GetCallSeed(), 77);

  manager_->SetLocalIndex(1);
  manager_->SetServerAddress("1.2.3.4");
  const uint32_t address = 0x04030201u;  // network byte order, as stored
  for (int i = 0; i < 50; ++i) {
    const uint32_t seed = static_cast<uint32_t>(manager_->NewCallSeed());
    // A seed is a multiple of 16 below 524288, so it uses bits 4 to 18. Of these the address has
    // bits 9, 16 and 17 set, and they must be clear in every seed.
    EXPECT_EQ(seed & address, 0u);
    EXPECT_EQ(seed % 16, 0u);
    EXPECT_LT(seed, 32768u << 4);
    EXPECT_EQ(manager_->GetCallSeed(), static_cast<int32_t>(seed));
  }
  // Not a dotted address: all ones, so every seed is 0.
  manager_->SetServerAddress("rendezvous.example");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(manager_->NewCallSeed(), 0);
}

TEST_F(ChannelManagerTest, SkippedSignalIsRearmedByNextChannel) {
  manager_->InitLocalIndex();
  platform::EventHandle event = manager_->GetChannelAddedEvent();
  ASSERT_NE(event, nullptr);
  // The event is the process's named one.
  platform::EventHandle named = platform::MakeEvent(true, false, kChannelAddedEventName);
  ASSERT_NE(named, nullptr);
  // Starts from a cleared event, so that a later signal can only come from the channels added
  // below.
  platform::ResetEvent(event);

  // The skip holds for one channel: adding bob uses it up without a signal and turns signalling
  // back on, so carol sets the event again.
  manager_->SkipNextSignal();
  EXPECT_FALSE(manager_->SignalsNext());
  ASSERT_NE(Create("bob"), nullptr);
  EXPECT_FALSE(EventSet());
  EXPECT_TRUE(manager_->SignalsNext());
  ASSERT_NE(Create("carol"), nullptr);
  EXPECT_TRUE(EventSet());
  // The second handle sees the same signal, even after EventSet has waited on the event: a wait
  // does not clear it.
  EXPECT_EQ(platform::WaitForEvent(named, 0), platform::WaitResult::kSignaled);
  platform::CloseEvent(named);
}

TEST_F(ChannelManagerTest, Invitations) {
  auto record = [](int32_t seed) {
    auto made = std::make_unique<InvitationRecord>();
    made->callSeed = seed;
    return made;
  };
  auto first = record(1);
  // The raw pointer is taken before the handover, to show that the very same record is stored and
  // not a copy.
  InvitationRecord* stored = first.get();
  EXPECT_TRUE(manager_->AddInvitation("alice", "chat", first));
  // A successful add takes the record over and leaves the caller's pointer null. A refused one, as
  // with the null texts below, leaves the record with the caller.
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(manager_->FindInvitation("alice", "chat"), stored);
  // A newer invitation under the same key replaces the stored one.
  auto second = record(2);
  EXPECT_TRUE(manager_->AddInvitation("alice", "chat", second));
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(manager_->FindInvitation("alice", "chat")->callSeed, 2);
  // Keys are both texts.
  auto other = record(4);
  EXPECT_TRUE(manager_->AddInvitation("alice", "other", other));
  EXPECT_EQ(manager_->FindInvitation("alice", "other")->callSeed, 4);
  EXPECT_TRUE(manager_->RemoveInvitation("alice", "chat"));
  EXPECT_FALSE(manager_->RemoveInvitation("alice", "chat"));
  EXPECT_EQ(manager_->FindInvitation("alice", "chat"), nullptr);
  EXPECT_EQ(manager_->FindInvitation("alice", "other")->callSeed, 4);
  // Null texts store and find nothing.
  auto third = record(3);
  EXPECT_FALSE(manager_->AddInvitation(nullptr, "chat", third));
  EXPECT_FALSE(manager_->AddInvitation("alice", nullptr, third));
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(manager_->FindInvitation(nullptr, "chat"), nullptr);
  EXPECT_EQ(manager_->FindInvitation("alice", nullptr), nullptr);
  EXPECT_EQ(manager_->FindInvitation("bob", "chat"), nullptr);

  manager_->Reset();
  EXPECT_EQ(manager_->FindInvitation("alice", "other"), nullptr);
}

TEST_F(ChannelManagerTest, ResetKeepsConnectorsOpenAndDestroyClosesThem) {
  manager_->InitLocalIndex();
  Connector* bob = Create("bob");
  ASSERT_NE(bob, nullptr);
  manager_->SetCallSeed(99);
  // Reset empties the table and sets the local index to 0, but keeps the call seed and does not
  // close the connectors. Whoever still holds one has to close it, as is done with bob below.
  manager_->Reset();
  EXPECT_FALSE(manager_->HasChannels());
  EXPECT_EQ(manager_->GetLocalIndex(), 0);
  EXPECT_EQ(manager_->GetCallSeed(), 99);
  FakeClient* bobClient = FakeClients::Latest("bob");
  EXPECT_FALSE(bobClient->released());
  // Out of the table, its client's reports no longer reach the owner.
  bobClient->FireConnected();
  EXPECT_TRUE(events_.reports().empty());
  EXPECT_TRUE(bob->Close());
  EXPECT_TRUE(bobClient->released());

  manager_->InitLocalIndex();
  // Owner and pool outlive Reset, or this channel would be refused; only the local index had to be
  // set again.
  ASSERT_NE(Create("carol"), nullptr);
  ASSERT_NE(Create("dave"), nullptr);
  EXPECT_TRUE(DestroyChannelManager());
  EXPECT_TRUE(FakeClients::Latest("carol")->released());
  EXPECT_TRUE(FakeClients::Latest("dave")->released());
  // Closing on destroy must release a client exactly once.
  EXPECT_EQ(FakeClients::Latest("carol")->releaseCount(), 1);
}

TEST_F(ChannelManagerTest, CloseByPeerReleasesClient) {
  manager_->InitLocalIndex();
  ASSERT_NE(Create("bob"), nullptr);
  EXPECT_FALSE(manager_->CloseChannelByPeer("carol"));
  EXPECT_FALSE(manager_->CloseChannelByPeer(nullptr));
  EXPECT_TRUE(manager_->CloseChannelByPeer("bob"));
  EXPECT_TRUE(FakeClients::Latest("bob")->released());
  // The first close took bob out of the table, so a second one finds no channel and reports false.
  EXPECT_FALSE(manager_->CloseChannelByPeer("bob"));
  EXPECT_EQ(manager_->FindChannelByPeer("bob"), nullptr);
  // The peer may have a channel again.
  EXPECT_NE(Create("bob"), nullptr);
}

TEST_F(ChannelManagerTest, WalkSurvivesClosingEachChannel) {
  manager_->InitLocalIndex();
  const char* peers[] = {"a", "b", "c", "d", "e"};
  for (const char* peer : peers) ASSERT_NE(Create(peer), nullptr);
  const std::vector<Connector*> before = Walk();
  ASSERT_EQ(before.size(), 5u);
  // The walk goes by rising pair key, whatever order the channels were added in.
  for (size_t i = 1; i < before.size(); ++i) {
    EXPECT_LT(before[i - 1]->GetChannelKey(), before[i]->GetChannelKey());
  }

  ChannelCursor cursor;
  manager_->FirstChannel(&cursor);
  Connector* connector = nullptr;
  int visited = 0;
  // Each pass removes the very channel the cursor has just returned, so the cursor must find the
  // next one without relying on that entry.
  while (manager_->NextChannel(&connector, &cursor)) {
    // The name is copied out first, because the connector is not to be touched once its channel is
    // closed.
    const std::string peer = connector->GetPeer();
    EXPECT_TRUE(manager_->CloseChannelByPeer(peer.c_str()));
    ++visited;
  }
  EXPECT_EQ(visited, 5);
  // At the end of the walk NextChannel also sets the pointer to null, so no closed connector is
  // left in it.
  EXPECT_EQ(connector, nullptr);
  EXPECT_FALSE(manager_->HasChannels());
  for (FakeClient* client : FakeClients::All()) EXPECT_TRUE(client->released());
}

TEST_F(ChannelManagerTest, PeerIndexOfKeyZeroOrNoChannelIsZero) {
  manager_->SetLocalIndex(3);
  EXPECT_EQ(manager_->GetPeerIndex("bob"), 0);
  ASSERT_NE(Create("bob", 3), nullptr);  // the local index itself: key 0
  EXPECT_EQ(manager_->FindChannelByPeer("bob")->GetChannelKey(), 0);
  // Key 0 gives the same answer as having no channel, so a result of 0 alone does not tell that
  // bob is missing.
  EXPECT_EQ(manager_->GetPeerIndex("bob"), 0);
  ASSERT_NE(Create("carol", 9), nullptr);
  // The peer's number is found on either side of the local 3: carol's 9 lies above it, dave's 1
  // below.
  EXPECT_EQ(manager_->GetPeerIndex("carol"), 9);
  ASSERT_NE(Create("dave", 1), nullptr);
  EXPECT_EQ(manager_->GetPeerIndex("dave"), 1);
}

}  // namespace
}  // namespace veq
