// Sealed audio between the phone and a scripted peer that is one of ours:
// the key messages through the chat, the sealed call data both ways, what the
// host is told, and the keys and data a hostile peer or chat could send.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/audio_packet.h"
#include "channel/audio_seal.h"
#include "channel/channel_manager.h"
#include "phone/event_names.h"
#include "phone/message_types.h"
#include "phone/seal_key_message.h"
#include "platform/clock.h"
#include "tests/phone/phone_fixture.h"

namespace veq::test {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSealFeature = 2;
const char kCallerIdentity[] = "42;MYSEED;MYCHAN";   // CallAndRegister's registration
const char kInvitedIdentity[] = "77;PEERSEED;PEERCHAN";  // InvitationText's markup

class SealedAudioTest : public PhoneTest {
 protected:
  // The test hands the phone its frames itself: the capture component's own
  // come too seldom to count.
  void SetUp() override {
    PhoneTest::SetUp();
    Components().capture.frameMs = kNoCapturedFramesMs;
  }
  static constexpr int32_t kNoCapturedFramesMs = 3600 * 1000;

  // The server vouches for the peer, as the dispatcher reports it.
  static void ReportFeatures(const std::string& peer, uint32_t features) {
    FakeClient* client = FakeClients::Latest(peer);
    ASSERT_NE(client, nullptr);
    std::thread([&] { client->FirePeerFeatures(features); }).join();
  }

  // The one key message the phone sent to `peer`, read.
  SealKeyFields SentKey(const std::string& peer) {
    const auto sent = sender_.Sent(peer, kSealKeyMessage);
    EXPECT_EQ(sent.size(), 1u);
    SealKeyFields fields;
    if (!sent.empty()) {
      EXPECT_TRUE(ReadSealKeyMessage(sent.back().data.c_str(), &fields));
    }
    return fields;
  }

  static std::string KeyText(const std::string& from, const std::string& to, int32_t callSeed,
                             const SealPublicKey& key) {
    const PhoneMessageWriter writer =
        BuildSealKeyMessage(0, from.c_str(), 0, to.c_str(), callSeed, key);
    return std::string(writer.Data(), writer.Length());
  }

  static void Fire(FakeClient* client, const Bytes& data) {
    std::thread([&] { client->FireData(data.data(), static_cast<int32_t>(data.size())); })
        .join();
  }

  static Bytes Sealed(AudioSeal& seal, const Bytes& clear) {
    Bytes out(clear.size() + kSealOverheadBytes);
    out.resize(static_cast<size_t>(seal.Seal(clear.data(), static_cast<int32_t>(clear.size()),
                                             out.data(), static_cast<int32_t>(out.size()))));
    return out;
  }

  void CaptureFrame() {
    const Bytes frame(test_components::kDefaultFrameBytes, 0x11);
    phone_->OnCaptureFrame(frame.data(), static_cast<int32_t>(frame.size()));
  }

  // The length of the audio packet that CaptureFrame makes: the test codec
  // passes a frame through as it is.
  static size_t AudioPacketSize() {
    return test_components::kDefaultFrameBytes + kAudioPacketHeaderBytes;
  }

  std::string Event(const std::string& peer, int32_t code) {
    return "event " + peer + " chat " + std::to_string(code);
  }
};

TEST_F(SealedAudioTest, CallerSealsEveryPacketOnceKeysAreAgreed) {
  FakeClient* bob = CallAndRegister("bob");
  ASSERT_NE(bob, nullptr);
  const int32_t callSeed = GetChannelManager()->GetCallSeed();
  ReportFeatures("bob", kSealFeature);
  const SealKeyFields mine = SentKey("bob");
  EXPECT_EQ(sender_.Sent("bob", kSealKeyMessage)[0].from, "alice");
  EXPECT_EQ(mine.head.senderId, "alice");
  EXPECT_EQ(mine.head.receiverId, "bob");
  EXPECT_EQ(mine.head.callSeed, callSeed);
  ReportFeatures("bob", kSealFeature);  // told twice: one key only
  EXPECT_EQ(sender_.Sent("bob", kSealKeyMessage).size(), 1u);

  // The path opens before bob's key: audio is held, the host not yet told.
  ConnectFromDispatcher(bob);
  EXPECT_TRUE(host_.Has("connected bob chat"));
  CaptureFrame();
  EXPECT_TRUE(bob->sent().empty());
  EXPECT_EQ(host_.Count(Event("bob", kEventAudioSealed)), 0u);
  EXPECT_EQ(host_.Count(Event("bob", kEventAudioNotSealed)), 0u);

  AudioSeal peer;
  ASSERT_TRUE(peer.Agree(mine.key, false, kCallerIdentity));
  ASSERT_TRUE(Deliver("bob", KeyText("bob", "alice", callSeed, peer.PublicKey())));
  EXPECT_EQ(host_.Count(Event("bob", kEventAudioSealed)), 1u);
  EXPECT_EQ(phone_->PendingCount("P2P seal"), 0);
  // Nothing answers a key.
  EXPECT_EQ(sender_.Sent("bob", kSealKeyMessage).size(), 1u);

  for (int i = 0; i < 3; ++i) CaptureFrame();
  const auto sent = bob->sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const Bytes& datagram : sent) {
    EXPECT_FALSE(IsAudioPacket(datagram.data(), static_cast<int32_t>(datagram.size())));
    Bytes clear(datagram.size());
    int32_t opened = 0;
    ASSERT_EQ(peer.Open(datagram.data(), static_cast<int32_t>(datagram.size()), clear.data(),
                        static_cast<int32_t>(clear.size()), &opened),
              OpenResult::kOpened);
    EXPECT_TRUE(IsAudioPacket(clear.data(), opened));
    EXPECT_EQ(opened + kSealOverheadBytes, static_cast<int32_t>(datagram.size()));
  }

