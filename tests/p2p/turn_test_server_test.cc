// The test TURN server, driven through real sockets on 127.0.0.1 by a client
// made of the codec alone: the challenge, an allocation, permissions and
// channels, data both ways, the errors a relay client must handle, and a
// server that answers nothing.
#include "tests/p2p/turn_test_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veq::test {
namespace {

using stun::MessageClass;
using stun::Method;

// Receive returns as soon as a datagram is there, so this limit is spent only when an answer is
// missing. A wait of kQuietMs is spent in full each time the test passes, so it adds directly to
// the run time.
constexpr int kWaitMs = 2000;  // for an answer that must come
constexpr int kQuietMs = 200;  // for one that must not

// A client socket on 127.0.0.1 that sends to the server and waits for datagrams.
class Socket {
 public:
  Socket() {
    socket_ = OpenNative(SOCK_DGRAM);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size);
    // The port was left 0 for the bind, which asks the system for a free one; getsockname then
    // wrote the chosen port into `address`, in network byte order.
    port_ = ntohs(address.sin_port);
  }
  ~Socket() { CloseNative(socket_); }
  uint16_t port() const { return port_; }

  // `port` is in host byte order. The result of the send is not looked at: a datagram that did not
  // go out shows up as a later Receive that times out.
  void SendTo(const std::vector<uint8_t>& bytes, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(socket_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  // The next datagram within `ms`, and the port it came from; false on none.
  bool Receive(std::vector<uint8_t>* bytes, uint16_t* fromPort, int ms = kWaitMs) {
    pollfd watched{socket_, POLLIN, 0};
    if (PollNative(&watched, 1, ms) != 1) return false;
    // The buffer is larger than any UDP payload over IPv4, so no datagram is cut short; it shrinks
    // below to the bytes that came. An empty datagram counts as received and leaves `bytes` empty.
    bytes->resize(65536);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const auto got = ::recvfrom(socket_, reinterpret_cast<char*>(bytes->data()),
                                static_cast<int>(bytes->size()), 0, reinterpret_cast<sockaddr*>(&from), &size);
    if (got < 0) return false;
    bytes->resize(static_cast<size_t>(got));
    if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
    return true;
  }

 private:
  NativeSocket socket_ = kNoNativeSocket;
  uint16_t port_ = 0;
};

// A relay client's side of the exchange, with the credential it was given.
class Client {
 public:
  // The server is held by reference and must outlive the client.
  Client(TurnTestServer& server, std::pair<std::string, std::string> credential)
      : server_(server), username_(credential.first), password_(credential.second) {}

  Socket& socket() { return socket_; }

  // Sends a request of `method` with what `add` adds, authenticated once a
  // challenge gave the realm and nonce; the answer is kept in `answer_`.
  template <typename Add>
  bool Request(Method method, bool authenticated, Add add) {
    // A new id for each request lets the check below tell this request's answer from a late answer
    // to an earlier one.
    stun::TransactionId id;
    stun::NewTransactionId(&id);
    stun::StunBuilder request(method, MessageClass::kRequest, id);
    add(request);
    platform::Md5Digest key{};
    if (authenticated) {
      request.AddText(stun::attr::kUsername, username_);
      request.AddText(stun::attr::kRealm, realm_);
      request.AddText(stun::attr::kNonce, nonce_);
      // The key depends on the realm, which the client learns only from the server's 401. A Client
      // therefore makes one unauthenticated request before its first authenticated one.
      stun::LongTermKey(username_, realm_, password_, &key);
    }
    std::vector<uint8_t> bytes;
    // The key goes in with length 0 when the request is not authenticated, which leaves out the
    // integrity attribute. With a key, the integrity covers the attributes of `add` and the
    // credential, since all were added before.
    if (!request.Finish({key.data(), authenticated ? key.size() : 0}, true, &bytes)) return false;
    socket_.SendTo(bytes, server_.port());
    // Exactly one datagram is read. Relayed data still waiting in the socket would be taken for
    // the answer and fail the request, so a test must receive such data before it calls Request
    // again.
    if (!socket_.Receive(&answerBytes_, nullptr) ||
        stun::StunMessage::Parse(answerBytes_.data(), answerBytes_.size(), &answer_) !=
            stun::StunParseResult::kOk ||
        answer_.id() != id || answer_.method() != static_cast<uint16_t>(method)) {
      return false;
    }
    // Learn the realm and nonce of a challenge or a stale nonce.
    std::string_view text;
    // Assigning the view copies the text, so realm and nonce outlast this answer. An answer that
    // carries neither leaves the earlier values in use.
    if (answer_.GetText(stun::attr::kRealm, stun::kMaxRealmLength, &text)) realm_ = text;
    if (answer_.GetText(stun::attr::kNonce, stun::kMaxNonceLength, &text)) nonce_ = text;
    succeeded_ = answer_.messageClass() == MessageClass::kSuccess;
    // This means something only after an authenticated request, as otherwise no key was derived.
    integrityHolds_ = answer_.CheckIntegrity({key.data(), key.size()});
    // True says that a matching answer came, not that the request succeeded: a 401 or 437 also
    // ends here, and Code() tells them apart.
    return true;
  }

  // The answer's error code, 0 for a success.
  int Code() const {
    // An answer that is no success and has no readable error code gives -1, so it cannot pass for
    // a success.
    stun::ErrorCode error;
    return succeeded_ ? 0 : answer_.GetErrorCode(&error) ? error.code : -1;
  }
  const stun::StunMessage& answer() const { return answer_; }
  bool integrityHolds() const { return integrityHolds_; }

 private:
  TurnTestServer& server_;
  Socket socket_;
  std::string username_, password_, realm_, nonce_;
  std::vector<uint8_t> answerBytes_;
  stun::StunMessage answer_;
  bool succeeded_ = false;
  bool integrityHolds_ = false;
};

auto Nothing = [](stun::StunBuilder&) {};
auto Udp = [](stun::StunBuilder& b) { b.AddRequestedTransport(); };

// The address is in network byte order and the port in host byte order.
stun::Ipv4Endpoint Local(uint16_t port) { return {htonl(INADDR_LOOPBACK), port}; }

TEST(TurnTestServer, AllocatesAfterTheChallengeAndRelaysOnlyToPermittedPeers) {
  TurnTestServer server;
  ASSERT_TRUE(server.Start());
  Client client(server, server.Credential("alice", 3600));
  Socket peer;

  ASSERT_TRUE(client.Request(Method::kAllocate, false, Udp));
  EXPECT_EQ(client.Code(), 401);
  ASSERT_TRUE(client.Request(Method::kAllocate, true, Udp));
  ASSERT_EQ(client.Code(), 0);
  EXPECT_TRUE(client.integrityHolds());
  stun::Ipv4Endpoint relayed;
  ASSERT_TRUE(client.answer().GetXorAddress(stun::attr::kXorRelayedAddress, &relayed));
  EXPECT_EQ(relayed.port, server.RelayedPort(htonl(INADDR_LOOPBACK), client.socket().port()));
  ASSERT_TRUE(client.Request(Method::kAllocate, true, Udp));
  EXPECT_EQ(client.Code(), 437);  // one allocation per client address and port

  // Before a permission, data goes nowhere, either way.
  const std::vector<uint8_t> hello = {'h', 'i'};
  // An indication gets no answer, so its id need not be unique, and the same bytes can be sent
  // again below.
  stun::TransactionId id{};
  stun::StunBuilder send(Method::kSend, MessageClass::kIndication, id);
  send.AddXorAddress(stun::attr::kXorPeerAddress, Local(peer.port()));
  send.Add(stun::attr::kData, hello.data(), hello.size());
  std::vector<uint8_t> indication, got;
  ASSERT_TRUE(send.Finish({}, false, &indication));
  client.socket().SendTo(indication, server.port());
  peer.SendTo(hello, relayed.port);
  EXPECT_FALSE(peer.Receive(&got, nullptr, kQuietMs));
  EXPECT_FALSE(client.socket().Receive(&got, nullptr, kQuietMs));
  // One drop is the client's indication, the other the peer's datagram to the relayed port.
  EXPECT_EQ(server.WaitFor([](const auto& c) { return c.dropped >= 2; }).dropped, 2);

  ASSERT_TRUE(client.Request(Method::kCreatePermission, true, [&](stun::StunBuilder& b) {
    b.AddXorAddress(stun::attr::kXorPeerAddress, Local(peer.port()));
  }));
  ASSERT_EQ(client.Code(), 0);
  // These are the bytes that were dropped before, so the permission alone makes the difference.
  client.socket().SendTo(indication, server.port());
  uint16_t from = 0;
  ASSERT_TRUE(peer.Receive(&got, &from));
  EXPECT_EQ(got, hello);
  EXPECT_EQ(from, relayed.port);
  // No channel is bound yet, so this reaches the client wrapped in a Data indication that names
  // the peer.
  peer.SendTo({'y', 'o'}, relayed.port);
  ASSERT_TRUE(client.socket().Receive(&got, nullptr));
  stun::StunMessage data;
  ASSERT_EQ(stun::StunMessage::Parse(got.data(), got.size(), &data), stun::StunParseResult::kOk);
  EXPECT_TRUE(data.Is(Method::kData, MessageClass::kIndication));
  stun::Ipv4Endpoint sender;
  ASSERT_TRUE(data.GetXorAddress(stun::attr::kXorPeerAddress, &sender));
  EXPECT_EQ(sender.port, peer.port());

  // A channel: ChannelData both ways.
  ASSERT_TRUE(client.Request(Method::kChannelBind, true, [&](stun::StunBuilder& b) {
    b.AddChannelNumber(0x4000);
    b.AddXorAddress(stun::attr::kXorPeerAddress, Local(peer.port()));
  }));
  ASSERT_EQ(client.Code(), 0);
  ASSERT_TRUE(client.Request(Method::kChannelBind, true, [&](stun::StunBuilder& b) {
    b.AddChannelNumber(0x4001);  // a second channel to the same peer
    b.AddXorAddress(stun::attr::kXorPeerAddress, Local(peer.port()));
  }));
  EXPECT_EQ(client.Code(), 400);
  peer.SendTo({'c', 'h', '!'}, relayed.port);
  ASSERT_TRUE(client.socket().Receive(&got, nullptr));
  stun::ChannelData frame;
  ASSERT_TRUE(stun::ParseChannelData(got.data(), got.size(), &frame));
  EXPECT_EQ(frame.channel, 0x4000);
  EXPECT_EQ(std::string(frame.data, frame.data + frame.length), "ch!");
  uint8_t head[stun::kChannelDataHeaderSize];
  ASSERT_TRUE(stun::WriteChannelDataHeader(0x4000, hello.size(), head));
  // The two payload bytes follow the header without padding, which TURN demands only over stream
  // transports.
  std::vector<uint8_t> channelData(head, head + sizeof head);
  channelData.insert(channelData.end(), hello.begin(), hello.end());
  client.socket().SendTo(channelData, server.port());
  ASSERT_TRUE(peer.Receive(&got, nullptr));
  EXPECT_EQ(got, hello);

  ASSERT_TRUE(client.Request(Method::kRefresh, true,
                             [](stun::StunBuilder& b) { b.AddUint32(stun::attr::kLifetime, 0); }));
  EXPECT_EQ(client.Code(), 0);
  EXPECT_EQ(server.RelayedPort(htonl(INADDR_LOOPBACK), client.socket().port()), 0);
  ASSERT_TRUE(client.Request(Method::kRefresh, true,
                             [](stun::StunBuilder& b) { b.AddUint32(stun::attr::kLifetime, 0); }));
  EXPECT_EQ(client.Code(), 437);

  // The answers to both Refreshes show that the server's one thread is past all earlier datagrams,
  // so no WaitFor is needed. The two toPeers are the repeated indication and the channel frame;
  // the two toClients are "yo" and "ch!".
  const TurnTestServer::Counters c = server.counters();
  EXPECT_EQ(c.allocations, 1);
  EXPECT_EQ(c.releases, 1);
  EXPECT_EQ(c.channelBinds, 1);
  EXPECT_EQ(c.toPeers, 2);
  EXPECT_EQ(c.toClients, 2);
  EXPECT_EQ(c.unauthorized, 1);
}

TEST(TurnTestServer, RefusesBadCredentialsAndRenewsStaleNonces) {
  TurnTestServer::Options options;
  options.staleNonceEvery = 2;
  TurnTestServer server(options);
  ASSERT_TRUE(server.Start());

  // Each row breaks one thing: the first has a valid username with a password that does not belong
  // to it, the second a matching pair whose expiry has passed.
  const struct {
    const char* what;
    std::pair<std::string, std::string> credential;
  } refused[] = {
      {"wrong password", {server.Credential("bob", 3600).first, "bm56NHGxMUByTLIuc08aKO=="}},
      {"expired", server.Credential("bob", -10)},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    Client client(server, r.credential);
    ASSERT_TRUE(client.Request(Method::kAllocate, false, Udp));
    ASSERT_TRUE(client.Request(Method::kAllocate, true, Udp));
    EXPECT_EQ(client.Code(), 401);
  }

  Client client(server, server.Credential("carol", 3600));
  ASSERT_TRUE(client.Request(Method::kAllocate, false, Udp));
  ASSERT_TRUE(client.Request(Method::kAllocate, true, Udp));
  ASSERT_EQ(client.Code(), 0);
  ASSERT_TRUE(client.Request(Method::kRefresh, true, Nothing));
  EXPECT_EQ(client.Code(), 438);  // the second authenticated request
  // Request has already stored the new nonce, so repeating the call is enough. The allocation
  // outlived the 438, and only this Refresh is counted in `refreshes`.
  ASSERT_TRUE(client.Request(Method::kRefresh, true, Nothing));
  EXPECT_EQ(client.Code(), 0);  // with the nonce the 438 gave
  EXPECT_EQ(server.counters().staleNonces, 1);
  EXPECT_EQ(server.counters().refreshes, 1);
}

TEST(TurnTestServer, ADeadServerAnswersNothing) {
  TurnTestServer::Options options;
  options.answers = false;
  TurnTestServer server(options);
  ASSERT_TRUE(server.Start());
  Socket client;
  stun::TransactionId id{};
  stun::StunBuilder allocate(Method::kAllocate, MessageClass::kRequest, id);
  allocate.AddRequestedTransport();
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(allocate.Finish({}, true, &bytes));
  client.SendTo(bytes, server.port());
  // Waiting for the count proves that the request arrived, so the silence checked next is the
  // server's and not a lost datagram.
  EXPECT_EQ(server.WaitFor([](const auto& c) { return c.received >= 1; }).received, 1);
  EXPECT_FALSE(client.Receive(&bytes, nullptr, kQuietMs));
}

}  // namespace
}  // namespace veq::test
