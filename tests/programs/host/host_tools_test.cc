// The pieces of veq-host and the chat relay that need no phone library: the
// relay framing, the command and option parsers, the JSON lines, and the relay
// itself carrying texts between real clients over a Unix socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/host/command.h"
#include "apps/host/json_line.h"
#include "apps/host/line_output.h"
#include "apps/host/options.h"
#include "apps/host/relay_client.h"
#include "apps/host/relay_frame.h"
#include "apps/host/relay_server.h"

namespace veq::host {
namespace {

using namespace std::chrono_literals;

// A frame is three 32-bit lengths, low byte first, followed by the three fields with no
// separators: 12 + 1 + 2 + 3 = 18 bytes.
TEST(RelayFrame, EncodesLengthsThenBytes) {
  std::string out;
  ASSERT_TRUE(EncodeFrame("A", "BC", "x\ny", &out));
  // The explicit size is needed because the header holds zero bytes, at which a plain C string
  // would end. The literals are split so that the hex escape before the sender does not swallow
  // its letter A as another digit.
  const std::string expected(
      "\x01\x00\x00\x00"  // sender length 1
      "\x02\x00\x00\x00"  // receiver length 2
      "\x03\x00\x00\x00"  // text length 3
      "A"                 // sender
      "BC"                // receiver
      "x\ny",             // text, line feed kept
      18);
  EXPECT_EQ(out, expected);
}

// Identities and texts have separate limits, and a length equal to the limit is still allowed. A
// refused frame leaves the output untouched, so a caller never ends up with half a frame in its
// buffer.
TEST(RelayFrame, RefusesFieldsBeyondTheirLimits) {
  std::string out = "kept";
  EXPECT_FALSE(EncodeFrame(std::string(kMaxIdentityBytes + 1, 'a'), "B", "t", &out));
  EXPECT_FALSE(EncodeFrame("A", std::string(kMaxIdentityBytes + 1, 'b'), "t", &out));
  EXPECT_FALSE(EncodeFrame("A", "B", std::string(kMaxTextBytes + 1, 't'), &out));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(EncodeFrame("A", "B", std::string(kMaxTextBytes, 't'), &out));
}

TEST(RelayFrame, DecodesFramesArrivingByteByByte) {
  // 20 bytes: 15 for the marker, then a line feed, 1, a line feed, a zero and FF. The explicit
  // length keeps the zero and what follows it.
  const std::string text("@phone message@\n1\n\0\xff", 20);
  std::string stream;
  // EncodeFrame appends, so the three frames form one stream. A hello names only a sender, a
  // welcome only a receiver.
  ASSERT_TRUE(EncodeFrame("A", "", "", &stream));  // a hello
  ASSERT_TRUE(EncodeFrame("A", "B", text, &stream));
  ASSERT_TRUE(EncodeFrame("", "B", "", &stream));  // a welcome

  FrameDecoder decoder;
  std::vector<RelayFrame> frames;
  // Feeding single bytes makes each length and field arrive split at every possible place.
  for (const char byte : stream) {
    decoder.Append(&byte, 1);
    RelayFrame frame;
    // Declared outside the loop so that the value which ended it can be checked: running out of
    // bytes is normal, an error is not.
    FrameDecoder::Result result;
    while ((result = decoder.Next(&frame)) == FrameDecoder::Result::kFrame) frames.push_back(frame);
    ASSERT_EQ(result, FrameDecoder::Result::kNeedMore);
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].IsHello());
  EXPECT_EQ(frames[0].sender, "A");
  EXPECT_FALSE(frames[1].IsHello());
  EXPECT_FALSE(frames[1].IsWelcome());
  EXPECT_EQ(frames[1].receiver, "B");
  EXPECT_EQ(frames[1].text, text);
  EXPECT_TRUE(frames[2].IsWelcome());
  // Finished frames are removed from the buffer, so nothing is left after the last one.
  EXPECT_EQ(decoder.BufferedBytes(), 0u);
}

TEST(RelayFrame, LengthBeyondLimitBreaksTheStream) {
  // Only the 12 header bytes are given. The length 01 00 01 00 is 1 + 65536, and the decoder must
  // refuse it at once instead of waiting for that much text.
  std::string stream(
      "\x01\x00\x00\x00"
      "\x01\x00\x00\x00"
      "\x01\x00\x01\x00",  // text length 65537, one past the limit
      12);
  FrameDecoder decoder;
  decoder.Append(stream.data(), stream.size());
  RelayFrame frame;
  EXPECT_EQ(decoder.Next(&frame), FrameDecoder::Result::kError);
  std::string good;
  EncodeFrame("A", "B", "t", &good);
  // The error is permanent. Once a length cannot be believed, the start of the next frame is
  // unknown, so even a well-formed frame appended later is not decoded.
  decoder.Append(good.data(), good.size());
  EXPECT_EQ(decoder.Next(&frame), FrameDecoder::Result::kError);
}

// Words are separated by runs of spaces or tabs, but chat text is taken as it stands, with its
// double space. The receive form also resolves escapes: the typed characters \x41 become the
// letter A. Blank lines and comments parse successfully as kNone, so a caller need not treat them
// as errors.
TEST(Command, ParsesEveryForm) {
  struct Case {
    const char* line;
    CommandKind kind;
    const char* peer;
    // An empty string stands for no channel given; the check on hasChannel is derived from it.
    const char* channel;
    // Stays 0 for commands that take no number.
    int32_t number;
    const char* text;
  } cases[] = {
      {"call B", CommandKind::kCall, "B", "", 0, ""},
      {"  call\tB  room-7 ", CommandKind::kCall, "B", "room-7", 0, ""},
      {"answer A 1", CommandKind::kAnswer, "A", "", 1, ""},
      {"answer A 3 room", CommandKind::kAnswer, "A", "room", 3, ""},
      {"answer A 2", CommandKind::kAnswer, "A", "", 2, ""},  // the phone refuses it, not the parser
      {"hangup", CommandKind::kHangUp, "", "", 0, ""},
      {"hangup\r", CommandKind::kHangUp, "", "", 0, ""},
      {"start", CommandKind::kStart, "", "", 0, ""},
      {"state", CommandKind::kState, "", "", 0, ""},
      {"stats", CommandKind::kStats, "", "", 0, ""},
      {"event-name -1", CommandKind::kEventName, "", "", -1, ""},
      {"chat B hello  world", CommandKind::kChat, "B", "", 0, "hello  world"},
      {"receive A @phone message@\\n4\\n0\\x41", CommandKind::kReceive, "A", "", 0,
       "@phone message@\n4\n0A"},
      {"create", CommandKind::kCreate, "", "", 0, ""},
      {"destroy", CommandKind::kDestroy, "", "", 0, ""},
      {"quit", CommandKind::kQuit, "", "", 0, ""},
      {"", CommandKind::kNone, "", "", 0, ""},
      {"   ", CommandKind::kNone, "", "", 0, ""},
      {"# a comment", CommandKind::kNone, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Command command;
    std::string error;
    ASSERT_TRUE(ParseCommand(c.line, &command, &error)) << error;
    EXPECT_EQ(command.kind, c.kind);
    EXPECT_EQ(command.peer, c.peer);
    EXPECT_EQ(command.channel, c.channel);
    EXPECT_EQ(command.hasChannel, *c.channel != '\0');
    EXPECT_EQ(command.number, c.number);
    EXPECT_EQ(command.text, c.text);
  }
}

TEST(Command, RejectsMalformedLines) {
  const char* lines[] = {
      "dial B",             // unknown word
      "call",               // no peer
      "call B room extra",  // too many words
      "answer A",           // no answer
      "answer A yes",       // answer not a number
      "answer A 99999999999",
      "hangup now",
      "event-name",
      "chat",
      "receive A bad\\q",   // unknown escape
      "receive A cut\\x4",  // cut escape
      "receive A end\\",
  };
  // A refusal must also explain itself, so each line has to leave a message. The value 99999999999
  // is all digits but exceeds the 32-bit maximum of 2147483647, which must be refused rather than
  // wrapped.
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    Command command;
    std::string error;
    EXPECT_FALSE(ParseCommand(line, &command, &error));
    EXPECT_FALSE(error.empty());
  }
}

TEST(Json, EscapesEveryByteThatIsNotPrintableAscii) {
  struct Case {
    // A std::string rather than a C string, because one case begins with a zero byte.
    std::string bytes;
    const char* json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"1\n2\r3\t", "\"1\\n2\\r3\\t\""},
      {std::string("\0\x01\x7f", 3), "\"\\u0000\\u0001\\u007f\""},
      {"\xe9\xff", "\"\\u00e9\\u00ff\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(c.bytes, &out);
    EXPECT_EQ(out, c.json);
  }
}

TEST(Json, LineStartsWithKindOpAndTime) {
  // A null pointer is written as null and an empty string as "", so a reader of the line can tell
  // a missing value from an empty one.
  const std::string line = JsonLine("notify", "OnPhoneEvent")
                               .NullableText("peerId", nullptr)
                               .Text("hostChannel", "")
                               .Int("code", 118)
                               .Bool("flag", true)
                               .Finish();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. The time itself changes from run to run, so the line is checked in two parts around it,
  // the second including the closing line feed.
  EXPECT_EQ(line.rfind("{\"kind\":\"notify\",\"op\":\"OnPhoneEvent\",\"time_ms\":", 0), 0u) << line;
  EXPECT_NE(line.find(",\"peerId\":null,\"hostChannel\":\"\",\"code\":118,\"flag\":true}\n"),
            std::string::npos)
      << line;
}

TEST(Options, ReadsEveryOptionInBothForms) {
  const char* argv[] = {"veq-host", "--id", "A", "--channel=room", "--components", "m.so",
                        "--components-options", "source=A", "--relay=/r", "--auto-answer", "1",
                        "--library", "l.so", "--server", "198.18.0.1", "--server-port=6060",
                        "--no-start"};
  HostOptions options;
  std::string error;
  // 17 is the number of entries in argv, program name included, and must change with the list.
  ASSERT_TRUE(ParseOptions(17, argv, &options, &error)) << error;
  EXPECT_EQ(options.localId, "A");
  EXPECT_EQ(options.hostChannel, "room");
  EXPECT_EQ(options.componentsPath, "m.so");
  EXPECT_TRUE(options.hasComponentsOptions);
  // The value contains an equals sign of its own and has to come through whole.
  EXPECT_EQ(options.componentsOptions, "source=A");
  EXPECT_EQ(options.relayPath, "/r");
  EXPECT_EQ(options.autoAnswer, 1);
  EXPECT_EQ(options.libraryPath, "l.so");
  EXPECT_EQ(options.serverAddress, "198.18.0.1");
  EXPECT_EQ(options.serverPort, 6060);
  EXPECT_FALSE(options.start);
}

// Values are checked while parsing: 70000 does not fit a 16-bit port, and 60x has a trailing
// letter. An auto-answer of 2 is refused here, although the answer command accepts the same
// number.
TEST(Options, RejectsBadCommandLines) {
  const std::vector<std::vector<const char*>> lines = {
      {"veq-host"},                                 // no identity
      {"veq-host", "--id"},                         // missing value
      {"veq-host", "--id", "A", "--auto-answer", "2"},
      {"veq-host", "--id", "A", "--server-port", "70000"},
      {"veq-host", "--id", "A", "--server-port", "60x"},
      {"veq-host", "--id", "A", "--bogus", "1"},
  };
  for (const auto& argv : lines) {
    HostOptions options;
    std::string error;
    EXPECT_FALSE(ParseOptions(static_cast<int>(argv.size()), argv.data(), &options, &error));
    EXPECT_FALSE(error.empty());
  }
}

// A relay on a socket in a fresh temporary folder, served by its own thread.
class ChatRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a pointer to a literal, because mkdtemp replaces the X characters
    // in place.
    char folder[] = "/tmp/veq-relay-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    path_ = folder_ + "/relay.sock";
    ASSERT_EQ(pipe(stop_), 0);
    std::string error;
    // Listening starts before the thread does, so a client can connect as soon as SetUp returns,
    // even if the relay's loop is not running yet.
    ASSERT_TRUE(server_.Listen(path_, &error)) << error;
    thread_ = std::thread([this] { server_.Run(stop_[0]); });
  }

  void TearDown() override {
    // Not joinable when SetUp stopped at an earlier failure; there is then no loop to wake.
    if (thread_.joinable()) {
      // One byte in the pipe makes the relay's loop return. The join comes before the pipe is
      // closed, since the loop uses its read end until then.
      [[maybe_unused]] const ssize_t ignored = write(stop_[1], "x", 1);
      thread_.join();
    }
    close(stop_[0]);
    close(stop_[1]);
    // Removes the folder only if it is empty, so this works once the relay's socket file is gone.
    rmdir(folder_.c_str());
  }

  // Collects what one client receives.
  struct Inbox {
    // Guards the flags and the frames, which the client's reader thread changes while the test
    // thread waits on them.
    std::mutex mutex;
    std::condition_variable changed;
    bool welcomed = false;
    bool closed = false;
    std::vector<RelayFrame> frames;

    // The callbacks hold a pointer to this inbox, so it must stay alive and in place until the
    // client has stopped.
    RelayClient::Handlers Handlers() {
      return {[this] { Update([this] { welcomed = true; }); },
              [this](RelayFrame frame) { Update([&] { frames.push_back(std::move(frame)); }); },
              [this](const std::string&) { Update([this] { closed = true; }); }};
    }
    template <typename F>
    void Update(F change) {
      // Changing the state and notifying under the lock means a waiting test cannot miss the
      // change.
      std::lock_guard<std::mutex> hold(mutex);
      change();
      changed.notify_all();
    }
    template <typename P>
    bool WaitFor(P predicate) {
      std::unique_lock<std::mutex> hold(mutex);
      // The predicate runs with the mutex held, so it may read the frames directly but must not
      // call Update. It is tested before the first wait, so an event that has already happened
      // counts. False means 10 seconds went by.
      return changed.wait_for(hold, 10s, predicate);
    }
  };

  void Connect(RelayClient* client, const std::string& identity, Inbox* inbox) {
    std::string error;
    ASSERT_TRUE(client->Connect(path_, identity, &error)) << error;
    client->Start(inbox->Handlers());
    // Waiting for the welcome matters because texts for an absent receiver are dropped: a text
    // sent before the relay knows this identity could be lost.
    ASSERT_TRUE(inbox->WaitFor([inbox] { return inbox->welcomed; }));
  }

  std::string folder_;
  std::string path_;
  int stop_[2] = {-1, -1};
  RelayServer server_{nullptr};
  std::thread thread_;
};