  // Received: only what opens plays, once.
  const Bytes packet = AudioPacket(20);
  const Bytes first = Sealed(peer, packet);
  Bytes altered = Sealed(peer, packet);
  altered[12] ^= 0x40;
  Fire(bob, first);
  EXPECT_EQ(Components().render.writeCalls, 1);
  Fire(bob, first);     // replayed
  Fire(bob, altered);   // altered
  Fire(bob, packet);    // clear on a sealed channel
  Fire(bob, Bytes(10, 0));
  EXPECT_EQ(Components().render.writeCalls, 1);
  Fire(bob, Sealed(peer, packet));
  EXPECT_EQ(Components().render.writeCalls, 2);
  const SealCounts counts = GetChannelManager()->FindChannelByPeer("bob")->GetSealCounts();
  EXPECT_EQ(counts.opened, 2u);
  EXPECT_EQ(counts.replayed, 1u);
  EXPECT_EQ(counts.forged, 2u);
  EXPECT_EQ(counts.malformed, 1u);
  EXPECT_EQ(counts.sealed, 3u);
  EXPECT_EQ(counts.held, 1u);
  EXPECT_EQ(host_.Count(Event("bob", kEventAudioSealed)), 1u);
}

TEST_F(SealedAudioTest, AKeyBeforeTheServersWordWaitsForIt) {
  PeerInvitation invitation;
  FakeClient* bob = ReceiveAndAccept(invitation);
  ASSERT_NE(bob, nullptr);
  AudioSeal peer;
  ASSERT_TRUE(Deliver("bob", KeyText("bob", "alice", invitation.callSeed, peer.PublicKey())));
  EXPECT_TRUE(sender_.Sent("bob", kSealKeyMessage).empty());  // kept, not answered
  ReportFeatures("bob", kSealFeature);
  const SealKeyFields mine = SentKey("bob");
  EXPECT_EQ(mine.head.callSeed, invitation.callSeed);
  ASSERT_TRUE(peer.Agree(mine.key, true, kInvitedIdentity));
  EXPECT_EQ(GetChannelManager()->FindChannelByPeer("bob")->GetSealState(), SealState::kSealed);
  ConnectFromDispatcher(bob);
  EXPECT_EQ(host_.Count(Event("bob", kEventAudioSealed)), 1u);
  Fire(bob, Sealed(peer, AudioPacket(20)));
  EXPECT_EQ(Components().render.writeCalls, 1);
}

TEST_F(SealedAudioTest, APartnerNotKnownToBeOursIsClearAndSaidSo) {
  FakeClient* bob = CallAndRegister("bob");
  ASSERT_NE(bob, nullptr);
  ReportFeatures("bob", 1);  // ours, but without sealing
  ConnectFromDispatcher(bob);
  // What comes in plays at once; what goes out waits a moment for the
  // server's word, which does not come; the host is told 7 at the second tick.
  Fire(bob, AudioPacket(20));
  EXPECT_EQ(Components().render.writeCalls, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(kClearSendHoldMs + 50));
  CaptureFrame();
  ASSERT_EQ(bob->sent().size(), 1u);
  EXPECT_TRUE(IsAudioPacket(bob->sent()[0].data(), static_cast<int32_t>(bob->sent()[0].size())));
  for (int tick = 1; tick <= 3; ++tick) {
    Tick(1);
    EXPECT_EQ(host_.Count(Event("bob", kEventAudioNotSealed)), tick < 2 ? 0u : 1u) << tick;
  }
  EXPECT_TRUE(sender_.Sent("bob", kSealKeyMessage).empty());
  // A key now names a clear call: kept, never used, never answered.
  AudioSeal peer;
  ASSERT_TRUE(Deliver("bob", KeyText("bob", "alice", GetChannelManager()->GetCallSeed(),
                                     peer.PublicKey())));
  EXPECT_TRUE(sender_.Sent("bob", kSealKeyMessage).empty());
  CaptureFrame();
  EXPECT_EQ(bob->sent().size(), 2u);
  EXPECT_TRUE(IsAudioPacket(bob->sent()[1].data(), static_cast<int32_t>(bob->sent()[1].size())));
  EXPECT_EQ(host_.Count(Event("bob", kEventAudioNotSealed)), 1u);
}

