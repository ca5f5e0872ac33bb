// A host that calls back into the phone from inside a notification or a chat
// send, on whichever thread delivered it: no deadlock, and nothing the phone
// still walks or uses is freed under it.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "channel/channel_manager.h"
#include "phone/message_types.h"
#include "phone/phone_singleton.h"
#include "support/trace_channel.h"
#include "tests/phone/phone_fixture.h"
#include "tests/support/trace_listener.h"

namespace veq::test {
namespace {

using ReentryTest = PhoneTest;

TEST_F(ReentryTest, HangUpInsideCallConnectedOnDispatcher) {
  FakeClient* bob = CallAndRegister("bob");
  ASSERT_NE(bob, nullptr);
  std::atomic<bool> hungUp{false};
  host_.SetHook([&](const std::string& notice) {
    if (notice == "connected bob chat") hungUp = thePhone->HangUp();
  });
  ConnectFromDispatcher(bob);
  EXPECT_TRUE(hungUp);
  EXPECT_TRUE(bob->released());
  EXPECT_FALSE(phone_->IsInCall());
  EXPECT_EQ(sender_.Sent("bob", kHangUpMessage).size(), 1u);
  EXPECT_FALSE(phone_->IsStarted());
}

TEST_F(ReentryTest, DestroyInsideCallConnectedOnDispatcher) {
  FakeClient* bob = CallAndRegister("bob");
  ASSERT_NE(bob, nullptr);
  host_.SetHook([&](const std::string& notice) {
    if (notice == "connected bob chat") thePhone->Destroy();
  });
  ConnectFromDispatcher(bob);
  EXPECT_EQ(thePhone, nullptr);
  EXPECT_TRUE(bob->released());
  EXPECT_EQ(Components().capture.life.Live(), 0);
  EXPECT_FALSE(DestroyChannelManager());
}

// Two requests expire on one tick; the host hangs up on the first report.
TEST_F(ReentryTest, HangUpInsidePhoneEventDuringTick) {
  ASSERT_TRUE(phone_->Call("bob", "chat", 0));
  ASSERT_TRUE(phone_->Call("carol", "chat", 0));
  host_.SetHook([&](const std::string& notice) {
    if (notice == "event bob  118") thePhone->HangUp();
  });
  Tick(5);
  EXPECT_EQ(host_.notices(),
            (std::vector<std::string>{"event bob  118", "event carol  118"}));
  EXPECT_FALSE(phone_->IsInCall());
  EXPECT_FALSE(GetChannelManager()->HasChannels());
}

// The host destroys the phone on the first report: the rest of the tick's
// reports belong to a phone that is gone and are not delivered.
TEST_F(ReentryTest, DestroyInsidePhoneEventDuringTick) {
  ASSERT_TRUE(phone_->Call("bob", "chat", 0));
  ASSERT_TRUE(phone_->Call("carol", "chat", 0));
  host_.SetHook([&](const std::string& notice) {
    if (notice == "event bob  118") thePhone->Destroy();
  });
  const uint32_t timer = phone_->TickTimerId();
  for (int i = 0; i < 5; ++i) TickTimer::Fire(timer);
  EXPECT_EQ(thePhone, nullptr);
  EXPECT_EQ(host_.notices(), std::vector<std::string>{"event bob  118"});
  TickTimer::Fire(timer);  // the destroyed phone's timer no longer ticks
  EXPECT_EQ(host_.notices().size(), 1u);
}

// The invitation is sent without the lock; a host that hangs up or destroys
// the phone from inside the send leaves the phone consistent.
TEST_F(ReentryTest, HangUpInsideInvitationSend) {
  sender_.SetHook([&](const FakeSender::Text& text) {
    int32_t type = 0;
    if (ReadPhoneMessageType(text.data.c_str(), &type) && type == kInvitationMessage) {
      thePhone->HangUp();
    }
  });
  FakeClient* bob = CallAndRegister("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_TRUE(bob->released());
  EXPECT_FALSE(phone_->IsInCall());
  EXPECT_EQ(sender_.Sent("bob", kHangUpMessage).size(), 1u);
}

// Listens on the trace port: runs serially.
class ReentryTraceTest : public PhoneTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.StartClean());
    PhoneTest::SetUp();
  }
  void TearDown() override {
    PhoneTest::TearDown();
    TraceDestroy();
  }