TEST_F(ChatRelay, CarriesExactBytesAndDropsTextsForAbsentReceivers) {
  Inbox inboxA, inboxB;  // outlive the clients' reader threads
  RelayClient a, b;
  Connect(&a, "A", &inboxA);
  Connect(&b, "B", &inboxB);

  // The result counts the bytes handed to the relay and says nothing about delivery.
  EXPECT_EQ(a.SendChatText("A", "nobody", "lost", 4), 4);  // the relay took it
  // 31 bytes: the 30 spelled out plus the literal's own terminating zero, so the text carries both
  // a byte above 7F and a zero.
  const std::string text("@phone message@\n16\n0\nA\n0\nB\n0\n\xe9", 31);
  EXPECT_EQ(a.SendChatText("A", "B", text.data(), static_cast<int32_t>(text.size())),
            static_cast<int32_t>(text.size()));
  // Exactly one frame: the text for the absent receiver must not turn up here either.
  ASSERT_TRUE(inboxB.WaitFor([&] { return inboxB.frames.size() == 1; }));
  EXPECT_EQ(inboxB.frames[0].sender, "A");
  EXPECT_EQ(inboxB.frames[0].receiver, "B");
  EXPECT_EQ(inboxB.frames[0].text, text);

  // A's connection survived the dropped text: B can still reach it.
  EXPECT_GT(b.SendChatText("B", "A", "back", 4), 0);
  ASSERT_TRUE(inboxA.WaitFor([&] { return inboxA.frames.size() == 1; }));
  EXPECT_EQ(inboxA.frames[0].text, "back");
  a.Stop();
  // After Stop a send reports 0 bytes taken.
  EXPECT_EQ(a.SendChatText("A", "B", "late", 4), 0);
}