// Sealed call data on a clear channel is refused and counted like every
// other refusal; what is not an audio packet and of no sealed length is
// dropped as always, and audio still plays.
TEST_F(SealedAudioTest, SealedCallDataOnAClearChannelIsRefusedAndCounted) {
  FakeClient* bob = CallAndRegister("bob");
  ASSERT_NE(bob, nullptr);
  ConnectFromDispatcher(bob);
  Tick(2);
  ASSERT_EQ(host_.Count(Event("bob", kEventAudioNotSealed)), 1u);
  AudioSeal sender;
  AudioSeal receiver;
  ASSERT_TRUE(sender.Agree(receiver.PublicKey(), true, kCallerIdentity));
  const Bytes sealed = Sealed(sender, AudioPacket(20));
  ASSERT_EQ(sealed.size(), 20u + kAudioPacketHeaderBytes + kSealOverheadBytes);
  const int32_t shortest = kSealOverheadBytes + kAudioPacketHeaderBytes;
  const int32_t longest = kSealOverheadBytes + kMaxAudioPacketBytes;
  static const struct {
    const char* what;
    int32_t length;  // 0: the sealed packet itself
    uint8_t fill;
    bool refused;
  } cases[] = {
      {"a sealed audio packet", 0, 0, true},
      {"the shortest sealed length", shortest, 0x5A, true},
      {"the longest sealed length", longest, 0x5A, true},
      {"one byte too short", shortest - 1, 0x5A, false},
      {"one byte too long", longest + 1, 0x5A, false},
      {"ten zero bytes", 10, 0, false},
  };
  uint64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fire(bob, c.length ? Bytes(static_cast<size_t>(c.length), c.fill) : sealed);
    if (c.refused) ++refused;
    const SealCounts counts = GetChannelManager()->FindChannelByPeer("bob")->GetSealCounts();
    EXPECT_EQ(counts.sealedOnClear, refused);
    EXPECT_EQ(counts.forged + counts.malformed + counts.unkeyed, 0u);
    EXPECT_EQ(Components().render.writeCalls, 0);
  }
  EXPECT_TRUE(bob->sent().empty());
  Fire(bob, AudioPacket(20));
  EXPECT_EQ(Components().render.writeCalls, 1);
  EXPECT_EQ(GetChannelManager()->FindChannelByPeer("bob")->GetSealState(), SealState::kClear);
}

TEST_F(SealedAudioTest, TheServersWordAfterThePathOpenedStillSealsWithNoClearFrame) {
  FakeClient* bob = CallAndRegister("bob");
  ASSERT_NE(bob, nullptr);
  const uint32_t opened = platform::TickCount();
  ConnectFromDispatcher(bob);
  CaptureFrame();
  // A frame within the moment after the path opened is held. A machine so
  // busy that the moment passed before the frame was sent lets it go clear;
  // the connector's count says which happened, since a look at the clock
  // after the frame may already be past the moment for a frame held before.
  const uint64_t held = GetChannelManager()->FindChannelByPeer("bob")->GetSealCounts().held;
  if (platform::TickCount() - opened < kClearSendHoldMs) EXPECT_EQ(held, 1u);
  ReportFeatures("bob", kSealFeature);
  const SealKeyFields mine = SentKey("bob");
  AudioSeal peer;
  ASSERT_TRUE(peer.Agree(mine.key, false, kCallerIdentity));
  ASSERT_TRUE(Deliver("bob", KeyText("bob", "alice", GetChannelManager()->GetCallSeed(),
                                     peer.PublicKey())));
  EXPECT_EQ(host_.Count(Event("bob", kEventAudioSealed)), 1u);
  CaptureFrame();
  Tick(4);
  EXPECT_EQ(host_.Count(Event("bob", kEventAudioNotSealed)), 0u);
  const auto sent = bob->sent();
  ASSERT_EQ(held + sent.size(), 2u);  // the frame before the word went clear or waited
  EXPECT_EQ(sent.back().size(), AudioPacketSize() + kSealOverheadBytes);
}

