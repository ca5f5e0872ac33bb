// The call flow against a scripted peer: calling, answering, rejecting,
// audio both ways, the watchdogs and hanging up.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_packet.h"
#include "channel/channel_manager.h"
#include "channel/pair_key.h"
#include "phone/invitation_reader.h"
#include "phone/message_types.h"
#include "phone/pending_request_table.h"
#include "tests/phone/phone_fixture.h"

namespace veq::test {
namespace {

using CallFlowTest = PhoneTest;

// Parses a sent text with the phone's own reader, so that the tests check fields and not raw text.
// A text that cannot be read fails the test but does not stop it; the caller still gets the
// record. The sender's id comes back on its own, through senderId.
InvitationRecord ReadSentInvitation(const FakeSender::Text& text, std::string* senderId) {
  InvitationRecord record;
  EXPECT_TRUE(ReadInvitation(text.data.c_str(), &record, senderId));
  return record;
}

// Delivers a packet from a thread of its own. The join lets the packet be captured by reference,
// and means that the callback has returned before the next check runs.
void FireData(FakeClient* client, const std::vector<uint8_t>& packet) {
  std::thread dispatcher(
      [&] { client->FireData(packet.data(), static_cast<int32_t>(packet.size())); });
  dispatcher.join();
}

TEST_F(CallFlowTest, OutgoingCallFromInvitationToHangUpByPeer) {
  ASSERT_TRUE(phone_->Call("bob", "chat", 0));
  EXPECT_TRUE(phone_->IsInCall());
  EXPECT_EQ(phone_->CallRole(), 1);
  // The registration watch already runs while nothing has been sent: the invitation has to carry
  // the storage id, seed and channel id that only registration brings.
  EXPECT_EQ(phone_->PendingCount(kRequestP2PRegister), 1);
  FakeClient* bob = FakeClients::Latest("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_TRUE(bob->start().inviter);
  EXPECT_TRUE(sender_.texts().empty());

  // These values must come back in the invitation below: 42 as the text "42", the two names
  // unchanged, and true as peerPublic 1.
  std::thread([bob] { bob->FireRegistered(42, "MYSEED", "MYCHAN", true); }).join();
  EXPECT_EQ(phone_->PendingCount(kRequestP2PRegister), 0);
  // The watch on the registration gives way to one on the call, which bob's acknowledgement ends
  // further down.
  EXPECT_EQ(phone_->PendingCount(kRequestPhoneCall), 1);
  const auto invitations = sender_.Sent("bob", kInvitationMessage);
  ASSERT_EQ(invitations.size(), 1u);
  EXPECT_EQ(invitations[0].from, "alice");
  std::string senderId;
  const InvitationRecord sent = ReadSentInvitation(invitations[0], &senderId);
  EXPECT_EQ(senderId, "alice");
  EXPECT_EQ(sent.senderIndex, 1);
  EXPECT_EQ(sent.receiverId, "bob");
  // The phone picks bob's index itself, so the test reads it from the channel manager instead of
  // expecting a fixed number.
  EXPECT_EQ(sent.receiverIndex, GetChannelManager()->GetPeerIndex("bob"));
  EXPECT_GT(sent.receiverIndex, 0);
  EXPECT_NE(sent.callSeed, 0);
  EXPECT_EQ(sent.callSeed, GetChannelManager()->GetCallSeed());
  EXPECT_EQ(sent.storageIdText, "42");
  EXPECT_EQ(sent.seedText, "MYSEED");
  EXPECT_EQ(sent.channelIdText, "MYCHAN");
  EXPECT_EQ(sent.peerPublic, 1);
  EXPECT_TRUE(sent.otherPersons.empty());

  // The callee acknowledges and accepts.
  EXPECT_TRUE(Deliver("bob", ShortText(kInvitationAck, "bob", "alice")));
  EXPECT_EQ(phone_->PendingCount(kRequestPhoneCall), 0);
  // The indices change places, because bob is now the sender: his own index comes first, then
  // alice's 1. The seed is the one from the invitation.
  EXPECT_TRUE(
      Deliver("bob", AnswerText(kAcceptMessage, "bob", "alice", sent.receiverIndex, 1, sent.callSeed)));
  EXPECT_TRUE(host_.Has("answered bob chat 1"));

  // The path opens: the host hears of it, capture starts, frames go out.
  ConnectFromDispatcher(bob);
  EXPECT_TRUE(host_.Has("connected bob chat"));
  // The first frame is waited for, not expected at once. The lambda only asks whether one has been
  // sent.
  ASSERT_TRUE(WaitUntil([&] { return !bob->sent().empty(); }));
  const std::vector<uint8_t> packet = bob->sent()[0];
  // This must stop the test on failure, since the lines below read header bytes 16 and 17.
  ASSERT_GE(packet.size(), 20u);
  EXPECT_TRUE(IsAudioPacket(packet.data(), static_cast<int32_t>(packet.size())));
  // Bytes 16 and 17 hold the total length, header included, low byte first. A packet of 300 bytes
  // has 44 and 1 there: 44 + 1 * 256 = 300.
  EXPECT_EQ(packet[16] | packet[17] << 8, static_cast<int>(packet.size()));

  // Audio from the peer is played and watched.
  const std::vector<uint8_t> incoming = AudioPacket(100);
  FireData(bob, incoming);
  EXPECT_EQ(Components().render.writeCalls, 1);
  uint8_t played[kMaxDecodedBytes];
  ASSERT_EQ(Components().LastWrite(played), 100);
  // The payload reaches the player unchanged and without the 20 header bytes: AudioPacket(100) is
  // 120 bytes long, and 100 are played.
  EXPECT_EQ(std::vector<uint8_t>(played, played + 100),
            std::vector<uint8_t>(incoming.begin() + 20, incoming.end()));
  EXPECT_EQ(phone_->PendingCount(kRequestP2PRecv), 1);

  // The peer hangs up: its channel, and its watch, go; no "no audio" later.
  // With no partner left the microphone and the players stop.
  const int32_t captureStops = Components().capture.stopCalls;
  const int32_t renderStops = Components().render.stopCalls;
  EXPECT_TRUE(Deliver("bob", ShortText(kHangUpMessage, "bob", "alice")));
  EXPECT_EQ(Components().capture.stopCalls, captureStops + 1);
  EXPECT_GT(Components().render.stopCalls, renderStops);
  EXPECT_TRUE(host_.Has("ended bob chat 5"));
  EXPECT_TRUE(bob->released());
  EXPECT_FALSE(phone_->IsInCall());
  EXPECT_EQ(phone_->PendingCount(kRequestP2PRecv), 0);
  // Six ticks outlast the receive watch, which runs 3 s or 5 s, so a watch left behind would have
  // reported by now. Event 116 names the local user and no chat, hence the two blanks in the text.
  Tick(6);
  EXPECT_FALSE(host_.Has("event alice  116"));
}

TEST_F(CallFlowTest, IncomingCallAnsweredAndHungUp) {
  PeerInvitation invitation;
  // The 9 given here comes back as the last field of the host's notice.
  ASSERT_TRUE(Deliver("bob", InvitationText(invitation), 9));
  ASSERT_EQ(sender_.Sent("bob", kInvitationAck).size(), 1u);
  EXPECT_EQ(sender_.Sent("bob", kInvitationAck)[0].data, ShortText(kInvitationAck, "alice", "bob"));
  EXPECT_EQ(host_.notices(), std::vector<std::string>{"incoming bob chat alice 9"});
  // Ringing is not yet a call; the phone is in one only after Answer.
  EXPECT_FALSE(phone_->IsInCall());

  ASSERT_TRUE(phone_->Answer("bob", "chat", 1));
  EXPECT_TRUE(phone_->IsInCall());
  const auto accepts = sender_.Sent("bob", kAcceptMessage);
  ASSERT_EQ(accepts.size(), 1u);
  // Alice's index 2 and bob's index 1 come from the invitation, as does the seed 4096. The side
  // that answers picks none of them, and takes them over as its own state.
  EXPECT_EQ(accepts[0].data, AnswerText(kAcceptMessage, "alice", "bob", 2, 1, 4096));
  EXPECT_EQ(GetChannelManager()->GetLocalIndex(), 2);
  EXPECT_EQ(GetChannelManager()->GetCallSeed(), 4096);
  FakeClient* bob = FakeClients::Latest("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_FALSE(bob->start().inviter);
  // The client is started with the storage id, seed, channel id and server that the invitation
  // named, since this side does not invite.
  EXPECT_EQ(bob->start().storageId, "77");
  EXPECT_EQ(bob->start().peerSeed, "PEERSEED");
  EXPECT_EQ(bob->start().peerChannelId, "PEERCHAN");
  EXPECT_EQ(bob->start().serverAddress, "10.9.8.7");
  EXPECT_EQ(bob->start().serverPort, 6060);
  // The key is built in two steps: PairKey of the indices 2 and 1, then PairKey of the local index
  // 2 with that result.
  EXPECT_EQ(GetChannelManager()->FindChannelByPeer("bob")->GetChannelKey(),
            PairKey(2, PairKey(2, 1)));

  // The answering side's own channel registers and sends nothing.
  std::thread([bob] { bob->FireRegistered(); }).join();
  EXPECT_TRUE(sender_.Sent("bob", kInvitationMessage).empty());
  ConnectFromDispatcher(bob);
  EXPECT_TRUE(host_.Has("connected bob chat"));

  EXPECT_TRUE(phone_->HangUp());
  EXPECT_EQ(sender_.Sent("bob", kHangUpMessage).size(), 1u);
  EXPECT_TRUE(bob->released());
  EXPECT_FALSE(phone_->IsInCall());
  // Hanging up here also stops the phone, so a test that goes on afterwards has to start it again.
  EXPECT_FALSE(phone_->IsStarted());
  EXPECT_FALSE(GetChannelManager()->HasChannels());
}

// Each call ended by the peer gives its renderer back: the pool has ten, and
// the eleventh call still plays.
TEST_F(CallFlowTest, CallsEndedByPeerReturnTheirRenderers) {
  for (int call = 0; call < 12; ++call) {
    FakeClient* bob = ReceiveAndAccept(PeerInvitation{});
    ASSERT_NE(bob, nullptr) << call;
    ConnectFromDispatcher(bob);
    // The count runs on over all rounds, so each round compares with its own starting value.
    const int32_t writes = Components().render.writeCalls;
    FireData(bob, AudioPacket(30));
    EXPECT_EQ(Components().render.writeCalls, writes + 1) << call;
    ASSERT_TRUE(Deliver("bob", ShortText(kHangUpMessage, "bob", "alice")));
    ASSERT_FALSE(phone_->IsInCall()) << call;
  }
  // A rejected call's channel gives its renderer back as well.
  for (int call = 0; call < 12; ++call) {
    FakeClient* bob = CallAndRegister("bob");
    ASSERT_NE(bob, nullptr);
    // The seed is read anew in each round, because a reject that carries another seed would be
    // ignored and leave the channel in place.
    const int32_t seed = GetChannelManager()->GetCallSeed();
    ASSERT_TRUE(Deliver("bob", AnswerText(kRejectMessage, "bob", "alice", 2, 1, seed)));
  }
  // After twelve accepted and twelve rejected calls, one more must still find a free renderer.
  FakeClient* bob = ReceiveAndAccept(PeerInvitation{});
  ASSERT_NE(bob, nullptr);
  EXPECT_NE(GetChannelManager()->FindChannelByPeer("bob")->GetRenderer(), nullptr);
}

TEST_F(CallFlowTest, AnswersThatCannotBeCarriedOut) {
  ASSERT_TRUE(Deliver("bob", InvitationText(PeerInvitation{})));
  // Of the answers used here, 1 accepts and 3 rejects; 2 is refused. The next two lines show that
  // both the peer and the chat must match an invitation.
  EXPECT_FALSE(phone_->Answer("bob", "chat", 2));
  EXPECT_FALSE(phone_->Answer("carol", "chat", 1));
  EXPECT_FALSE(phone_->Answer("bob", "other chat", 1));
  EXPECT_TRUE(sender_.Sent("bob", kAcceptMessage).empty());

  // The refused answers have not used up the invitation, so it can still be rejected.
  ASSERT_TRUE(phone_->Answer("bob", "chat", 3));
  const auto rejects = sender_.Sent("bob", kRejectMessage);
  ASSERT_EQ(rejects.size(), 1u);
  EXPECT_EQ(rejects[0].from, "alice");
  EXPECT_EQ(rejects[0].data, AnswerText(kRejectMessage, "alice", "bob", 2, 1, 4096));
  EXPECT_FALSE(phone_->IsInCall());
  // Rejecting only sends a message; no client is made for it.
  EXPECT_EQ(FakeClients::Count(), 0u);
}

TEST_F(CallFlowTest, InvitationsThatAreNotTaken) {
  // The fields are sender, receiver, sender index, receiver index, seed and other persons. A zero
  // in any of the three numbers spoils the invitation.
  static const struct {
    const char* what;
    PeerInvitation invitation;
  } cases[] = {
      {"no sender index", {"bob", "alice", 0, 2, 4096, {}}},
      {"no receiver index", {"bob", "alice", 1, 0, 4096, {}}},
      {"no seed", {"bob", "alice", 1, 2, 0, {}}},
  };
  for (const auto& c : cases) {
    // The message still counts as handled, although neither an acknowledgement nor a notice to the
    // host follows.
    EXPECT_TRUE(Deliver("bob", InvitationText(c.invitation))) << c.what;
  }
  EXPECT_TRUE(sender_.texts().empty());
  EXPECT_TRUE(host_.notices().empty());
  // False tells the caller that the phone did not take the text, be it plain chat, a phone header
  // followed by 99, or a null pointer.
  EXPECT_FALSE(Deliver("bob", "hello"));
  EXPECT_FALSE(Deliver("bob", "@phone message@\n99\n"));
  EXPECT_FALSE(phone_->OnMessage("bob", "chat", nullptr, 0, &sender_));
}

TEST_F(CallFlowTest, CalleeRejectsWithCurrentSeedOnly) {
  FakeClient* bob = CallAndRegister("bob");
  ASSERT_NE(bob, nullptr);
  const int32_t seed = GetChannelManager()->GetCallSeed();
  // A reject with a foreign seed is taken as a phone message but changes nothing: the channel
  // stays and the host hears nothing.
  EXPECT_TRUE(Deliver("bob", AnswerText(kRejectMessage, "bob", "alice", 2, 1, seed + 16)));
  EXPECT_FALSE(bob->released());
  EXPECT_TRUE(host_.notices().empty());

  EXPECT_TRUE(Deliver("bob", AnswerText(kRejectMessage, "bob", "alice", 2, 1, seed)));
  EXPECT_TRUE(bob->released());
  // The whole list is compared, so the reject must give this one notice and no separate one about
  // an ended call.
  EXPECT_EQ(host_.notices(), std::vector<std::string>{"answered bob chat 3"});
  EXPECT_FALSE(phone_->IsInCall());
}

TEST_F(CallFlowTest, InvitationDuringCall) {
  ASSERT_NE(CallAndRegister("bob"), nullptr);
  // The seed tells calls apart: dave's invitation carries seed + 16 and so belongs to another
  // call, while carol's carries the seed itself and joins this one.
  const int32_t seed = GetChannelManager()->GetCallSeed();
  host_.Clear();

  // Another call's invitation: acknowledged, left unanswered.
  ASSERT_TRUE(Deliver("dave", InvitationText({"dave", "alice", 1, 2, seed + 16, {}})));
  EXPECT_EQ(sender_.Sent("dave", kInvitationAck).size(), 1u);
  EXPECT_TRUE(sender_.Sent("dave", kAcceptMessage).empty());
  EXPECT_TRUE(host_.notices().empty());

  // The same call's invitation: accepted at once. (Its pair, 30 and 1, gives
  // a channel number above any that the phone picks for itself.)
  ASSERT_TRUE(Deliver("carol", InvitationText({"carol", "alice", 30, 1, seed, {}})));
  EXPECT_EQ(sender_.Sent("carol", kInvitationAck).size(), 1u);
  EXPECT_EQ(sender_.Sent("carol", kAcceptMessage).size(), 1u);
  ASSERT_NE(FakeClients::Latest("carol"), nullptr);
  EXPECT_FALSE(FakeClients::Latest("carol")->start().inviter);
  // Joining the running call is not put to the host, which gets no incoming notice for carol.
  EXPECT_TRUE(host_.notices().empty());
}

TEST_F(CallFlowTest, CalledPeersOnlyGrow) {
  ASSERT_NE(CallAndRegister("bob"), nullptr);
  // The called peers must outlive both the hang-up and the new start, or the count at the end
  // would be 0.
  ASSERT_TRUE(phone_->HangUp());
  ASSERT_TRUE(phone_->Start());
  // Drops the invitation from the first call, so that the one counted below can only come from the
  // second.
  sender_.Clear();
  // Later bob calls; the phone answers, and, having once called bob, its
  // channel's registration sends bob an invitation of its own.
  FakeClient* bob = ReceiveAndAccept(PeerInvitation{});
  ASSERT_NE(bob, nullptr);
  std::thread([bob] { bob->FireRegistered(); }).join();
  EXPECT_EQ(sender_.Sent("bob", kInvitationMessage).size(), 1u);
}

TEST_F(CallFlowTest, CallToPeerWithChannelReplacesIt) {
  ASSERT_TRUE(phone_->Call("bob", "chat", 0));
  FakeClient* first = FakeClients::Latest("bob");
  // A second call to bob stays within the running call, so the local index must not change when
  // the channel is replaced.
  const int32_t localIndex = GetChannelManager()->GetLocalIndex();
  ASSERT_TRUE(phone_->Call("bob", "chat", 0));
  FakeClient* second = FakeClients::Latest("bob");
  EXPECT_NE(first, second);
  // The fake client can still be asked after its release, which shows that the old channel was let
  // go and not just forgotten.
  EXPECT_TRUE(first->released());
  EXPECT_FALSE(second->released());
  EXPECT_TRUE(phone_->IsInCall());
  EXPECT_EQ(GetChannelManager()->GetLocalIndex(), localIndex);
}

TEST_F(CallFlowTest, PathThatCannotBeOpened) {
  ASSERT_NE(CallAndRegister("bob"), nullptr);
  FakeClient* bob = FakeClients::Latest("bob");
  // The failure is reported from another thread; after the join its effects can be checked without
  // waiting.
  std::thread worker([bob] { bob->FireConnectFailed(); });
  worker.join();
  EXPECT_TRUE(host_.Has("event bob chat 1"));
  EXPECT_TRUE(bob->released());
  // The channel itself must be gone from the manager, not only its client.
  EXPECT_EQ(GetChannelManager()->FindChannelByPeer("bob"), nullptr);
}

TEST_F(CallFlowTest, ReceiveWatchdog) {
  FakeClient* bob = CallAndRegister("bob");
  ConnectFromDispatcher(bob);
  // Not audio: not played, not watched. A total below the header: watched,
  // not played.
  std::vector<uint8_t> notAudio = AudioPacket(10);
  // Changing the first byte is enough for the packet not to count as audio.
  notAudio[0] = 0;
  FireData(bob, notAudio);
  EXPECT_EQ(phone_->PendingCount(kRequestP2PRecv), 0);
  std::vector<uint8_t> cut = AudioPacket(10);
  // The packet has 30 bytes: 20 of header and 10 of payload. A stated total of 19 is one less than
  // the header alone.
  cut[16] = 19;
  FireData(bob, cut);
  std::vector<uint8_t> overlong = AudioPacket(10);
  // One byte more than the 30 that arrived; playing it would mean reading past the end of the
  // packet.
  overlong[16] = 31;
  FireData(bob, overlong);
  EXPECT_EQ(Components().render.writeCalls, 0);
  EXPECT_EQ(phone_->PendingCount(kRequestP2PRecv), 1);

  // The first packet's 3 s, renewed to 5 s by a later one.
  Tick(2);
  // This packet comes at tick 2 and moves the deadline to 2 + 5 = 7. Nothing is reported at tick
  // 6, although the first 3 s are long over; the event comes at tick 7, once.
  FireData(bob, AudioPacket(20));
  Tick(4);
  EXPECT_FALSE(host_.Has("event alice  116"));
  Tick(1);
  EXPECT_EQ(host_.Count("event alice  116"), 1u);
}

TEST_F(CallFlowTest, RequestsThatExpire) {
  // No registration: 118 after 5 s.
  ASSERT_TRUE(phone_->Call("bob", "chat", 0));
  // One tick short of the limit, so that the event is shown to come neither early nor late.
  Tick(4);
  EXPECT_FALSE(host_.Has("event bob  118"));
  Tick(1);
  EXPECT_TRUE(host_.Has("event bob  118"));

  // An invitation that could not be sent: 101 after 12 s.
  sender_.SetResult(0);
  ASSERT_TRUE(phone_->Call("carol", "chat", 0));
  FakeClient* carol = FakeClients::Latest("carol");
  std::thread([carol] { carol->FireRegistered(); }).join();
  // The fake sender records a text even when it reports failure, so the failed attempt is counted.
  // The failure itself is not reported at once; the host hears of it when the watch runs out.
  EXPECT_EQ(sender_.Sent("carol", kInvitationMessage).size(), 1u);
  Tick(11);
  EXPECT_FALSE(host_.Has("event carol chat 101"));
  Tick(1);
  EXPECT_TRUE(host_.Has("event carol chat 101"));
}

}  // namespace
}  // namespace veq::test
