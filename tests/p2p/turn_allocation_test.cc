// TurnAllocation against the test TURN server on 127.0.0.1: an allocation
// and its permission, call data both ways with the relay id on what arrives,
// the permission for the paired peer's address alone, a stale nonce on the
// way, a channel bound to the peer for the call data, and the failures that
// must cost a handful of datagrams: a refused credential and a server that
// answers nothing.
#include "p2p/turn_allocation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "p2p/p2p_transport.h"
#include "p2p/stun_message.h"
#include "platform/socket.h"
#include "tests/p2p/turn_test_server.h"
#include "transport/frame_header.h"

namespace veq::test {
namespace {

constexpr uint32_t kRelayId = 7;
constexpr uint32_t kPollMs = 200;

TurnCredentials CredentialsOf(TurnTestServer& server, std::pair<std::string, std::string> credential) {
  TurnCredentials c;
  c.serverAddress = server.address();
  c.serverPort = server.port();
  c.username = credential.first;
  c.password = credential.second;
  c.lifetimeSeconds = 600;
  return c;
}

uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// A frame header and three bytes, as a peer's answer.
std::vector<uint8_t> AckFrame() {
  std::vector<uint8_t> back(kFrameHeaderSize);
  FrameHeader header;
  header.length = 3;
  EncodeFrameHeader(header, back.data());
  back.insert(back.end(), {'a', 'c', 'k'});
  return back;
}

// The peer sends AckFrame to the relayed port: the allocation queues it with
// the relay id and the peer's address and port.
void ExpectRelayedFrame(LoopbackPeer& peer, uint16_t relayedPort, TurnAllocation& allocation,
                        P2PTransport& transport) {
  peer.SendTo(AckFrame(), relayedPort);
  for (int i = 0; i < 10 && transport.QueuedCount() == 0; ++i) allocation.Poll(kPollMs);
  std::unique_ptr<ReceivedDatagram> datagram = transport.Take();
  ASSERT_NE(datagram, nullptr);
  EXPECT_EQ(datagram->relay, kRelayId);
  EXPECT_EQ(datagram->address, "127.0.0.1");
  EXPECT_EQ(datagram->port, peer.port);
  EXPECT_EQ(datagram->length, 3);
}

TEST(TurnAllocation, RelaysCallDataBothWaysAndReleases) {
  TurnTestServer::Options options;
  options.staleNonceEvery = 2;  // the permission's first try meets a stale nonce
  TurnTestServer server(options);
  ASSERT_TRUE(server.Start());
  P2PTransport transport(nullptr);
  TurnAllocation allocation(transport, kRelayId, CredentialsOf(server, server.Credential("alice", 3600)),
                            Loopback());
  ASSERT_TRUE(allocation.Establish(nullptr, nullptr));
  EXPECT_EQ(allocation.failure(), TurnAllocation::Failure::kNone);
  const std::string relayed = allocation.relayedEndpoint();
  ASSERT_EQ(relayed.rfind("127.0.0.1:", 0), 0u) << relayed;
  TurnTestServer::Counters c = server.counters();
  EXPECT_EQ(c.allocations, 1);
  // At least once each: a busy machine may have the client send a request again.
  EXPECT_GE(c.permissions, 1);
  EXPECT_GE(c.staleNonces, 1);

  // Out: the payload behind a frame header, from the relayed address.
  LoopbackPeer peer;
  const std::vector<uint8_t> payload = {'v', 'o', 'i', 'c', 'e'};
  EXPECT_GT(allocation.SendToPeer(Loopback(), peer.port, payload.data(), static_cast<int32_t>(payload.size())), 0);
  std::vector<uint8_t> got;
  uint16_t from = 0;
  ASSERT_TRUE(peer.Receive(&got, &from));
  EXPECT_EQ(from, PortOf(relayed));
  ASSERT_EQ(got.size(), kFrameHeaderSize + payload.size());
  EXPECT_EQ(DecodeFrameHeader(got.data()).length, payload.size());
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + kFrameHeaderSize, got.end()), payload);
  // Only the paired peer's address may be sent to.
  EXPECT_EQ(allocation.SendToPeer(platform::ParseDottedAddress("127.0.0.2"), peer.port, payload.data(),
                                  static_cast<int32_t>(payload.size())),
            -1);