TEST_F(SealedAudioTest, KeysThatDoNotComeHoldTheAudioAndAreReported) {
  FakeClient* bob = CallAndRegister("bob");
  ASSERT_NE(bob, nullptr);
  ReportFeatures("bob", kSealFeature | 1);
  const SealKeyFields mine = SentKey("bob");
  ConnectFromDispatcher(bob);
  for (int tick = 1; tick <= 4; ++tick) {
    Tick(1);
    EXPECT_EQ(host_.Count(Event("bob", kEventAudioNotSealed)), tick < 3 ? 0u : 1u) << tick;
    CaptureFrame();
  }
  EXPECT_TRUE(bob->sent().empty());  // never in the clear
  // A late key still seals the channel.
  AudioSeal peer;
  ASSERT_TRUE(peer.Agree(mine.key, false, kCallerIdentity));
  ASSERT_TRUE(Deliver("bob", KeyText("bob", "alice", GetChannelManager()->GetCallSeed(),
                                     peer.PublicKey())));
  EXPECT_EQ(host_.Count(Event("bob", kEventAudioSealed)), 1u);
  CaptureFrame();
  EXPECT_EQ(bob->sent().size(), 1u);
}

TEST_F(SealedAudioTest, HostileKeyMessagesAreRefusedUnanswered) {
  FakeClient* bob = CallAndRegister("bob");
  ASSERT_NE(bob, nullptr);
  const int32_t seed = GetChannelManager()->GetCallSeed();
  ReportFeatures("bob", kSealFeature);
  AudioSeal good;
  const std::string goodText = KeyText("bob", "alice", seed, good.PublicKey());
  const std::string hexKey = goodText.substr(goodText.size() - 65, 64);
  const std::string head = goodText.substr(0, goodText.size() - 65);
  SealPublicKey lowOrder{};
  lowOrder[0] = 1;
  const struct {
    const char* what;
    std::string from;
    std::string text;
    bool unreadable;  // refused by the phone, not by the channel
  } cases[] = {
      {"63 digits", "bob", head + hexKey.substr(1) + "\n", true},
      {"65 digits", "bob", head + hexKey + "0\n", true},
      {"upper case", "bob", head + "ABCDEF" + hexKey.substr(6) + "\n", true},
      {"not hex", "bob", head + "zz" + hexKey.substr(2) + "\n", true},
      {"no key", "bob", head, true},
      {"a field after the key", "bob", goodText + "x\n", true},
      {"in another's name", "bob", KeyText("carol", "alice", seed, good.PublicKey()), true},
      {"a stranger's", "carol", KeyText("carol", "alice", seed, good.PublicKey()), true},
      {"another call's seed", "bob", KeyText("bob", "alice", seed + 1, good.PublicKey()), true},
      {"an index", "bob",
       std::string("@phone message@\n32\n3\nbob\n0\nalice\n") + std::to_string(seed) + "\n" +
           hexKey + "\n",
       true},
      {"a low-order point", "bob", KeyText("bob", "alice", seed, lowOrder), false},
  };
  int32_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t texts = sender_.texts().size();
    EXPECT_TRUE(Deliver(c.from, c.text));
    EXPECT_EQ(sender_.texts().size(), texts);
    if (c.unreadable) ++refused;
    EXPECT_EQ(phone_->SealKeysRefused(), refused);
    EXPECT_EQ(GetChannelManager()->FindChannelByPeer("bob")->GetSealState(),
              SealState::kAwaitingKey);
  }
  EXPECT_EQ(GetChannelManager()->FindChannelByPeer("bob")->GetSealCounts().keysRefused, 1u);
  // The good key still seals; a second one changes nothing.
  ASSERT_TRUE(good.Agree(SentKey("bob").key, false, kCallerIdentity));
  EXPECT_TRUE(Deliver("bob", goodText));
  EXPECT_EQ(GetChannelManager()->FindChannelByPeer("bob")->GetSealState(), SealState::kSealed);
  AudioSeal other;
  EXPECT_TRUE(Deliver("bob", KeyText("bob", "alice", seed, other.PublicKey())));
  EXPECT_EQ(GetChannelManager()->FindChannelByPeer("bob")->GetSealCounts().keysRefused, 2u);
  ConnectFromDispatcher(bob);
  CaptureFrame();
  ASSERT_EQ(bob->sent().size(), 1u);
  Bytes clear(bob->sent()[0].size());
  int32_t opened = 0;
  EXPECT_EQ(good.Open(bob->sent()[0].data(), static_cast<int32_t>(bob->sent()[0].size()),
                      clear.data(), static_cast<int32_t>(clear.size()), &opened),
            OpenResult::kOpened);
}

}  // namespace
}  // namespace veq::test
