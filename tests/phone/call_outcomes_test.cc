// Every call reaches an outcome: an invitation lives until it is answered or
// dropped, an accepted call that never connects is reported, and a partner
// the phone cannot carry is refused before anything is sent.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel/channel_manager.h"
#include "phone/message_types.h"
#include "tests/phone/phone_fixture.h"

namespace veq::test {
namespace {

using CallOutcomesTest = PhoneTest;

constexpr int kConnectWatchTicks = 33;

// How the first of two invitations from bob ends before the second comes.
enum class FirstEnds { kRejected, kAcceptedAndHungUp, kCallerHungUp, kNeverAnswered };

// The second invitation is the one answered: its seed and indices go into the
// accept and its channel is made, whatever became of the first.
TEST_F(CallOutcomesTest, TheNewestInvitationIsTheOneAnswered) {
  static const struct {
    const char* what;
    FirstEnds ends;
  } cases[] = {
      {"rejected", FirstEnds::kRejected},
      {"accepted, then hung up", FirstEnds::kAcceptedAndHungUp},
      {"the caller hung up while it rang", FirstEnds::kCallerHungUp},
      {"never answered", FirstEnds::kNeverAnswered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const PeerInvitation first{"bob", "alice", 1, 2, 4096, {}};
    ASSERT_TRUE(Deliver("bob", InvitationText(first)));
    switch (c.ends) {
      case FirstEnds::kRejected:
        ASSERT_TRUE(phone_->Answer("bob", "chat", 3));
        break;
      case FirstEnds::kAcceptedAndHungUp:
        ASSERT_TRUE(phone_->Answer("bob", "chat", 1));
        ASSERT_TRUE(phone_->HangUp());
        break;
      case FirstEnds::kCallerHungUp:
        ASSERT_TRUE(Deliver("bob", ShortText(kHangUpMessage, "bob", "alice")));
        EXPECT_FALSE(phone_->Answer("bob", "chat", 1));  // nothing left to answer
        break;
      case FirstEnds::kNeverAnswered:
        break;
    }
    ASSERT_FALSE(phone_->IsInCall());
    sender_.Clear();

    const PeerInvitation second{"bob", "alice", 3, 4, 8192, {}};
    ASSERT_TRUE(Deliver("bob", InvitationText(second)));
    ASSERT_TRUE(phone_->Answer("bob", "chat", 1));
    const auto accepts = sender_.Sent("bob", kAcceptMessage);
    ASSERT_EQ(accepts.size(), 1u);
    const MessageFields fields = ReadMessageFields(accepts[0].data.c_str());
    EXPECT_EQ(fields.senderIndex, 4);
    EXPECT_EQ(fields.receiverIndex, 3);
    EXPECT_EQ(fields.callSeed, 8192);
    EXPECT_EQ(GetChannelManager()->GetLocalIndex(), 4);
    ASSERT_NE(GetChannelManager()->FindChannelByPeer("bob"), nullptr);
    // Answered: the record is gone, so a second answer finds nothing.
    EXPECT_EQ(GetChannelManager()->FindInvitation("bob", "chat"), nullptr);
  }
}

// After an accept, sent or received, the path must open within the punching
// limits; otherwise the channel goes and the host hears event 1, once.
TEST_F(CallOutcomesTest, AnAcceptedCallThatNeverConnectsIsReported) {
  static const struct {
    const char* what;
    bool caller;      // this phone placed the call (else it accepted one)
    int connectAt;    // the tick at which the path opens; 0: never
  } cases[] = {
      {"caller, never connected", true, 0},
      {"callee, never connected", false, 0},
      {"caller, connected in time", true, 20},
      {"callee, connected in time", false, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    FakeClient* bob = nullptr;
    if (c.caller) {
      bob = CallAndRegister("bob");
      ASSERT_NE(bob, nullptr);
      Deliver("bob", ShortText(kInvitationAck, "bob", "alice"));
      const int32_t seed = GetChannelManager()->GetCallSeed();
      ASSERT_TRUE(Deliver("bob", AnswerText(kAcceptMessage, "bob", "alice", 2, 1, seed)));
    } else {
      bob = ReceiveAndAccept(PeerInvitation{});
      ASSERT_NE(bob, nullptr);
    }
    EXPECT_EQ(phone_->PendingCount(kRequestP2PConnect), 1);
    for (int tick = 1; tick <= kConnectWatchTicks + 5; ++tick) {
      if (tick == c.connectAt) ConnectFromDispatcher(bob);
      Tick(1);
      if (tick == kConnectWatchTicks - 1) {
        EXPECT_FALSE(host_.Has("event bob chat 1"));
      }
    }
    if (c.connectAt == 0) {
      EXPECT_EQ(host_.Count("event bob chat 1"), 1u);
      EXPECT_TRUE(bob->released());
      EXPECT_EQ(GetChannelManager()->FindChannelByPeer("bob"), nullptr);
      // After the host hangs up the phone is ready for the next call.
      EXPECT_TRUE(phone_->HangUp());
      EXPECT_FALSE(phone_->IsInCall());
      sender_.Clear();
      EXPECT_NE(CallAndRegister("carol"), nullptr);
      EXPECT_EQ(sender_.Sent("carol", kInvitationMessage).size(), 1u);
    } else {
      EXPECT_TRUE(host_.Has("connected bob chat"));
      EXPECT_FALSE(host_.Has("event bob chat 1"));
      EXPECT_FALSE(bob->released());
    }
    EXPECT_EQ(phone_->PendingCount(kRequestP2PConnect), 0);
  }
}

// Once the path is open audio must come: a peer that never sends a packet is
// reported as audio that stopped, after 5 s; its first packet hands over to
// the ordinary watch (3 s after the first packet).
TEST_F(CallOutcomesTest, AnOpenPathThatNeverCarriesAudioIsReported) {
  static const struct {
    const char* what;
    int firstPacketAt;  // tick; 0: never
    int reportedAt;     // the tick of the one event 116
  } cases[] = {
      {"no packet", 0, 5},
      {"a first packet, then none", 3, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    FakeClient* bob = CallAndRegister("bob");
    ASSERT_NE(bob, nullptr);
    ConnectFromDispatcher(bob);
    const std::vector<uint8_t> packet = AudioPacket(20);
    for (int tick = 1; tick <= 12; ++tick) {
      if (c.firstPacketAt != 0 && tick == c.firstPacketAt + 1) {
        std::thread([&] { bob->FireData(packet.data(), static_cast<int32_t>(packet.size())); })
            .join();
      }
      Tick(1);
      EXPECT_EQ(host_.Count("event alice  116"), tick < c.reportedAt ? 0u : 1u) << tick;
    }
  }
}

// An accept that could not make its channel is not sent.
TEST_F(CallOutcomesTest, AnAcceptThatCannotMakeItsChannelIsNotSent) {
  // Equal indices: the pair has key 0.
  ASSERT_TRUE(Deliver("bob", InvitationText({"bob", "alice", 2, 2, 4096, {}})));
  EXPECT_FALSE(phone_->Answer("bob", "chat", 1));
  EXPECT_TRUE(sender_.Sent("bob", kAcceptMessage).empty());
  EXPECT_EQ(FakeClients::Latest("bob"), nullptr);
  EXPECT_FALSE(phone_->IsInCall());

  // A key another channel holds: carol's invitation to the running call
  // names the same pair as bob's.
  ASSERT_NE(ReceiveAndAccept({"bob", "alice", 1, 2, 4096, {}}), nullptr);
  sender_.Clear();
  ASSERT_TRUE(Deliver("carol", InvitationText({"carol", "alice", 1, 2, 4096, {}})));
  EXPECT_TRUE(sender_.Sent("carol", kAcceptMessage).empty());
  EXPECT_EQ(FakeClients::Latest("carol"), nullptr);
  EXPECT_NE(GetChannelManager()->FindChannelByPeer("bob"), nullptr);
}

// The render pool has ten places: an eleventh partner would be connected but
// never heard. It is refused, and the host hears event 5.
TEST_F(CallOutcomesTest, APartnerBeyondTheRenderPoolIsRefused) {
  std::vector<std::string> peers;
  for (int i = 0; i < 10; ++i) {
    peers.push_back("peer" + std::to_string(i));
    ASSERT_NE(CallAndRegister(peers.back()), nullptr) << i;
  }
  host_.Clear();
  sender_.Clear();
  const size_t clients = FakeClients::Count();

  // Called: no channel, no registration watch.
  EXPECT_FALSE(phone_->Call("eleventh", "chat", 0));
  EXPECT_EQ(host_.notices(), std::vector<std::string>{"event eleventh chat 5"});
  EXPECT_EQ(phone_->PendingCount(kRequestP2PRegister), 0);
  // Inviting itself into the running call: not accepted.
  const int32_t seed = GetChannelManager()->GetCallSeed();
  ASSERT_TRUE(Deliver("twelfth", InvitationText({"twelfth", "alice", 12, 1, seed, {}})));
  EXPECT_TRUE(host_.Has("event twelfth chat 5"));
  EXPECT_TRUE(sender_.Sent("twelfth", kAcceptMessage).empty());
  EXPECT_EQ(FakeClients::Count(), clients);

  // A partner that leaves makes room again.
  ASSERT_TRUE(Deliver(peers[0], AnswerText(kRejectMessage, peers[0], "alice", 2, 1, seed)));
  EXPECT_TRUE(phone_->Call("eleventh", "chat", 0));
  char name[32] = {};
  EXPECT_EQ(phone_->GetEventName(5, name, sizeof name), 0);
  EXPECT_STREQ(name, "PHONE_TOO_MANY_PARTNERS");
}

// Joining the other persons of an answered call stops at the pool's places.
TEST_F(CallOutcomesTest, JoiningStopsAtTheRenderPool) {
  PeerInvitation invitation;
  for (int i = 0; i < 11; ++i) invitation.others.push_back("other" + std::to_string(i));
  ASSERT_NE(ReceiveAndAccept(invitation), nullptr);
  // bob and nine others have places; the last two are refused.
  EXPECT_NE(FakeClients::Latest("other8"), nullptr);
  EXPECT_EQ(FakeClients::Latest("other9"), nullptr);
  EXPECT_EQ(FakeClients::Latest("other10"), nullptr);
  EXPECT_TRUE(host_.Has("event other9 chat 5"));
  EXPECT_TRUE(host_.Has("event other10 chat 5"));
}

}  // namespace
}  // namespace veq::test