  // In: queued with the relay id and the peer's address.
  ASSERT_NO_FATAL_FAILURE(ExpectRelayedFrame(peer, PortOf(relayed), allocation, transport));
  EXPECT_EQ(allocation.datagramsRelayed(), 1u);

  allocation.Release();
  c = server.counters();
  EXPECT_EQ(c.releases, 1);
  EXPECT_EQ(c.toPeers, 1);
  EXPECT_EQ(c.toClients, 1);
}

TEST(TurnAllocation, PermitsOnlyThePairedPeersAddress) {
  TurnTestServer server;
  ASSERT_TRUE(server.Start());
  P2PTransport transport(nullptr);
  TurnAllocation allocation(transport, kRelayId, CredentialsOf(server, server.Credential("bob", 3600)),
                            platform::ParseDottedAddress("127.0.0.2"));
  ASSERT_TRUE(allocation.Establish(nullptr, nullptr));
  // A sender on 127.0.0.1 has no permission: the server drops what it sends.
  LoopbackPeer stranger;
  stranger.SendTo({1, 1, 3, 0, 0, 0, 0, 0, 'x', 'y', 'z'}, PortOf(allocation.relayedEndpoint()));
  EXPECT_EQ(server.WaitFor([](const auto& c) { return c.dropped >= 1; }).dropped, 1);
  allocation.Poll(kPollMs);
  EXPECT_EQ(transport.QueuedCount(), 0);
  allocation.Release();
}

// A Data indication built as the server would send it.
std::vector<uint8_t> DataIndication(uint32_t peerAddress, uint16_t peerPort, const std::vector<uint8_t>& data) {
  stun::TransactionId id{};
  stun::StunBuilder b(stun::Method::kData, stun::MessageClass::kIndication, id);
  b.AddXorAddress(stun::attr::kXorPeerAddress, {peerAddress, peerPort});
  b.Add(stun::attr::kData, data.data(), data.size());
  std::vector<uint8_t> bytes;
  b.Finish({}, true, &bytes);
  return bytes;
}

TEST(TurnAllocation, TakesDataOnlyFromTheServerAndOnlyForThePairedPeer) {
  TurnTestServer server;
  ASSERT_TRUE(server.Start());
  P2PTransport transport(nullptr);
  TurnAllocation allocation(transport, kRelayId, CredentialsOf(server, server.Credential("erin", 3600)),
                            Loopback());
  ASSERT_TRUE(allocation.Establish(nullptr, nullptr));
  const uint16_t client = server.ClientPortOf(PortOf(allocation.relayedEndpoint()));
  ASSERT_NE(client, 0);
  const std::vector<uint8_t> frame = {1, 1, 3, 0, 0, 0, 0, 0, 'x', 'y', 'z'};
  const uint32_t other = platform::ParseDottedAddress("127.0.0.2");

  LoopbackPeer stranger;
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool fromServer;
  } hostile[] = {
      {"a Data indication for another peer", DataIndication(other, 3030, frame), true},
      {"a Data indication from a stranger's port", DataIndication(Loopback(), 3030, frame), false},
      {"a Data indication without data", DataIndication(Loopback(), 3030, {}), true},
      {"a ChannelData frame on no channel", {0x40, 0x00, 0x00, 0x03, 'x', 'y', 'z'}, true},
      {"bytes that are no message", {0xde, 0xad, 0xbe, 0xef}, true},
  };
  for (const auto& h : hostile) {
    if (h.fromServer) {
      server.SendRaw(h.bytes, client);
    } else {
      stranger.SendTo(h.bytes, client);
    }
  }
  allocation.Poll(kPollMs);
  EXPECT_EQ(transport.QueuedCount(), 0);
  // The same indication for the paired peer, from the server, is taken.
  server.SendRaw(DataIndication(Loopback(), 3030, frame), client);
  for (int i = 0; i < 10 && transport.QueuedCount() == 0; ++i) allocation.Poll(kPollMs);
  EXPECT_EQ(transport.QueuedCount(), 1);
  allocation.Release();
}

