// Conferences, the channel hand-over, and the call flow against peers that
// misbehave or race it.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel/channel_manager.h"
#include "phone/invitation_reader.h"
#include "phone/message_types.h"
#include "phone/pending_request_table.h"
#include "tests/phone/phone_fixture.h"

namespace veq::test {
namespace {

using CallFaultsTest = PhoneTest;

void FireOn(FakeClient* client, void (*fire)(FakeClient*)) { std::thread(fire, client).join(); }

// C (this phone), answering A (bob) while idle, joins B (carol), whom bob's
// invitation lists among the other persons.
TEST_F(CallFaultsTest, AnsweringIdleJoinsOtherPersons) {
  PeerInvitation invitation;
  invitation.others = {"alice", "carol"};  // the phone itself is skipped
  FakeClient* bob = ReceiveAndAccept(invitation);
  ASSERT_NE(bob, nullptr);
  FakeClient* carol = FakeClients::Latest("carol");
  ASSERT_NE(carol, nullptr);
  EXPECT_TRUE(carol->start().inviter);
  EXPECT_EQ(FakeClients::Latest("alice"), nullptr);
  EXPECT_EQ(phone_->CallRole(), 2);
  EXPECT_TRUE(phone_->IsInCall());
  EXPECT_EQ(phone_->PendingCount(kRequestP2PRegister), 0);

  FireOn(carol, [](FakeClient* c) { c->FireRegistered(); });
  const auto invitations = sender_.Sent("carol", kInvitationMessage);
  ASSERT_EQ(invitations.size(), 1u);
  InvitationRecord sent;
  std::string senderId;
  ASSERT_TRUE(ReadInvitation(invitations[0].data.c_str(), &sent, &senderId));
  EXPECT_EQ(senderId, "alice");
  EXPECT_EQ(sent.senderIndex, 2);          // the index bob gave this phone
  EXPECT_EQ(sent.callSeed, 4096);          // bob's call
  EXPECT_TRUE(sent.otherPersons.empty());  // a joiner lists nobody

  // Both channels were added before either connects; both get ready.
  std::thread first([bob] { bob->FireConnected(); });
  std::thread second([carol] { carol->FireConnected(); });
  first.join();
  second.join();
  EXPECT_TRUE(host_.Has("connected bob chat"));
  EXPECT_TRUE(host_.Has("connected carol chat"));
  EXPECT_FALSE(host_.Has("event bob chat 200"));
  EXPECT_FALSE(host_.Has("event carol chat 200"));
  EXPECT_TRUE(GetChannelManager()->FindChannelByPeer("bob")->IsReady());
  EXPECT_TRUE(GetChannelManager()->FindChannelByPeer("carol")->IsReady());
  ASSERT_TRUE(WaitUntil([&] { return !bob->sent().empty() && !carol->sent().empty(); }));
}

// A report about a channel that is not in the table waits, without the lock,
// until the channel is added.
TEST_F(CallFaultsTest, ConnectReportWaitsForItsChannel) {
  std::atomic<bool> result{false};
  std::thread dispatcher([&] {
    const ChannelEventInfo info{nullptr, "bob", "", "chat", 0};
    result = phone_->OnChannelState(0, &info);
  });
  ASSERT_TRUE(WaitUntil([&] { return phone_->ReportsAwaitingChannel() == 1; }));
  ASSERT_TRUE(phone_->Call("bob", "chat", 0));  // would deadlock if the wait held the lock
  dispatcher.join();
  EXPECT_TRUE(result);
  EXPECT_TRUE(host_.Has("connected bob chat"));
  EXPECT_TRUE(GetChannelManager()->FindChannelByPeer("bob")->IsReady());
}

TEST_F(CallFaultsTest, ConnectReportWithoutChannelTimesOut) {
  const ChannelEventInfo info{nullptr, "nobody", "", "chat", 0};
  EXPECT_FALSE(phone_->OnChannelState(0, &info));
  EXPECT_EQ(host_.notices(), std::vector<std::string>{"event nobody chat 200"});
  EXPECT_FALSE(GetChannelManager()->SignalsNext());
  ASSERT_TRUE(phone_->Call("bob", "chat", 0));
  EXPECT_TRUE(GetChannelManager()->SignalsNext());
}

// Field 4 of a reject names the channel to close; only its own sender may.
TEST_F(CallFaultsTest, RejectFromThirdPartyChangesNothing) {
  FakeClient* bob = CallAndRegister("bob");
  ASSERT_NE(bob, nullptr);
  const int32_t seed = GetChannelManager()->GetCallSeed();
  host_.Clear();
  EXPECT_TRUE(Deliver("mallory", AnswerText(kRejectMessage, "bob", "alice", 2, 1, seed)));
  EXPECT_FALSE(bob->released());
  EXPECT_TRUE(host_.notices().empty());
  EXPECT_TRUE(phone_->IsInCall());
  EXPECT_NE(GetChannelManager()->FindChannelByPeer("bob"), nullptr);
}

// An invitation in another person's name is dropped without an answer.
TEST_F(CallFaultsTest, SpoofedInvitationIsDropped) {
  PeerInvitation spoofed;  // senderId "bob"
  EXPECT_TRUE(Deliver("mallory", InvitationText(spoofed)));
  EXPECT_TRUE(sender_.texts().empty());
  EXPECT_TRUE(host_.notices().empty());
  EXPECT_EQ(GetChannelManager()->FindInvitation("bob", "chat"), nullptr);
  EXPECT_EQ(GetChannelManager()->FindInvitation("mallory", "chat"), nullptr);
  EXPECT_FALSE(phone_->Answer("mallory", "chat", 1));
  EXPECT_FALSE(phone_->Answer("bob", "chat", 1));
}

TEST_F(CallFaultsTest, NoAudioAlarmAfterReject) {
  FakeClient* bob = CallAndRegister("bob");
  ConnectFromDispatcher(bob);
  const std::vector<uint8_t> packet = AudioPacket(40);
  std::thread([&] { bob->FireData(packet.data(), static_cast<int32_t>(packet.size())); }).join();
  EXPECT_EQ(phone_->PendingCount(kRequestP2PRecv), 1);
  const int32_t seed = GetChannelManager()->GetCallSeed();
  EXPECT_TRUE(Deliver("bob", AnswerText(kRejectMessage, "bob", "alice", 2, 1, seed)));
  EXPECT_EQ(phone_->PendingCount(kRequestP2PRecv), 0);
  Tick(6);
  EXPECT_FALSE(host_.Has("event alice  116"));
}

// Indices from the network whose pair or key does not fit make no channel.
TEST_F(CallFaultsTest, IndicesWhoseKeyDoesNotFit) {
  ASSERT_TRUE(Deliver("bob", InvitationText({"bob", "alice", 1, 70000, 4096, {}})));
  EXPECT_FALSE(phone_->Answer("bob", "chat", 1));
  EXPECT_TRUE(sender_.Sent("bob", kAcceptMessage).empty());

  ASSERT_TRUE(Deliver("carol", InvitationText({"carol", "alice", 65000, 3, 4096, {}})));
  EXPECT_FALSE(phone_->Answer("carol", "chat", 1));
  EXPECT_FALSE(GetChannelManager()->HasChannels());
  for (FakeClient* client : FakeClients::All()) EXPECT_TRUE(client->released());
  EXPECT_FALSE(phone_->IsInCall());
}

// Hanging up closes every channel of a conference while capture walks them.
TEST_F(CallFaultsTest, HangUpClosesEveryChannel) {
  std::vector<FakeClient*> clients;
  for (const char* peer : {"bob", "carol", "dave"}) {
    FakeClient* client = CallAndRegister(peer);
    ASSERT_NE(client, nullptr);
    ConnectFromDispatcher(client);
    clients.push_back(client);
  }
  ASSERT_TRUE(WaitUntil([&] { return !clients.back()->sent().empty(); }));
  EXPECT_TRUE(phone_->HangUp());
  for (FakeClient* client : clients) {
    EXPECT_TRUE(client->released());
    EXPECT_EQ(sender_.Sent(client->start().peerUser, kHangUpMessage).size(), 1u);
  }
  EXPECT_FALSE(GetChannelManager()->HasChannels());
  EXPECT_FALSE(phone_->IsInCall());
  EXPECT_EQ(Components().render.life.Live(), 10);  // the pool keeps its renderers
}

// The registration is sent from inside AddConnector; its reply may be
// dispatched before the channel is complete. It must not be lost.
TEST_F(CallFaultsTest, RegistrationReplyInTheWindowIsNotLost) {
  std::vector<std::thread> dispatchers;
  FakeClients::SetOnCreate([&](FakeClient* client) {
    std::atomic<bool> firing{false};
    dispatchers.emplace_back([client, &firing] {
      firing = true;
      client->FireRegistered();
    });
    while (!firing) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  ASSERT_TRUE(phone_->Call("bob", "chat", 0));
  for (std::thread& dispatcher : dispatchers) dispatcher.join();
  EXPECT_EQ(sender_.Sent("bob", kInvitationMessage).size(), 1u);
  EXPECT_EQ(phone_->PendingCount(kRequestP2PRegister), 0);
  Tick(5);
  EXPECT_FALSE(host_.Has("event bob  118"));
}

}  // namespace
}  // namespace veq::test