  test::TraceListener listener_;
};

// The host hangs up on its own thread while the invitation is on its way (the
// send holds no lock): the invitation went out, so the call's trace line goes
// too, and with it whatever earlier steps left in the pending line.
TEST_F(ReentryTraceTest, HangUpDuringTheInvitationSendKeepsTheCallsTraceLine) {
  // HangUp returns once the channel's client is released, which waits for
  // the registration report that is sending: the send goes on once the call
  // has ended.
  std::thread hangingUp;
  sender_.SetHook([&](const FakeSender::Text& text) {
    int32_t type = 0;
    if (ReadPhoneMessageType(text.data.c_str(), &type) && type == kInvitationMessage) {
      hangingUp = std::thread([] { thePhone->HangUp(); });
      while (thePhone->IsInCall()) std::this_thread::yield();
    }
  });
  FakeClient* bob = CallAndRegister("bob");
  ASSERT_TRUE(hangingUp.joinable());
  hangingUp.join();
  ASSERT_NE(bob, nullptr);
  EXPECT_TRUE(bob->released());
  EXPECT_FALSE(phone_->IsInCall());
  // The line is posted: read until it comes, for a few seconds at most, so
  // that a busy machine's late delivery is no failure.
  const std::string line = "Call Phone to  bob \n ";
  std::string traced;
  for (int i = 0; i < 50 && traced.find(line) == std::string::npos; ++i) {
    traced += listener_.Read(1 << 16, 100);
  }
  EXPECT_NE(traced.find(line), std::string::npos) << traced;
}

// A host that hangs up from inside the accept's send (the accept goes out
// while the answer has let go of the lock): no channel is made, the phone
// stays idle, and the caller, told "accepted", hears the hang-up.
TEST_F(ReentryTest, HangUpInsideAcceptSend) {
  sender_.SetHook([&](const FakeSender::Text& text) {
    int32_t type = 0;
    if (ReadPhoneMessageType(text.data.c_str(), &type) && type == kAcceptMessage) {
      thePhone->HangUp();
    }
  });
  ASSERT_TRUE(Deliver("bob", InvitationText(PeerInvitation{})));
  EXPECT_FALSE(phone_->Answer("bob", "chat", 1));
  EXPECT_FALSE(phone_->IsInCall());
  EXPECT_FALSE(GetChannelManager()->HasChannels());
  EXPECT_EQ(sender_.Sent("bob", kHangUpMessage).size(), 1u);
}

TEST_F(ReentryTest, DestroyInsideInvitationSend) {
  sender_.SetHook([&](const FakeSender::Text& text) {
    int32_t type = 0;
    if (ReadPhoneMessageType(text.data.c_str(), &type) && type == kInvitationMessage) {
      thePhone->Destroy();
    }
  });
  FakeClient* bob = CallAndRegister("bob");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(thePhone, nullptr);
  EXPECT_TRUE(bob->released());
}

// The host answers from inside OnIncomingCall; the 10 ms pause lets go of the
// lock and the answer goes on.
TEST_F(ReentryTest, AnswerInsideIncomingCall) {
  host_.SetHook([&](const std::string& notice) {
    if (notice == "incoming bob chat alice 7") thePhone->Answer("bob", "chat", 1);
  });
  ASSERT_TRUE(Deliver("bob", InvitationText(PeerInvitation{})));
  EXPECT_EQ(sender_.Sent("bob", kAcceptMessage).size(), 1u);
  EXPECT_TRUE(phone_->IsInCall());
  ASSERT_NE(FakeClients::Latest("bob"), nullptr);
}

}  // namespace
}  // namespace veq::test