// Four threads send through one client and so share one connection. If the writes of two frames
// mixed, the lengths in the stream would no longer match its content and decoding would break.
TEST_F(ChatRelay, FramesFromConcurrentSendersArriveWhole) {
  constexpr int kSenders = 4;
  constexpr int kTextsEach = 200;
  Inbox inboxA, inboxB;  // outlive the clients' reader threads
  RelayClient a, b;
  Connect(&a, "A", &inboxA);
  Connect(&b, "B", &inboxB);

  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    // The sender number is captured by value because the loop changes it while the threads run.
    senders.emplace_back([&a, s] {
      for (int i = 0; i < kTextsEach; ++i) {
        // Each text carries its sender, its index and a filler whose length follows from the
        // index, for example 100 * 37 % 3000 = 700. The receiver can thus work out the expected
        // size by itself.
        const std::string text = std::to_string(s) + "\n" + std::to_string(i) + "\n" +
                                 std::string(static_cast<size_t>(i * 37 % 3000), 'p');
        a.SendChatText("A", "B", text.data(), static_cast<int32_t>(text.size()));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  // 4 * 200 = 800 frames; a lost one makes this wait time out.
  ASSERT_TRUE(inboxB.WaitFor([&] { return inboxB.frames.size() == kSenders * kTextsEach; }));

  // The next index expected from each sender. Senders may interleave freely, but within one sender
  // the indexes must run 0, 1, 2 and so on.
  std::vector<int> next(kSenders, 0);
  for (const RelayFrame& frame : inboxB.frames) {
    const size_t first = frame.text.find('\n');
    const size_t second = frame.text.find('\n', first + 1);
    ASSERT_NE(second, std::string::npos);
    const int s = std::atoi(frame.text.substr(0, first).c_str());
    const int i = std::atoi(frame.text.substr(first + 1, second - first - 1).c_str());
    ASSERT_EQ(i, next[s]) << "texts of one sender arrive in order";
    // What remains after the second line feed is the filler, so a cut or merged text shows up as a
    // wrong length.
    EXPECT_EQ(frame.text.size() - second - 1, static_cast<size_t>(i * 37 % 3000));
    ++next[s];
  }
}

TEST_F(ChatRelay, ClientThatBreaksTheFramingIsDisconnectedAlone) {
  Inbox inboxA, inboxB;  // outlive the clients' reader threads
  RelayClient a, b;
  Connect(&a, "A", &inboxA);
  Connect(&b, "B", &inboxB);

  // A raw connection: a valid hello, then a header whose receiver length is
  // past the limit.
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string bytes;
  ASSERT_TRUE(EncodeFrame("R", "", "", &bytes));
  bytes.append("\x01\x00\x00\x00"   // sender length 1
               "\x01\x04\x00\x00"   // receiver length 1025, one past the limit
               "\x00\x00\x00\x00",  // text length 0
               12);
  // MSG_NOSIGNAL turns a connection closed early into a failed check instead of a SIGPIPE that
  // ends the test program.
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  // The relay answers the hello with a welcome, then ends the connection.
  std::string received;
  char chunk[256];
  // Reads until the relay closes its side. The loop has no timeout, so a relay that kept the
  // connection open would leave the test waiting here.
  for (ssize_t n; (n = recv(fd, chunk, sizeof chunk, 0)) > 0;) received.append(chunk, static_cast<size_t>(n));
  close(fd);
  std::string welcome;
  EncodeFrame("", "R", "", &welcome);
  // An exact match shows that the hello was answered before the bad header was met, and that
  // nothing else was sent before the close.
  EXPECT_EQ(received, welcome);

  // The two well-behaved clients connected earlier and must still reach each other through the
  // same relay.
  EXPECT_GT(a.SendChatText("A", "B", "still here", 10), 0);
  ASSERT_TRUE(inboxB.WaitFor([&] { return inboxB.frames.size() == 1; }));
  EXPECT_EQ(inboxB.frames[0].text, "still here");
}

}  // namespace
}  // namespace veq::host