// A ChannelData frame on `channel` around `frame`.
std::vector<uint8_t> ChannelFrame(uint16_t channel, const std::vector<uint8_t>& frame) {
  uint8_t head[stun::kChannelDataHeaderSize];
  EXPECT_TRUE(stun::WriteChannelDataHeader(channel, frame.size(), head));
  std::vector<uint8_t> bytes(sizeof head + frame.size());
  std::memcpy(bytes.data(), head, sizeof head);
  if (!frame.empty()) std::memcpy(bytes.data() + sizeof head, frame.data(), frame.size());
  return bytes;
}

TEST(TurnAllocation, BindsAChannelToThePeerRefreshesItAndStopsWhenTheServerDies) {
  TurnTestServer server;
  ASSERT_TRUE(server.Start());
  P2PTransport transport(nullptr);
  TurnTiming quick;
  quick.firstRetransmitMs = 20;
  quick.channelRefreshS = 1;
  TurnAllocation allocation(transport, kRelayId,
                            CredentialsOf(server, server.Credential("alice", 3600)), Loopback(),
                            quick);
  ASSERT_TRUE(allocation.Establish(nullptr, nullptr));
  const uint16_t relayedPort = PortOf(allocation.relayedEndpoint());
  const uint16_t client = server.ClientPortOf(relayedPort);
  LoopbackPeer peer;
  LoopbackPeer otherPort;  // the peer's address, another port
  const std::vector<uint8_t> payload = {'v', 'o', 'i', 'c', 'e', '!', '!', '!'};
  const int32_t frameSize = static_cast<int32_t>(kFrameHeaderSize + payload.size());
  std::vector<uint8_t> got;
  uint16_t from = 0;

  // Before the bind: a Send indication, 36 bytes around the frame.
  EXPECT_EQ(allocation.channel(), 0);
  EXPECT_EQ(allocation.SendToPeer(Loopback(), peer.port, payload.data(), 8), 36 + frameSize);
  ASSERT_TRUE(peer.Receive(&got, &from));

  ASSERT_TRUE(allocation.BindChannel(peer.port));
  EXPECT_EQ(allocation.channel(), stun::kFirstChannel);
  EXPECT_FALSE(allocation.BindChannel(peer.port));  // once per allocation
  EXPECT_EQ(server.counters().channelBinds, 1);

  // Out on the channel: 4 bytes around the frame, the same frame at the peer.
  EXPECT_EQ(allocation.SendToPeer(Loopback(), peer.port, payload.data(), 8),
            static_cast<int32_t>(stun::kChannelDataHeaderSize) + frameSize);
  ASSERT_TRUE(peer.Receive(&got, &from));
  EXPECT_EQ(from, relayedPort);
  ASSERT_EQ(got.size(), static_cast<size_t>(frameSize));
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + kFrameHeaderSize, got.end()), payload);
  EXPECT_EQ(server.counters().channelData, 1);
  // Another port is not the channel's: a Send indication still.
  EXPECT_EQ(allocation.SendToPeer(Loopback(), otherPort.port, payload.data(), 8), 36 + frameSize);
  ASSERT_TRUE(otherPort.Receive(&got, &from));
  EXPECT_EQ(server.counters().channelData, 1);

  // In: the server relays the peer's datagrams on the channel; queued with
  // the peer's address and port.
  ASSERT_NO_FATAL_FAILURE(ExpectRelayedFrame(peer, relayedPort, allocation, transport));
  // ChannelData on another channel, from anyone but the server, or with no
  // payload behind the frame header is not taken.
  LoopbackPeer stranger;
  const std::vector<uint8_t> back = AckFrame();
  server.SendRaw(ChannelFrame(stun::kFirstChannel + 1, back), client);
  server.SendRaw(ChannelFrame(stun::kFirstChannel, std::vector<uint8_t>(kFrameHeaderSize)), client);
  stranger.SendTo(ChannelFrame(stun::kFirstChannel, back), client);
  allocation.Poll(kPollMs);
  EXPECT_EQ(transport.QueuedCount(), 0);

  // The binding is refreshed when due (here after 1 s), the channel kept.
  for (int i = 0; i < 12; ++i) {
    allocation.Poll(100);
    allocation.Maintain();
  }
  EXPECT_EQ(server.counters().channelBinds, 2);
  EXPECT_EQ(allocation.channel(), stun::kFirstChannel);

  // The server dies: the next binding refresh goes unanswered, and the
  // allocation is given up.
  server.SetAnswering(false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (allocation.failure() == TurnAllocation::Failure::kNone &&
         std::chrono::steady_clock::now() < deadline) {
    allocation.Poll(100);
    allocation.Maintain();
  }
  EXPECT_EQ(allocation.failure(), TurnAllocation::Failure::kNoAnswer);
  EXPECT_EQ(allocation.channel(), 0);
  allocation.Release();
}

