// No exception crosses the host boundary: CreatePhone and the IPhone
// operations turn every throw inside them, running out of memory included,
// into a failure, and a host callback that throws is dropped where the phone
// called it.
//
// Out of memory is played by this program's operator new, which throws on
// the n-th allocation of the test's thread once armed; each case tries every
// n until the operation gets through without a failed allocation.
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "channel/channel_manager.h"
#include "phone/message_types.h"
#include "phone/phone_singleton.h"
#include "tests/phone/phone_fixture.h"

namespace {

// Allocations left before one fails on this thread; negative: none fails.
thread_local long allocationsBeforeFailure = -1;

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (allocationsBeforeFailure >= 0 && allocationsBeforeFailure-- == 0) throw std::bad_alloc();
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace veq::test {
namespace {

constexpr long kMostAllocations = 5000;  // more than any one operation makes

// Runs `operation` with the n-th allocation failing, for n = 0, 1, 2 ... until
// it runs without a failure; `reset` puts the phone back before each try.
// Returns how many tries failed an allocation. Fails the test when an
// exception leaves the operation.
template <typename Operation, typename Reset>
long FailEachAllocation(Operation operation, Reset reset) {
  for (long n = 0; n < kMostAllocations; ++n) {
    reset();
    allocationsBeforeFailure = n;
    bool escaped = false;
    try {
      operation();
    } catch (...) {
      escaped = true;
    }
    const bool failedOne = allocationsBeforeFailure < 0;
    allocationsBeforeFailure = -1;
    EXPECT_FALSE(escaped) << "an exception left the operation at allocation " << n;
    if (escaped) return n;
    if (!failedOne) return n;
  }
  ADD_FAILURE() << "the operation never ran through";
  return kMostAllocations;
}

using NoThrowTest = PhoneTest;

TEST_F(NoThrowTest, CreatePhoneRunningOutOfMemoryGivesNull) {
  thePhone->Destroy();
  phone_ = nullptr;
  const std::string longText(200, 'x');  // texts too long to be kept inline
  const long tries = FailEachAllocation(
      [&] {
        IPhone* phone = CreatePhone(&host_, longText.c_str(), longText.c_str(), "10.9.8.7", 6060,
                                    &sender_);
        EXPECT_TRUE(phone == nullptr || phone == GetPhone());
      },
      [] {
        if (thePhone) thePhone->Destroy();
      });
  EXPECT_GT(tries, 3);
  ASSERT_NE(thePhone, nullptr);  // the last try ran through
  EXPECT_TRUE(thePhone->IsReady());
  phone_ = thePhone;
}

// Every IPhone operation of a call, with each of its allocations failing:
// nothing escapes, and afterwards a hang-up brings the phone back to a state
// in which a whole call works.
TEST_F(NoThrowTest, CallOperationsRunningOutOfMemoryFail) {
  const std::string invitation = InvitationText(PeerInvitation{});
  auto fresh = [&] {
    phone_->HangUp();
    FakeClients::Clear();
  };
  static const char* const kOperations[] = {"Call", "OnMessage", "Answer", "HangUp"};
  for (const char* operation : kOperations) {
    SCOPED_TRACE(operation);
    const std::string name = operation;
    FailEachAllocation(
        [&] {
          if (name == "Call") {
            phone_->Call("bob", "chat", 0);
          } else if (name == "OnMessage") {
            Deliver("bob", invitation);
          } else if (name == "Answer") {
            phone_->Answer("bob", "chat", 1);
          } else {
            phone_->HangUp();
          }
        },
        [&] {
          fresh();
          if (name == "Answer") Deliver("bob", invitation);
          if (name == "HangUp") phone_->Call("bob", "chat", 0);
        });
  }
  fresh();
  sender_.Clear();
  FakeClient* carol = CallAndRegister("carol");
  ASSERT_NE(carol, nullptr);
  EXPECT_EQ(sender_.Sent("carol", kInvitationMessage).size(), 1u);
  ConnectFromDispatcher(carol);
  EXPECT_TRUE(host_.Has("connected carol chat"));
}

// A host whose callbacks throw: each throw is dropped where the phone called
// the host, and the call goes on.
TEST_F(NoThrowTest, HostCallbacksThatThrowAreDropped) {
  host_.SetHook([](const std::string&) { throw std::runtime_error("host"); });
  EXPECT_TRUE(Deliver("bob", InvitationText(PeerInvitation{})));
  EXPECT_TRUE(host_.Has("incoming bob chat alice 7"));
  sender_.SetHook([](const FakeSender::Text&) { throw std::runtime_error("chat"); });
  EXPECT_TRUE(phone_->Answer("bob", "chat", 1));
  EXPECT_EQ(sender_.Sent("bob", kAcceptMessage).size(), 1u);
  FakeClient* bob = FakeClients::Latest("bob");
  ASSERT_NE(bob, nullptr);
  ConnectFromDispatcher(bob);  // the notification throws on the dispatcher
  EXPECT_TRUE(host_.Has("connected bob chat"));

  // The invitation's send is called directly: a throw there is a text that
  // was not sent, and the watch over it reports 101.
  EXPECT_FALSE(CallAndRegister("carol") == nullptr);
  EXPECT_EQ(sender_.Sent("carol", kInvitationMessage).size(), 1u);
  Tick(12);
  EXPECT_TRUE(host_.Has("event carol chat 101"));
  sender_.SetHook(nullptr);
  host_.SetHook(nullptr);
  EXPECT_TRUE(phone_->HangUp());
  EXPECT_FALSE(phone_->IsInCall());
}

}  // namespace
}  // namespace veq::test
