#include "support/trace_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/trace_listener.h"

namespace veq {
namespace {

using test::TraceListener;

// Every test starts without a connection and with an empty pending line, and
// with a listener on the trace port unless it says otherwise.
class TraceChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceDestroy();
    TraceAppend("\n");  // nothing listens yet: the line is dropped and cleared
    TraceEnsure();
    ASSERT_TRUE(listener_.Start()) << "trace port taken";
  }
  void TearDown() override {
    listener_.Stop();
    TraceDestroy();
  }

  TraceListener listener_;
};

TEST_F(TraceChannelTest, WriteSendsTheTextAsItIs) {
  EXPECT_EQ(TraceWrite("Render Pool is OK\n"), 18);
  EXPECT_EQ(TraceWrite("CreateChannel-Add Connector\n"), 28);
  EXPECT_EQ(TraceWrite(""), 0);
  EXPECT_EQ(listener_.Read(46), "Render Pool is OK\nCreateChannel-Add Connector\n");
}

TEST_F(TraceChannelTest, NullTextSendsNothingAndDoesNotConnect) {
  EXPECT_EQ(TraceWrite(nullptr), 0);
  EXPECT_FALSE(listener_.ConnectionWaiting(200));
}

// Appended tokens wait in the pending line, each followed by a blank, until
// a token that is exactly "\n". The marker written with TraceWrite right
// after the waiting tokens shows that they had not been sent yet.
TEST_F(TraceChannelTest, AppendedTokensWaitForTheLineEndToken) {
  struct Case {
    std::vector<const char*> waiting;  // appended before the marker
    std::vector<const char*> ending;   // appended after it; ends with "\n"
    std::string expected;
  } cases[] = {
      {{"Make Hole\t[OK]\n"}, {"Call Phone to ", "bob", "\n"},
       "|Make Hole\t[OK]\n Call Phone to  bob \n "},
      {{"alice", " Reject the Phone Call\n", "Time out on Register to P2P Server"},
       {"\n"},
       "|alice  Reject the Phone Call\n Time out on Register to P2P Server \n "},
      {{}, {"\n"}, "|\n "},
      {{"A\n\n", "\n\n"}, {"\n"}, "|A\n\n \n\n \n "},  // only "\n" alone ends the line
      {{""}, {nullptr, "\n"}, "|  \n "},                // empty and null tokens add a blank
  };
  for (const Case& c : cases) {
    for (const char* token : c.waiting) TraceAppend(token);
    ASSERT_EQ(TraceWrite("|"), 1);
    for (const char* token : c.ending) TraceAppend(token);
    EXPECT_EQ(listener_.Read(c.expected.size()), c.expected);
  }
}

// A token that does not fit behind the pending line sends the line early; a
// token longer than a whole line is cut to fit one.
TEST_F(TraceChannelTest, TokensThatDoNotFitNeverOverrunTheLine) {
  const std::string longest(kTraceLineCapacity - 1, 'c');  // with its blank, a full line
  struct Case {
    std::vector<std::string> tokens;  // the last one is "\n"
    std::string expected;
  } cases[] = {
      {{std::string(1000, 'a'), std::string(100, 'b'), "\n"},
       std::string(1000, 'a') + " " + std::string(100, 'b') + " \n "},
      {{longest, "\n"}, longest + " \n "},
      {{std::string(5000, 'c'), "\n"}, longest + " \n "},
      {{"x", std::string(5000, 'c'), "\n"}, "x " + longest + " \n "},
  };
  for (const Case& c : cases) {
    for (const std::string& token : c.tokens) TraceAppend(token.c_str());
    EXPECT_EQ(listener_.Read(c.expected.size()), c.expected);
  }
  // Nothing is left over in the line.
  TraceAppend("\n");
  EXPECT_EQ(listener_.Read(2), "\n ");
}

TEST_F(TraceChannelTest, WithoutListenerWritesAreLostAndTheNextWriteTriesAgain) {
  listener_.Stop();
  EXPECT_EQ(TraceWrite("lost\n"), 0);
  TraceAppend("Call Phone to ");
  TraceAppend("nobody");
  TraceAppend("\n");  // the line is dropped with its tokens

  ASSERT_TRUE(listener_.Start());
  EXPECT_EQ(TraceWrite("back\n"), 5);
  TraceAppend("\n");
  EXPECT_EQ(listener_.Read(7), "back\n\n ");
}

TEST_F(TraceChannelTest, AfterTheListenerGoesAwayAFailedSendReconnects) {
  EXPECT_EQ(TraceWrite("one\n"), 4);
  EXPECT_EQ(listener_.Read(4), "one\n");
  listener_.Stop();

  // The first send after the close may still be accepted by the kernel; the
  // one after the peer's reset fails, is lost and closes the connection.
  bool failed = false;
  for (int attempt = 0; attempt < 500 && !failed; ++attempt) {
    failed = TraceWrite("lost\n") == 0;
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(failed);

  ASSERT_TRUE(listener_.Start());
  EXPECT_EQ(TraceWrite("two\n"), 4);
  EXPECT_EQ(listener_.Read(4), "two\n");
}

// Writers on several threads share the connection and the pending line;
// every byte arrives and whole writes never interleave.
TEST_F(TraceChannelTest, ConcurrentWritersShareTheChannel) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 100;
  const std::string line = "Answer the Phone Call from peer\n";
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kLinesEach; ++i) {
        TraceEnsure();
        TraceWrite(line.c_str());
        TraceAppend("Make Hole\t[OK]\n");
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  TraceAppend("\n");

  const std::string appended = "Make Hole\t[OK]\n ";
  const size_t total = kThreads * kLinesEach * (line.size() + appended.size()) + 2;
  const std::string received = listener_.Read(total);
  ASSERT_EQ(received.size(), total);
  size_t whole = 0;
  for (size_t at = received.find(line); at != std::string::npos; at = received.find(line, at + 1)) ++whole;
  EXPECT_EQ(whole, static_cast<size_t>(kThreads * kLinesEach));
}

}  // namespace
}  // namespace veq