TEST(TurnAllocation, RefreshesBeforeHalfItsLifetimeAndStopsWhenTheServerDies) {
  TurnTestServer::Options options;
  options.maxLifetimeS = 2;  // granted 2 s: a refresh is due after 1 s
  TurnTestServer server(options);
  ASSERT_TRUE(server.Start());
  P2PTransport transport(nullptr);
  TurnTiming quick;
  quick.firstRetransmitMs = 20;
  TurnAllocation allocation(transport, kRelayId, CredentialsOf(server, server.Credential("fred", 3600)),
                            Loopback(), quick);
  ASSERT_TRUE(allocation.Establish(nullptr, nullptr));
  for (int i = 0; i < 12; ++i) {  // 1.2 s of the relay worker's loop
    allocation.Poll(100);
    allocation.Maintain();
  }
  EXPECT_EQ(server.counters().refreshes, 1);

  // The server dies: the next refresh goes unanswered, its tries are spent,
  // and the allocation is given up instead of asked for again on every pass.
  server.SetAnswering(false);
  const int before = server.counters().received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (allocation.failure() == TurnAllocation::Failure::kNone &&
         std::chrono::steady_clock::now() < deadline) {
    allocation.Poll(100);
    allocation.Maintain();
  }
  EXPECT_EQ(allocation.failure(), TurnAllocation::Failure::kNoAnswer);
  for (int i = 0; i < 5; ++i) {
    allocation.Poll(100);
    allocation.Maintain();
  }
  allocation.Release();
  EXPECT_EQ(server.WaitFor([&](const auto& c) { return c.received - before >= quick.tries; }).received - before,
            quick.tries);
}

TEST(TurnAllocation, FailuresCostAHandfulOfDatagrams) {
  TurnTiming quick;
  quick.firstRetransmitMs = 20;
  quick.tries = 4;
  {
    SCOPED_TRACE("refused credential");
    TurnTestServer server;
    ASSERT_TRUE(server.Start());
    P2PTransport transport(nullptr);
    auto credential = server.Credential("carol", 3600);
    credential.second = "bm90IHRoZSBwYXNzd29yZA==";
    TurnAllocation allocation(transport, kRelayId, CredentialsOf(server, credential), Loopback());
    EXPECT_FALSE(allocation.Establish(nullptr, nullptr));
    EXPECT_EQ(allocation.failure(), TurnAllocation::Failure::kRefused);
    EXPECT_EQ(allocation.errorCode(), 401);
    // The challenge and one authenticated try, each sent again at most until
    // its tries are spent when a busy machine delays the answer.
    const TurnTestServer::Counters c = server.counters();
    EXPECT_GE(c.received, 2);
    EXPECT_LE(c.received, 2 * TurnTiming().tries);
    EXPECT_EQ(c.allocations, 0);
  }
  {
    SCOPED_TRACE("dead server");
    TurnTestServer::Options options;
    options.answers = false;
    TurnTestServer server(options);
    ASSERT_TRUE(server.Start());
    P2PTransport transport(nullptr);
    TurnAllocation allocation(transport, kRelayId, CredentialsOf(server, server.Credential("dave", 3600)),
                              Loopback(), quick);
    EXPECT_FALSE(allocation.Establish(nullptr, nullptr));
    EXPECT_EQ(allocation.failure(), TurnAllocation::Failure::kNoAnswer);
    const int tries = quick.tries;
    EXPECT_EQ(server.WaitFor([tries](const auto& c) { return c.received >= tries; }).received, tries);
  }
}

}  // namespace
}  // namespace veq::test
