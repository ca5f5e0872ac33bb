// The process-wide client on real sockets: the UDP engine on port 3030 and a
// fake rendezvous server on 127.0.0.1:6060 inside the test. Inviter and
// invitee of one process share port 3030 and find each other by channel id.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "p2p/p2p_client.h"
#include "p2p/rendezvous_address.h"
#include "tests/p2p/p2p_test_support.h"
#include "tests/support/native_socket.h"
#include "transport/frame_header.h"

namespace veq {
namespace {

using test::BuildMessage;
using test::RecordingEvents;

constexpr char kLoopback[] = "127.0.0.1";
constexpr char kStorageId[] = "0042";
constexpr int kPollMs = 20;
constexpr int kPeerWaitMs = 10000;
constexpr char kSocketPeerChannel[] = "SOCKET-PEER-CHANNEL";

// A UDP socket on 127.0.0.1 that speaks framed P2P messages: the frame
// header is stripped from what arrives and put in front of what is sent.
class FramedSocket {
 public:
  explicit FramedSocket(uint16_t port) {
    // If the socket cannot be opened or bound, port_ keeps its 0 and bound() answers false. The
    // constructor reports nothing else, so a test has to check bound() before it relies on the
    // socket.
    fd_ = test::OpenNative(SOCK_DGRAM);
    sockaddr_in address = Endpoint(kLoopback, port);
    if (fd_ != test::kNoNativeSocket && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      // The port is read back from the socket because a caller may pass 0, which lets the system
      // choose a free one. DirectPathToASocketPeer does so and hands the chosen port to the
      // rendezvous server.
      socklen_t length = sizeof address;
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
      port_ = ntohs(address.sin_port);
    }
  }
  ~FramedSocket() {
    if (fd_ != test::kNoNativeSocket) test::CloseNative(fd_);
  }

  bool bound() const { return port_ != 0; }
  uint16_t port() const { return port_; }

  static sockaddr_in Endpoint(const char* host, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    return address;
  }

  // The next message within `timeoutMs`, or null.
  MessagePtr Receive(int timeoutMs, sockaddr_in* from) {
    pollfd ready{fd_, POLLIN, 0};
    // A timeout and a poll error both end as null, so callers treat them alike.
    if (test::PollNative(&ready, 1, timeoutMs) <= 0) return nullptr;
    socklen_t fromLength = sizeof *from;
    const auto count = ::recvfrom(fd_, reinterpret_cast<char*>(buffer_.data()), static_cast<int>(buffer_.size()),
                                  0, reinterpret_cast<sockaddr*>(from), &fromLength);
    // The comparison stays signed so that a recvfrom result of -1 counts as too short. Converted
    // to an unsigned type it would become a huge length and pass. A datagram holding only the
    // frame header is dropped as well.
    if (count <= static_cast<decltype(count + 0)>(kFrameHeaderSize)) return nullptr;
    return MessagePtr(Parse(buffer_.data() + kFrameHeaderSize,
                            static_cast<size_t>(count) - kFrameHeaderSize));
  }

