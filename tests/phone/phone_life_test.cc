// The phone's life: set-up, start, identity, tear-down and destruction.
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "channel/channel_manager.h"
#include "phone/pending_request_table.h"
#include "phone/phone_singleton.h"
#include "tests/phone/phone_fixture.h"

namespace veq::test {
namespace {

using PhoneLifeTest = PhoneTest;

TEST_F(PhoneLifeTest, FreshPhoneIsIdleReadyAndStartsOnce) {
  // SetUp leaves a started phone, so a new one is made to see the state between set-up and start.
  phone_->Destroy();
  phone_ = MakePhone();
  ASSERT_NE(phone_, nullptr);
  EXPECT_EQ(phone_->CallState(), 0);
  EXPECT_TRUE(phone_->IsReady());
  EXPECT_FALSE(phone_->IsStarted());
  EXPECT_FALSE(phone_->IsInCall());
  EXPECT_NE(phone_->TickTimerId(), 0u);

  ASSERT_TRUE(phone_->Start());
  EXPECT_TRUE(phone_->IsStarted());
  // Taken as a base instead of expecting 1, because the phone of SetUp may have added to the
  // count.
  const int32_t made = Components().capture.life.made;
  EXPECT_TRUE(phone_->Start());  // at once, nothing made
  EXPECT_EQ(Components().capture.life.made, made);
  // HangUp while idle only clears started; a second Start makes no capture.
  EXPECT_TRUE(phone_->HangUp());
  EXPECT_FALSE(phone_->IsStarted());
  EXPECT_TRUE(phone_->Start());
  EXPECT_EQ(Components().capture.life.made, made);
  EXPECT_TRUE(host_.notices().empty());
}

TEST_F(PhoneLifeTest, ReservedOperationsDoNothing) {
  EXPECT_FALSE(phone_->Reserved5(1));
  EXPECT_FALSE(phone_->Reserved9(-1));
  IChannelEvents* events = phone_;
  EXPECT_FALSE(events->Reserved3(1, 2, 3));
  char name[64];
  EXPECT_EQ(phone_->GetEventName(1, name, sizeof name), 0);
  EXPECT_STREQ(name, "PHONE_FAILED_MAKE_HOLE");
  // An unknown code is reported by the result -1, while a known one returns 0 and fills the
  // buffer.
  EXPECT_EQ(phone_->GetEventName(101, name, sizeof name), -1);
  EXPECT_EQ(phone_->CallState(), 0);
}

TEST_F(PhoneLifeTest, SetIdentityReplacesWhatIsGiven) {
  const std::string shared = SharedLocalId();
  // Null arguments leave the current values in place, so the shared id must read the same before
  // and after.
  EXPECT_TRUE(phone_->SetIdentity(nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(SharedLocalId(), shared);
  FakeSender other;
  EXPECT_TRUE(phone_->SetIdentity("alice2", "chat2", &other, 0));
  EXPECT_EQ(SharedLocalId(), "alice2");
  // The new sender and identity carry the next message.
  ASSERT_TRUE(Deliver("bob", InvitationText(PeerInvitation{})));
  // Deliver passes sender_ along with the message, yet the reply leaves through the sender given
  // to SetIdentity.
  EXPECT_TRUE(sender_.texts().empty());
  ASSERT_EQ(other.Sent("bob", 16).size(), 1u);
  EXPECT_EQ(other.Sent("bob", 16)[0].from, "alice");  // the invitation's receiver id
  // The channel is the "chat" that came with the message, not the new "chat2", and 7 is the
  // default tag of Deliver.
  EXPECT_TRUE(host_.Has("incoming bob chat alice 7"));
}

TEST_F(PhoneLifeTest, SharedLocalIdWaitsForChannelManager) {
  // Destroy takes the channel manager with it, so the SetIdentity below finds none and the shared
  // id stays as it was. The phone is built by hand because MakePhone would go straight on to Init
  // and PostInit.
  phone_->Destroy();
  auto* phone = new Phone;
  thePhone = phone;
  phone_ = phone;
  phone->SetIdentity("early", nullptr, nullptr, 0);
  EXPECT_NE(SharedLocalId(), "early");
  phone->Init(&host_, "alice", "chat", nullptr, 0, &sender_);
  ASSERT_TRUE(phone->PostInit());
  phone->Init(&host_, "alice", "chat", nullptr, 0, &sender_);  // now with a manager
  EXPECT_EQ(SharedLocalId(), "alice");
}

// A codec that found no codec component is still a codec: the phone sets up
// and its calls connect, but nothing is encoded or decoded.
TEST_F(PhoneLifeTest, CodecWithoutCodecComponentsCarriesCallsWithoutSound) {
  phone_->Destroy();
  // Has to come before MakePhone, because the codec looks for its components while the phone is
  // set up.
  ASSERT_TRUE(VeqComponentsConfigure("codecs=none"));
  phone_ = MakePhone();
  ASSERT_NE(phone_, nullptr);
  EXPECT_TRUE(phone_->IsReady());
  EXPECT_TRUE(host_.notices().empty());
  ASSERT_TRUE(phone_->Start());

  FakeClient* bob = CallAndRegister("bob");
  ASSERT_NE(bob, nullptr);
  ConnectFromDispatcher(bob);
  EXPECT_TRUE(host_.Has("connected bob chat"));
  // Waits for at least six more frames after the connection: from 10, the count must reach 16.
  // Without this, an empty sent() could just mean that nothing had been captured yet.
  const int64_t captured = Components().capture.framesCaptured;
  ASSERT_TRUE(WaitUntil([&] { return Components().capture.framesCaptured > captured + 5; }));
  EXPECT_TRUE(bob->sent().empty());
  const std::vector<uint8_t> packet = AudioPacket(40);
  // The join lets the packet pass through the receive path before the render and codec counters
  // are read.
  std::thread([&] { bob->FireData(packet.data(), static_cast<int32_t>(packet.size())); }).join();
  EXPECT_EQ(Components().render.writeCalls, 0);
  for (const auto& codec : Components().codecs) {
    EXPECT_EQ(codec.life.Live(), 0);
    EXPECT_EQ(codec.encodeCalls + codec.decodeCalls, 0);
  }
}

TEST_F(PhoneLifeTest, CaptureThatCannotBeOpenedTearsDownWithEvent20) {
  phone_->Destroy();
  phone_ = MakePhone();
  ASSERT_NE(phone_, nullptr);
  // Set after the set-up has succeeded, so that Start is the step that fails.
  ASSERT_TRUE(VeqComponentsConfigure("capture_factory=fail"));
  EXPECT_FALSE(phone_->Start());
  // Comparing the whole list also proves that no other notice was sent. The dashes stand for a
  // null peer and a null channel, as the event belongs to no call.
  EXPECT_EQ(host_.notices(), std::vector<std::string>{"event - - 20"});
  // After the tear-down every call operation fails.
  EXPECT_FALSE(phone_->Call("bob", "chat", 0));
  EXPECT_FALSE(phone_->HangUp());
  EXPECT_FALSE(Deliver("bob", InvitationText(PeerInvitation{})));
  // Neither the refused call nor the refused invitation got as far as making a P2P client.
  EXPECT_EQ(FakeClients::Count(), 0u);
  // A second tear-down releases nothing twice.
  EXPECT_TRUE(phone_->Teardown());
  EXPECT_EQ(Components().codecs[0].life.Live(), 0);
  EXPECT_TRUE(phone_->Destroy());
  EXPECT_EQ(Components().render.life.Live(), 0);
}

TEST_F(PhoneLifeTest, DestroyReleasesEverythingAndAllowsANewPhone) {
  FakeClient* bob = CallAndRegister("bob");
  ASSERT_NE(bob, nullptr);
  ConnectFromDispatcher(bob);
  // Makes sure capture is delivering frames, so that Destroy has to stop a running capture in the
  // middle of a connected call.
  ASSERT_TRUE(WaitUntil([&] { return Components().capture.framesCaptured > 0; }));
  EXPECT_TRUE(phone_->Destroy());
  EXPECT_EQ(thePhone, nullptr);
  // The fake client can still be asked after the phone has let go of it.
  EXPECT_TRUE(bob->released());
  EXPECT_EQ(Components().capture.life.Live(), 0);
  EXPECT_EQ(Components().render.life.Live(), 0);
  for (const auto& codec : Components().codecs) EXPECT_EQ(codec.life.Live(), 0);
  // False means that there was no manager left to destroy.
  EXPECT_FALSE(DestroyChannelManager());  // destroyed with the phone

  // phone_ must be set again, since CallAndRegister works through it and it still holds the
  // destroyed phone.
  phone_ = MakePhone();
  ASSERT_NE(phone_, nullptr);
  ASSERT_TRUE(phone_->Start());
  EXPECT_NE(CallAndRegister("carol"), nullptr);
  // Type 1 is the invitation. Both phones share sender_, so the count goes by receiver and leaves
  // out the one sent to bob.
  EXPECT_EQ(sender_.Sent("carol", 1).size(), 1u);
}

}  // namespace
}  // namespace veq::test
