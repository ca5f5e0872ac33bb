#include "phone/pending_expiry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/event_names.h"
#include "support/trace_channel.h"
#include "tests/phone/fake_host.h"
#include "tests/support/trace_listener.h"

namespace veq {
namespace {

using test::PhoneEvent;
using test::RecordingHost;

TEST(PendingExpiryTest, CodeAndTraceByKind) {
  static const struct {
    const char* kind;
    int32_t code;
    bool traced;
  } cases[] = {
      {"phone call", 101, false},  {"P2P recv", 116, false},    {"P2P register", 118, true},
      {"P2P connect", 1, false},  {"P2P first audio", 116, false}, {"P2P seal", 7, false},
      {"P2P peer word", 7, false},
      {"phone accept", 0, false},  {"phone reject", 0, false},  {"", 0, false},
      {"P2P Register", 0, false},  {"phone call ", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const ExpiryAction action = ExpiryActionFor(c.kind);
    EXPECT_EQ(action.code, c.code);
    EXPECT_EQ(action.traceRegisterTimeout, c.traced);
  }
}

TEST(PendingExpiryTest, ReportsEachExpiredRequestInOrder) {
  std::vector<PendingRequestPtr> expired;
  expired.push_back(MakePendingRequest(kRequestPhoneCall, "me", "bob", "chat-1", 0));
  expired.push_back(MakePendingRequest(kRequestP2PRecv, "bob", "me", "", 0));
  expired.push_back(MakePendingRequest("something else", "x", "y", "z", 0));
  RecordingHost host;
  ReportExpired(std::move(expired), &host);
  // The event names the request's peer, not its owner. The receive request was made with "bob" as
  // owner and "me" as peer, so "me" is reported.
  EXPECT_EQ(host.events, (std::vector<PhoneEvent>{{"bob", "chat-1", kEventInvitationNotAcked},
                                                  {"me", "", kEventAudioStopped},
                                                  {"y", "z", kEventOtherRequestExpired}}));
  // Without a host nothing is told and nothing breaks.
  std::vector<PendingRequestPtr> more;
  more.push_back(MakePendingRequest(kRequestPhoneCall, "me", "bob", "", 0));
  ReportExpired(std::move(more), nullptr);
}

// Listens on the trace port: runs serially.
class PendingExpiryTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.StartClean());
  }
  void TearDown() override { TraceDestroy(); }

  test::TraceListener listener_;
};

TEST_F(PendingExpiryTraceTest, OnlyARegistrationTimeOutWritesItsTraceLine) {
  RecordingHost host;
  // Each request is a temporary that is gone after its statement, so the events compared below
  // cannot depend on it.
  PerformExpiry(*MakePendingRequest(kRequestPhoneCall, "me", "bob", "chat", 0), &host);
  PerformExpiry(*MakePendingRequest(kRequestP2PRegister, "me", "bob", "", 0), &host);
  PerformExpiry(*MakePendingRequest(kRequestP2PRecv, "bob", "me", "", 0), &host);
  EXPECT_EQ(host.events, (std::vector<PhoneEvent>{{"bob", "chat", kEventInvitationNotAcked},
                                                  {"bob", "", kEventRegisterTimedOut},
                                                  {"me", "", kEventAudioStopped}}));
  // The line waits in the pending line until a line-end token sends it.
  TraceAppend("\n");
  const std::string expected = "Time out on Register to P2P Server \n ";
  // A trace line from the call or receive request would land in the same pending line and change
  // these bytes, so the comparison also shows that those two wrote nothing.
  EXPECT_EQ(listener_.Read(expected.size()), expected);
}

}  // namespace
}  // namespace veq