  void Send(const P2PMessage& message, const sockaddr_in& to) {
    std::vector<uint8_t> payload = test::Serialized(message);
    std::vector<uint8_t> datagram(kFrameHeaderSize + payload.size());
    FrameHeader header;
    // The length covers the message alone, without the frame header in front of it.
    header.length = static_cast<uint16_t>(payload.size());
    // The first frame sent carries sequence 1, and the count runs on across all receivers of this
    // socket.
    header.sequence = ++sequence_;
    EncodeFrameHeader(header, datagram.data());
    std::memcpy(datagram.data() + kFrameHeaderSize, payload.data(), payload.size());
    ::sendto(fd_, reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  test::NativeSocket fd_ = test::kNoNativeSocket;
  uint16_t port_ = 0;
  uint32_t sequence_ = 0;
  // No UDP datagram over IPv4 can fill 65536 bytes, so what arrives is never cut off.
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(65536);
};

// A missing tag reads as an empty text. Comparing or storing the result therefore needs no null
// check, and an absent storage id simply fails to match.
std::string Text(const P2PMessage& message, uint16_t tag) {
  const char* value = message.LastText(tag);
  return value != nullptr ? value : "";
}

// Plays the rendezvous server on 127.0.0.1:6060 on a thread of its own. It
// answers every registration and pairs as its mode says:
//   kSocketPeer   an inviter with the test's own socket peer (PAIR_INVITER);
//   kSameProcess  an invitee with the inviter whose storage id it names,
//                 both in this process on port 3030: the invitee gets
//                 PAIR_INVITEE, the inviter a PAIR_LAN whose tag 5 comes before
//                 tag 4 (in a PAIR_LAN the first of the two that names a local
//                 client finds it, and both clients are local).
class FakeRendezvous {
 public:
  enum Mode { kSocketPeer, kSameProcess };

  FakeRendezvous(Mode mode, uint16_t socketPeerPort = 0)
      : mode_(mode), socketPeerPort_(socketPeerPort), socket_(kRendezvousPort) {
    // The thread starts in the body, when every member it uses has been initialized. Without a
    // bound socket it is not started at all, which is why the destructor asks whether it is
    // joinable.
    if (socket_.bound()) thread_ = std::thread([this] { Serve(); });
  }
  ~FakeRendezvous() {
    // Serve() looks at the flag after each wait of at most kPollMs, so the join takes about 20 ms
    // at worst when no message is being handled. The join must come before the members are
    // destroyed, since the thread uses the socket until then.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool bound() const { return socket_.bound(); }
  int registrations() const { return registrations_.load(); }

 private:
  struct Registration {
    std::string seed;
    std::string channelId;
  };

  void Serve() {
    while (!stop_) {
      sockaddr_in from{};
      MessagePtr message = socket_.Receive(kPollMs, &from);
      if (message) Handle(*message, from);
    }
  }

  void Handle(const P2PMessage& message, const sockaddr_in& from) {
    if (message.type() == REGISTER_INVITER) {
      // Counted before any answer goes out, so a test that has seen its client report the
      // registration also sees it in registrations().
      ++registrations_;
      // Kept for an invitee that registers later and is paired with these values. A further
      // inviter replaces them, so the server knows one inviter at a time.
      inviter_ = {Text(message, tags::kInviterSeed), Text(message, tags::kInviterChannelId)};
      Reply(inviter_.channelId, from);
      if (mode_ == kSocketPeer) {
        // The inviter is told that its peer sits at the test's own socket. The seed passed on is
        // the one it registered with, and the test expects that seed in the probe that follows.
        socket_.Send(BuildMessage(PAIR_INVITER,
                                  {{tags::kPairPeerAddress, kLoopback},
                                   {tags::kPairPeerPort, std::to_string(socketPeerPort_).c_str()},
                                   {tags::kPairPeerSeed, inviter_.seed.c_str()},
                                   {tags::kPairInviteeChannelId, kSocketPeerChannel},
                                   {tags::kPairInviterChannelId, inviter_.channelId.c_str()}}),
                     from);
      }
    } else if (message.type() == REGISTER_INVITEE) {
      ++registrations_;
      const std::string invitee = Text(message, tags::kInviteeChannelId);
      Reply(invitee, from);
      // The ids are compared as text, so "0042" matches and "42" does not. An invitee naming
      // another id still gets its registration reply, but no pairing.
      if (Text(message, tags::kInviteeStorageId) != kStorageId) return;
      const std::string port = std::to_string(kP2PLocalPort);
      // This message is for the inviter although it goes to the invitee's address: both clients
      // receive on the same port, and only the channel ids inside tell them apart. That makes the
      // order of the last two items matter, and it is the reverse of the one in PAIR_INVITEE
      // below.
      socket_.Send(BuildMessage(PAIR_LAN, {{tags::kPairPeerAddress, kLoopback},
                                           {tags::kPairPeerPort, port.c_str()},
                                           {tags::kPairPeerSeed, inviter_.seed.c_str()},
                                           {tags::kPairInviterChannelId, inviter_.channelId.c_str()},
                                           {tags::kPairInviteeChannelId, invitee.c_str()}}),
                   from);
      socket_.Send(BuildMessage(PAIR_INVITEE, {{tags::kPairPeerAddress, kLoopback},
                                               {tags::kPairPeerPort, port.c_str()},
                                               {tags::kPairPeerSeed, inviter_.seed.c_str()},
                                               {tags::kPairInviteeChannelId, invitee.c_str()},
                                               {tags::kPairInviterChannelId, inviter_.channelId.c_str()}}),
                   from);
    }
  }

  // The observed address is the sender's as seen on this socket. The channel id is echoed so that
  // the reply can be matched to one of several clients behind the same port.
  void Reply(const std::string& channelId, const sockaddr_in& to) {
    char observed[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &to.sin_addr, observed, sizeof observed);
    socket_.Send(BuildMessage(REGISTER_REPLY, {{tags::kReplyStorageId, kStorageId},
                                               {tags::kReplyObservedAddress, observed},
                                               {tags::kReplyPresence, "1"},
                                               {tags::kReplyChannelId, channelId.c_str()}}),
                 to);
  }

  const Mode mode_;
  const uint16_t socketPeerPort_;
  FramedSocket socket_;
  std::atomic<bool> stop_{false};
  // Atomic because the server thread counts while the test thread reads.
  std::atomic<int> registrations_{0};
  Registration inviter_;  // server thread only
  std::thread thread_;
};

TEST(LoopbackTest, InviterRegistrationIsReported) {
  FakeRendezvous server(FakeRendezvous::kSameProcess);
  ASSERT_TRUE(server.bound());
  RecordingEvents events;
  IP2PClient* client = CreateInviterClient(&events, "bob", 0, -1);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(events.WaitFor([&] { return !events.registered().empty(); }));
  const test::RegisteredCall call = events.registered()[0];
  EXPECT_EQ(call.serverAddress, DefaultRendezvousAddress());
  EXPECT_EQ(call.serverPort, kRendezvousPort);
  EXPECT_EQ(call.storageId, 42);
  EXPECT_EQ(call.seed.size(), static_cast<size_t>(kIdentifierLength));
  EXPECT_EQ(call.channelId.size(), static_cast<size_t>(kIdentifierLength));
  EXPECT_EQ(call.peerUser, "bob");
  EXPECT_EQ(server.registrations(), 1);
  // The registration and the extension hello behind it, which this server,
  // built to the wire formats alone, ignores.
  EXPECT_EQ(DatagramsSentBy(client), 2u);
  client->Release();
}

// The peer is the test itself: it answers the client's probe, receives the
// confirmations and exchanges data with it.
TEST(LoopbackTest, DirectPathToASocketPeer) {
  // The peer is created before the server, because its port goes into the pairing message.
  FramedSocket peer(0);
  ASSERT_TRUE(peer.bound());
  FakeRendezvous server(FakeRendezvous::kSocketPeer, peer.port());
  ASSERT_TRUE(server.bound());
  RecordingEvents events;
  IP2PClient* client = CreateInviterClient(&events, "bob", 0, -1);
  ASSERT_TRUE(events.WaitFor([&] { return !events.registered().empty(); }));
  const std::string channelId = events.registered()[0].channelId;
  const std::string seed = events.registered()[0].seed;

  sockaddr_in from{};
  // Receive() also fills `from` with the client's address, which is where the test sends its
  // answer and its data.
  MessagePtr probe = peer.Receive(kPeerWaitMs, &from);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->type(), HOLE_PROBE);
  EXPECT_EQ(Text(*probe, tags::kHoleSeed), seed);
  // A hole message names the channel id of its receiver: the probe carries the peer's, and the
  // HOLE_ACK sent below carries the client's.
  EXPECT_EQ(Text(*probe, tags::kHoleChannelId), kSocketPeerChannel);
  EXPECT_EQ(ntohs(from.sin_port), kP2PLocalPort);

  peer.Send(BuildMessage(HOLE_ACK, {{tags::kHoleSeed, "PEER-SEED"},
                                    {tags::kHoleChannelId, channelId.c_str()}}),
            from);
  ASSERT_TRUE(events.WaitFor([&] { return events.connected() == 1; }));
  int confirmations = 0;
  // The client answers with a burst of kAnswerBurst confirmations. The loop ends once that many
  // have come, and the assertion fails if one takes longer than kPeerWaitMs.
  while (confirmations < kAnswerBurst) {
    MessagePtr message = peer.Receive(kPeerWaitMs, &from);
    ASSERT_TRUE(message);
    if (message->type() == HOLE_ACK) ++confirmations;  // probes sent before may come first
  }

  // The zero byte in the middle shows that the payload is carried by length and not as a C string.
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o', 0, 1};
  // The sum counts three items (channel id, seed and payload) without terminating zeros. With a
  // channel id of 19 characters and 7 payload bytes it comes to kFrameHeaderSize + 16 + 24 + 19 +
  // 7 plus the seed's length.
  EXPECT_EQ(client->SendData(hello, sizeof hello),
            static_cast<int32_t>(kFrameHeaderSize + 16 + 3 * 8 + strlen(kSocketPeerChannel) +
                                 seed.size() + sizeof hello));
  MessagePtr data;
  // Hole messages still queued from the punching may arrive ahead of the data and are skipped.
  do {
    data = peer.Receive(kPeerWaitMs, &from);
    ASSERT_TRUE(data);
  } while (data->type() != DATA);
  EXPECT_EQ(Text(*data, tags::kDataChannelId), kSocketPeerChannel);
  // The raw item is used instead of Text(), which would stop at the zero byte after "hello".
  const P2PItem* payload = data->FindLast(tags::kDataPayload);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(payload->data(), payload->data() + payload->length),
            std::vector<uint8_t>(hello, hello + sizeof hello));

  peer.Send(BuildMessage(DATA, {{tags::kDataChannelId, channelId.c_str()},
                                {tags::kDataSeed, "PEER-SEED"},
                                {tags::kDataPayload, "ok"}}),
            from);
  ASSERT_TRUE(events.WaitFor([&] { return !events.data().empty(); }));
  // Exactly two bytes arrive, so no terminating zero has been added to the payload.
  EXPECT_EQ(events.data()[0].data, std::vector<uint8_t>({'o', 'k'}));
  EXPECT_EQ(events.data()[0].fromAddress, kLoopback);
  EXPECT_EQ(events.data()[0].fromPort, peer.port());
  EXPECT_EQ(events.connectFailed(), 0);
  client->Release();
}

// Inviter and invitee of one process share port 3030: each gets its own
// registration reply, and the invitee's probe reaches the inviter by its
// channel id, whose answer connects the invitee.
TEST(LoopbackTest, TwoClientsOfOneProcessFindEachOtherByChannelId) {
  FakeRendezvous server(FakeRendezvous::kSameProcess);
  ASSERT_TRUE(server.bound());
  RecordingEvents inviterEvents, inviteeEvents;
  IP2PClient* inviter = CreateInviterClient(&inviterEvents, "bob", 0, -1);
  // The invitee cannot be created earlier: its arguments come from this event, and the server must
  // already hold the inviter's seed and channel id to pair the two.
  ASSERT_TRUE(inviterEvents.WaitFor([&] { return !inviterEvents.registered().empty(); }));
  const test::RegisteredCall keys = inviterEvents.registered()[0];

  // The storage id is passed as the server's text and not taken from the event, whose number 42
  // would no longer match "0042".
  IP2PClient* invitee = CreateInviteeClient(&inviteeEvents, keys.serverAddress.c_str(),
                                            keys.serverPort, kStorageId, keys.seed.c_str(),
                                            keys.channelId.c_str(), "alice", 0);
  ASSERT_TRUE(inviteeEvents.WaitFor([&] { return inviteeEvents.connected() == 1; }));
  ASSERT_EQ(inviteeEvents.registered().size(), 1u);
  EXPECT_NE(inviteeEvents.registered()[0].channelId, keys.channelId);
  // The inviter still has one registration event, so the reply meant for the invitee did not reach
  // it through the shared port.
  EXPECT_EQ(inviterEvents.registered().size(), 1u);
  EXPECT_EQ(server.registrations(), 2);
  invitee->Release();
  inviter->Release();
}

}  // namespace
}  // namespace veq
