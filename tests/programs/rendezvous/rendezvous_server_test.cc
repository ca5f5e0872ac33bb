// The rendezvous server's message handling, without sockets: registration
// replies, pairing on a LAN and across NATs, repeats, per-source limits, and
// hostile or stale input. The cases about registrations run both in memory and
// with the registrations in a Redis of the test's own.
#include "apps/rendezvous/rendezvous_server.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/rendezvous/memory_store.h"
#include "p2p/tlv_message.h"
#include "transport/frame_header.h"
#ifdef VEQ_HAVE_REDIS
#include "apps/rendezvous/redis_store.h"
#include "tests/programs/rendezvous/local_redis.h"
#endif

namespace veq {
namespace {

// The server is handed the time with each datagram, so the in-memory cases cross these limits by
// passing a larger nowMs and need no sleep. A registration made at kStartMs, 1000, is over at
// 61000.
constexpr uint64_t kLifetimeMs = 60 * 1000;
constexpr uint64_t kLingerMs = 5 * 1000;
constexpr uint64_t kStartMs = 1000;

const char kInviterSeed[] = "11111111-1111-1111-1111-111111111111";
const char kInviterChannel[] = "22222222-2222-2222-2222-222222222222";
const char kInviteeSeed[] = "33333333-3333-3333-3333-333333333333";
const char kInviteeChannel[] = "44444444-4444-4444-4444-444444444444";

const Endpoint kInviterAt{"198.18.1.1", 3030};
const Endpoint kInviteeAt{"198.18.1.2", 3030};
const Endpoint kLanPeerAt{"198.18.1.1", 1024};  // the inviter's NAT, another port

// Items are added in the order given, and a tag may occur more than once. Lengths come from the
// strings, without a terminator, so a text with a NUL inside it goes out whole.
P2PMessage Message(uint32_t type, std::vector<std::pair<uint16_t, std::string>> items) {
  P2PMessage message;
  message.SetHeader(kP2PProtocol, type, kP2PVersion);
  for (const auto& [tag, text] : items) {
    message.AddItem(tag, static_cast<uint32_t>(text.size()), text.data());
  }
  return message;
}

// The message behind a frame header, as a client's engine sends it.
std::vector<uint8_t> Frame(const P2PMessage& message) {
  // The length in the frame counts the message alone, so the buffer is kFrameHeaderSize longer
  // than that field says. Exchange expects the same relation in what the server sends.
  std::vector<uint8_t> bytes(kFrameHeaderSize + message.SerializedSize());
  FrameHeader frame;
  frame.length = static_cast<uint16_t>(message.SerializedSize());
  frame.sequence = 7;
  EncodeFrameHeader(frame, bytes.data());
  message.Serialize(bytes.data() + kFrameHeaderSize, bytes.size() - kFrameHeaderSize);
  return bytes;
}

// Tag 1 is repeated once for each local address, tag 2 holds the seed and tag 3 the channel id.
// With an empty list there is no tag 1 at all, and the registration is still valid.
P2PMessage InviterRegistration(std::vector<std::string> localAddresses = {"192.168.1.10"}) {
  std::vector<std::pair<uint16_t, std::string>> items;
  for (const std::string& address : localAddresses) items.emplace_back(1, address);
  items.emplace_back(2, kInviterSeed);
  items.emplace_back(3, kInviterChannel);
  return Message(REGISTER_INVITER, items);
}

// Tags 1 to 3 name the inviter's registration by storage id, seed and channel id; 4 to 6 describe
// the invitee itself. The defaults match InviterRegistration, so a test that wants a pairing
// passes only the storage id, and a test that wants a mismatch changes a single argument.
P2PMessage InviteeRegistration(const std::string& storageId,
                               const std::string& inviterSeed = kInviterSeed,
                               const std::string& inviterChannel = kInviterChannel,
                               const std::string& channel = kInviteeChannel,
                               std::vector<std::string> localAddresses = {"192.168.1.20"}) {
  std::vector<std::pair<uint16_t, std::string>> items = {
      {1, storageId}, {2, inviterSeed}, {3, inviterChannel}, {4, channel}, {5, kInviteeSeed}};
  for (const std::string& address : localAddresses) items.emplace_back(6, address);
  return Message(REGISTER_INVITEE, items);
}

// One datagram the server sent, checked and taken apart as a client would.
struct Sent {
  Endpoint to;
  FrameHeader frame;
  MessagePtr message;

  uint32_t type() const { return message->type(); }
  std::string Text(uint16_t tag) const {
    const char* text = message->LastText(tag);
    return text == nullptr ? "<none>" : text;
  }
  // Keeps the order and the repeats of the items, because the LAN pairing test checks the order in
  // which they were sent.
  std::vector<uint16_t> Tags() const {
    std::vector<uint16_t> tags;
    for (const P2PItem& item : message->items()) tags.push_back(item.tag);
    return tags;
  }
};

// Waits until a store that answers later (Redis) has answered everything
// asked, polling its sockets as the server's loop does, and appends the
// answers to `out`.
void Settle(RendezvousServer* server, uint64_t nowMs, std::vector<OutgoingDatagram>* out) {
  if (!server->store().answersLater()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    std::vector<StoreSocket> sockets;
    server->store().Sockets(&sockets);
    std::vector<pollfd> watched;
    for (const StoreSocket& socket : sockets) {
      watched.push_back(
          pollfd{socket.fd, static_cast<short>(POLLIN | (socket.wantsWrite ? POLLOUT : 0)), 0});
    }
    poll(watched.data(), watched.size(), 10);
    server->ProcessStore(nowMs, out);
  } while (server->store().inFlight() > 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(server->store().inFlight(), 0u) << "Redis did not answer";
}

// The datagrams a server sent, checked and taken apart as a client would.
std::vector<Sent> TakeApart(const std::vector<OutgoingDatagram>& out) {
  std::vector<Sent> sent;
  for (const OutgoingDatagram& datagram : out) {
    // Never a bare header: the client's engine would take it for an
    // acknowledgement.
    EXPECT_GT(datagram.bytes.size(), kFrameHeaderSize + kP2PHeaderSize);
    Sent one{datagram.to, DecodeFrameHeader(datagram.bytes.data()),
             MessagePtr(Parse(datagram.bytes.data() + kFrameHeaderSize,
                              datagram.bytes.size() - kFrameHeaderSize))};
    EXPECT_EQ(one.frame.kind, kFrameKind);
    EXPECT_EQ(one.frame.length, datagram.bytes.size() - kFrameHeaderSize);
    EXPECT_EQ(one.message->header().protocol, kP2PProtocol);
    EXPECT_EQ(one.message->header().version, kP2PVersion);
    sent.push_back(std::move(one));
  }
  return sent;
}

// Hands `bytes` to `server` as received from `from` and takes what it sends
// apart as a client would.
std::vector<Sent> Exchange(RendezvousServer* server, const std::vector<uint8_t>& bytes,
                           const Endpoint& from, uint64_t nowMs) {
  std::vector<OutgoingDatagram> out;
  server->HandleDatagram(bytes.data(), bytes.size(), from, nowMs, &out);
  Settle(server, nowMs, &out);
  return TakeApart(out);
}

// The server with a small lifetime and, unless a test sets them, no
// per-source limits.
ServerConfig Config(size_t capacity) {
  ServerConfig config;
  config.maxRegistrations = capacity;
  config.registrationLifetimeMs = kLifetimeMs;
  config.pairedLingerMs = kLingerMs;
  config.sourceRequestsPerSecond = 0;
  config.sourceAnswerBytesPerSecond = 0;
  config.subnetRequestsPerSecond = 0;
  config.subnetAnswerBytesPerSecond = 0;
  config.randomSeed = 42;
  return config;
}

class RendezvousServerTest : public ::testing::Test {
 protected:
  RendezvousServerTest()
      : server_(std::make_unique<RendezvousServer>(Config(kDefaultMaxRegistrations), Collect())) {}

  // The callback holds a pointer to the fixture and appends in order, so log_.back() is the latest
  // line from any server that was given it, including one local to a test.
  std::function<void(const std::string&)> Collect() {
    return [this](const std::string& line) { log_.push_back(line); };
  }

  // With nowMs left at its default no time passes between calls, so nothing expires in memory
  // unless a test moves the time itself.
  std::vector<Sent> Handle(const std::vector<uint8_t>& bytes, const Endpoint& from,
                           uint64_t nowMs = kStartMs) {
    return Exchange(server_.get(), bytes, from, nowMs);
  }

  // Registers the inviter and returns its storage id.
  std::string RegisterInviter(const Endpoint& at = kInviterAt, uint64_t nowMs = kStartMs) {
    std::vector<Sent> sent = Handle(Frame(InviterRegistration()), at, nowMs);
    // Exactly one datagram means a plain reply. An inviter that is already paired gets its pairing
    // message as well, two in all, so this helper returns an empty string for it; such tests call
    // Handle directly.
    if (sent.size() != 1) return "";
    return sent[0].Text(tags::kReplyStorageId);
  }

  bool InMemory() const { return !inRedis_; }

#ifdef VEQ_HAVE_REDIS
  // A server with its registrations in redis_; null when it cannot connect.
  std::unique_ptr<RendezvousServer> RedisServer() {
    auto store = std::make_unique<RedisStore>(
        std::vector<RedisAddress>{{"127.0.0.1", redis_->port()}}, false, kLifetimeMs, kLingerMs,
        42, Collect());
    if (!store->Connect(kStartMs)) return nullptr;
    return std::make_unique<RendezvousServer>(Config(kDefaultMaxRegistrations),
                                              std::move(store), Collect());
  }

  std::unique_ptr<LocalRedis> redis_;  // when the registrations are in Redis
#endif
  bool inRedis_ = false;
  std::unique_ptr<RendezvousServer> server_;
  std::vector<std::string> log_;
};

// The cases that hold whatever store keeps the registrations: in memory, and
// shared in a Redis of the test's own where the build has Redis support and
// redis-server is there.
class StoreTest : public RendezvousServerTest,
                  public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") return;
#ifdef VEQ_HAVE_REDIS
    redis_ = std::make_unique<LocalRedis>();
    if (!redis_->running()) GTEST_SKIP() << "no redis-server";
    ASSERT_TRUE(redis_->Flush());
    server_ = RedisServer();
    ASSERT_NE(server_, nullptr);
    inRedis_ = true;
#else
    GTEST_SKIP() << "built without Redis support";
#endif
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values("memory", "redis"),
                         [](const ::testing::TestParamInfo<std::string>& store) {
                           // Ends the test names in "memory" or "redis" instead of an index, so a
                           // failure shows which store it belongs to.
                           return store.param;
                         });

TEST_P(StoreTest, AnswersARegistrationToItsSender) {
  std::vector<Sent> sent = Handle(Frame(InviterRegistration()), kInviterAt);
  ASSERT_EQ(sent.size(), 1u);
  const Sent& reply = sent[0];
  EXPECT_EQ(reply.to, kInviterAt);
  EXPECT_EQ(reply.type(), REGISTER_REPLY);
  const std::string storageId = reply.Text(tags::kReplyStorageId);
  // This has to stop the test when it fails, because std::stoll below throws on an empty string.
  // The id must be plain decimal digits with a value from 1 to INT32_MAX.
  ASSERT_FALSE(storageId.empty());
  EXPECT_EQ(storageId.find_first_not_of("0123456789"), std::string::npos) << storageId;
  EXPECT_GT(std::stoll(storageId), 0);
  EXPECT_LE(std::stoll(storageId), INT32_MAX);
  EXPECT_EQ(reply.Text(tags::kReplyObservedAddress), "198.18.1.1");
  EXPECT_NE(reply.message->FindLast(tags::kReplyPresence), nullptr);
  EXPECT_EQ(reply.Text(tags::kReplyChannelId), kInviterChannel);
  if (InMemory()) {
    EXPECT_EQ(server_->registrations(), 1u);
  }
  EXPECT_EQ(log_.size(), 1u);

  // Another inviter gets another storage id, and the frame sequence moves on.
  std::vector<Sent> second = Handle(Frame(InviterRegistration()), kInviteeAt);
  ASSERT_EQ(second.size(), 1u);
  // Both datagrams hold the same items. Only the source address differs, and that is enough to
  // make a second registration with an id of its own.
  EXPECT_NE(second[0].Text(tags::kReplyStorageId), storageId);
  EXPECT_NE(second[0].frame.sequence, reply.frame.sequence);
}

TEST_P(StoreTest, PairsAcrossNatsWithEachOthersObservedEndpoint) {
  const std::string storageId = RegisterInviter();
  std::vector<Sent> sent = Handle(Frame(InviteeRegistration(storageId)), kInviteeAt);
  // An invitee that matches causes three datagrams in a fixed order: the reply to the invitee, the
  // pairing message to the inviter, then the one to the invitee. Other tests rely on these
  // positions, for example sent[2] for what the invitee is told.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].type(), REGISTER_REPLY);
  EXPECT_EQ(sent[0].to, kInviteeAt);
  EXPECT_EQ(sent[0].Text(tags::kReplyStorageId), storageId);
  EXPECT_EQ(sent[0].Text(tags::kReplyChannelId), kInviteeChannel);

  const Sent& toInviter = sent[1];
  EXPECT_EQ(toInviter.type(), PAIR_INVITER);
  EXPECT_EQ(toInviter.to, kInviterAt);
  EXPECT_EQ(toInviter.Text(tags::kPairPeerAddress), "198.18.1.2");
  EXPECT_EQ(toInviter.Text(tags::kPairPeerPort), "3030");

  const Sent& toInvitee = sent[2];
  EXPECT_EQ(toInvitee.type(), PAIR_INVITEE);
  EXPECT_EQ(toInvitee.to, kInviteeAt);
  EXPECT_EQ(toInvitee.Text(tags::kPairPeerAddress), "198.18.1.1");
  EXPECT_EQ(toInvitee.Text(tags::kPairPeerPort), "3030");
  for (const Sent* pairing : {&toInviter, &toInvitee}) {
    // Both sides get the inviter's seed under kPairPeerSeed, the inviter too, so the two messages
    // agree on seed and channel ids and differ in the peer's address and port.
    EXPECT_EQ(pairing->Text(tags::kPairPeerSeed), kInviterSeed);
    EXPECT_EQ(pairing->Text(tags::kPairInviteeChannelId), kInviteeChannel);
    EXPECT_EQ(pairing->Text(tags::kPairInviterChannelId), kInviterChannel);
    EXPECT_EQ(pairing->message->FindLast(tags::kPairPeerLocalAddress), nullptr);
  }
  EXPECT_EQ(server_->counters().pairings, 1u);
}

TEST_P(StoreTest, PairsOnOneLanWithOwnChannelIdFirstThenPeerLocalAddresses) {
  const std::string storageId = RegisterInviter();
  std::vector<Sent> sent = Handle(
      Frame(InviteeRegistration(storageId, kInviterSeed, kInviterChannel, kInviteeChannel,
                                {"192.168.1.20", "10.0.0.20"})),
      kLanPeerAt);
  ASSERT_EQ(sent.size(), 3u);
  const Sent& toInviter = sent[1];
  const Sent& toInvitee = sent[2];
  EXPECT_EQ(toInviter.type(), PAIR_LAN);
  EXPECT_EQ(toInvitee.type(), PAIR_LAN);
  EXPECT_EQ(toInviter.to, kInviterAt);
  EXPECT_EQ(toInvitee.to, kLanPeerAt);
  // Each side is told the other's observed port: the inviter at 3030 hears 1024, and the invitee
  // at 1024 hears 3030.
  EXPECT_EQ(toInviter.Text(tags::kPairPeerPort), "1024");
  EXPECT_EQ(toInvitee.Text(tags::kPairPeerPort), "3030");
  // A client takes the first channel id it knows as its own and only local
  // addresses after it.
  EXPECT_EQ(toInviter.Tags(), (std::vector<uint16_t>{1, 2, 3, 5, 4, 6, 6}));
  // The two lists differ in the order of tags 4 and 5, which puts the receiver's own channel id
  // first, and in the number of 6s: the inviter gets the invitee's two local addresses, the
  // invitee the inviter's one. Item 5, counted from 0, is therefore the first local address sent
  // to the inviter.
  EXPECT_EQ(toInvitee.Tags(), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(toInviter.message->items()[5].text(), std::string("192.168.1.20"));
  EXPECT_EQ(toInvitee.Text(tags::kPairPeerLocalAddress), "192.168.1.10");
}

TEST_P(StoreTest, ForwardsOnlyValidLocalAddressesAndAtMostEight) {
  std::vector<std::string> addresses = {"not an address", "1.2.3", "256.1.1.1",
                                        std::string("1.2.3.4\0", 8)};
  for (int i = 1; i <= 10; ++i) addresses.push_back("10.0.0." + std::to_string(i));
  std::vector<Sent> reply = Handle(Frame(InviterRegistration(addresses)), kInviterAt);
  ASSERT_EQ(reply.size(), 1u);
  std::vector<Sent> sent =
      Handle(Frame(InviteeRegistration(reply[0].Text(tags::kReplyStorageId))), kLanPeerAt);
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::string> forwarded;
  for (const P2PItem& item : sent[2].message->items()) {
    if (item.tag == tags::kPairPeerLocalAddress) forwarded.push_back(item.text());
  }
  ASSERT_EQ(forwarded.size(), kMaxLocalAddresses);
  EXPECT_EQ(forwarded.front(), "10.0.0.1");
  EXPECT_EQ(forwarded.back(), "10.0.0.8");
}

// What a datagram said, without the frame's sequence number: a repeat must
// be answered with the same messages.
std::vector<std::pair<Endpoint, std::vector<std::pair<uint16_t, std::string>>>> Contents(
    const std::vector<Sent>& sent, size_t first = 0, size_t count = SIZE_MAX) {
  std::vector<std::pair<Endpoint, std::vector<std::pair<uint16_t, std::string>>>> all;
  // Comparing i - first with count avoids an overflow: with first 1 and count SIZE_MAX, the sum
  // first + count would wrap to 0 and nothing would be compared.
  for (size_t i = first; i < sent.size() && i - first < count; ++i) {
    const Sent& one = sent[i];
    // The message type goes in as an item with tag 0, so that one comparison covers the receiver,
    // the type and all items in their order.
    std::vector<std::pair<uint16_t, std::string>> items = {{0, std::to_string(one.type())}};
    for (const P2PItem& item : one.message->items()) items.emplace_back(item.tag, item.text());
    all.emplace_back(one.to, items);
  }
  return all;
}

TEST_P(StoreTest, RepeatsAreAnsweredAsBeforeAndNeverPairTwice) {
  const std::string storageId = RegisterInviter();
  EXPECT_EQ(RegisterInviter(kInviterAt, kStartMs + 1000), storageId);
  if (InMemory()) {
    EXPECT_EQ(server_->registrations(), 1u);
  }

  const std::vector<uint8_t> invitee = Frame(InviteeRegistration(storageId));
  const std::vector<Sent> first = Handle(invitee, kInviteeAt, kStartMs + 2000);
  ASSERT_EQ(first.size(), 3u);
  // The invitee repeats until its pairing comes: both sides hear it again.
  for (uint64_t later : {uint64_t{1}, uint64_t{1000}, kLingerMs - 1}) {
    // The repeats come 1, 1000 and 4999 ms after the pairing, the last of them one millisecond
    // before the linger time ends.
    const std::vector<Sent> again = Handle(invitee, kInviteeAt, kStartMs + 2000 + later);
    EXPECT_EQ(Contents(again), Contents(first)) << later;
  }
  // An inviter that missed its pairing message repeats and gets it.
  std::vector<Sent> inviter = Handle(Frame(InviterRegistration()), kInviterAt, kStartMs + 3000);
  ASSERT_EQ(inviter.size(), 2u);
  EXPECT_EQ(inviter[0].Text(tags::kReplyStorageId), storageId);
  // Index 0 of the inviter's answer is its own registration reply, which has no counterpart in the
  // first exchange. What follows it must equal index 1 there, the pairing message to the inviter,
  // and nothing else.
  EXPECT_EQ(Contents(inviter, 1), Contents(first, 1, 1));
  EXPECT_EQ(server_->counters().pairings, 1u);
  // One repeat by the inviter before the pairing, three by the invitee and one more by the inviter
  // make five. None of them adds to pairings.
  EXPECT_EQ(server_->counters().repeatedRegistrations, 5u);
  if (!InMemory()) return;  // Redis keeps its own time: the rest is the table's

  // The paired registration is kept for repeats only a short while.
  EXPECT_EQ(server_->registrations(), 1u);
  // The pairing was made at 3000 ms, so it ends at 8000. The repeat at 7999 did not extend it;
  // otherwise the invitee would still get three datagrams here instead of a single reply.
  std::vector<Sent> late = Handle(invitee, kInviteeAt, kStartMs + 2000 + kLingerMs);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].type(), REGISTER_REPLY);
  EXPECT_EQ(server_->registrations(), 0u);
  EXPECT_EQ(server_->counters().unknownStorageId, 1u);
}

// Two servers that draw the same storage ids (the same seed) for inviters
// whose keys fall in one slot: the second one's first draw is taken, so it
// draws again, and each inviter keeps its own registration on its repeats.
TEST_P(StoreTest, ATakenStorageIdIsDrawnAgainAndEachInviterKeepsItsOwn) {
  if (InMemory()) return;
#ifdef VEQ_HAVE_REDIS
  const std::string ids = std::string(kInviterChannel) + "\n" + kInviterSeed;
  auto slotOf = [&ids](uint32_t address) {
    return RedisKeySlot(std::to_string(address) + ":" + ids);
  };
  const uint32_t first = (198u << 24) | (18u << 16) | (1u << 8) | 1u;  // kInviterAt
  std::string sameSlot;
  for (uint32_t low = 2; low < 0x10000 && sameSlot.empty(); ++low) {
    const uint32_t address = (198u << 24) | (18u << 16) | low;
    if (address != first && slotOf(address) == slotOf(first)) {
      sameSlot = "198.18." + std::to_string(low >> 8) + "." + std::to_string(low & 0xFF);
    }
  }
  ASSERT_FALSE(sameSlot.empty());
  const Endpoint secondAt{sameSlot, 3030};
  std::unique_ptr<RendezvousServer> twin = RedisServer();
  ASSERT_NE(twin, nullptr);
  auto registerAt = [](RendezvousServer* server, const Endpoint& at) {
    std::vector<Sent> sent = Exchange(server, Frame(InviterRegistration()), at, kStartMs);
    return sent.size() == 1 ? sent[0].Text(tags::kReplyStorageId) : std::string();
  };
  const std::string taken = registerAt(server_.get(), kInviterAt);
  const std::string drawnAgain = registerAt(twin.get(), secondAt);
  ASSERT_FALSE(taken.empty());
  ASSERT_FALSE(drawnAgain.empty());
  EXPECT_NE(drawnAgain, taken);
  for (RendezvousServer* server : {server_.get(), twin.get()}) {
    EXPECT_EQ(registerAt(server, kInviterAt), taken);
    EXPECT_EQ(registerAt(server, secondAt), drawnAgain);
  }
#endif
}

// A repeat from another endpoint: a NAT that rebound its mapping may move a
// registration to a new port of the same address; a stranger elsewhere who
// knows the identifiers moves nothing.
TEST_P(StoreTest, RepeatsFromAnotherEndpointRedirectNothingButAReboundPort) {
  // Both rebound endpoints keep the address and change only the port, while the stranger uses the
  // usual port at another address. This separates the two parts of an endpoint that the server has
  // to weigh.
  const Endpoint inviterRebound{kInviterAt.address, 40000};
  const Endpoint inviteeRebound{kInviteeAt.address, 40001};
  const Endpoint stranger{"203.0.113.9", 3030};

  // The inviter's identifiers from elsewhere make a registration of their
  // own; a rebound port before pairing moves the registration, and the
  // invitee is sent to the new port.
  const std::string storageId = RegisterInviter();
  const std::string stolen = RegisterInviter(stranger);
  ASSERT_FALSE(stolen.empty());
  EXPECT_NE(stolen, storageId);
  EXPECT_EQ(RegisterInviter(inviterRebound), storageId);
  if (InMemory()) {
    EXPECT_EQ(server_->registrations(), 2u);
  }
  EXPECT_EQ(server_->counters().reboundRegistrations, 1u);
  std::vector<Sent> paired = Handle(Frame(InviteeRegistration(storageId)), kInviteeAt);
  ASSERT_EQ(paired.size(), 3u);
  // The pairing uses the endpoint the inviter was last seen at, port 40000, both for where the
  // inviter's message goes and for what the invitee is told.
  EXPECT_EQ(paired[1].to, inviterRebound);
  EXPECT_EQ(paired[2].Text(tags::kPairPeerPort), "40000");

  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    Endpoint from;
    // Receivers in the order sent. Two entries are the registration reply and the sender's pairing
    // message; one entry is a reply alone.
    std::vector<Endpoint> answeredAt;
  };
  const std::vector<uint8_t> invitee = Frame(InviteeRegistration(storageId));
  const Case cases[] = {
      // After pairing the endpoints stay as both sides were told.
      {"invitee from a new port", invitee, inviteeRebound, {inviteeRebound, inviteeRebound}},
      {"invitee's identifiers from elsewhere", invitee, stranger, {stranger}},
      {"inviter from its first port", Frame(InviterRegistration()), kInviterAt,
       {kInviterAt, kInviterAt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Sent> sent = Handle(c.datagram, c.from);
    // Must stop the test on a mismatch, as the loop below indexes answeredAt by the position in
    // sent.
    ASSERT_EQ(sent.size(), c.answeredAt.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].to, c.answeredAt[i]);
  }
  // The stranger's datagram is the one counted here. It holds the right identifiers, but its
  // address is not the paired invitee's, so it gets a reply and no pairing message.
  EXPECT_EQ(server_->counters().alreadyPaired, 1u);

  EXPECT_EQ(server_->counters().pairings, 1u);
}

TEST_F(RendezvousServerTest, AFullTableRefusesWithAReplyThatCarriesNoStorageId) {
  RendezvousServer small(Config(1), Collect());
  ASSERT_EQ(Exchange(&small, Frame(InviterRegistration()), kInviterAt, kStartMs).size(), 1u);
  std::vector<Sent> refused =
      Exchange(&small, Frame(InviterRegistration({})), kInviteeAt, kStartMs + 1);
  // The second inviter has the same seed and channel id but another address, so it needs a place
  // of its own, and the single place is taken. It still gets an answer, with the reason as text in
  // tag 6.
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].to, kInviteeAt);
  EXPECT_EQ(refused[0].type(), REGISTER_REPLY);
  // A client applies a reply only with tags 1, 3 and 4.
  EXPECT_EQ(refused[0].message->FindLast(tags::kReplyStorageId), nullptr);
  EXPECT_EQ(refused[0].message->FindLast(tags::kReplyPresence), nullptr);
  EXPECT_EQ(refused[0].Text(6), "table_full");
  EXPECT_EQ(small.counters().tableFull, 1u);
  EXPECT_NE(log_.back().find("event=refuse kind=inviter from=198.18.1.2:3030"),
            std::string::npos) << log_.back();
  EXPECT_NE(log_.back().find("reason=table_full"), std::string::npos);

  // Expiry makes room, in time order.
  std::vector<Sent> later =
      Exchange(&small, Frame(InviterRegistration({})), kInviteeAt, kStartMs + kLifetimeMs);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_NE(later[0].message->FindLast(tags::kReplyStorageId), nullptr);
  EXPECT_EQ(small.registrations(), 1u);
  // The first registration was made at 1000 with a lifetime of 60000 and is already over at
  // exactly 61000. The request that arrives then takes its place, so the table holds one again.
  EXPECT_EQ(small.gauges().expired, 1u);
}

// An inviter registration with its own identifiers, as a flood would send.
std::vector<uint8_t> NumberedInviter(int number) {
  // The number goes into both the seed and the channel id, so different numbers from one endpoint
  // are separate registrations and not repeats of one.
  const std::string text = std::to_string(number);
  return Frame(Message(REGISTER_INVITER, {{2, "seed-" + text}, {3, "channel-" + text}}));
}

TEST(RendezvousServerLimits, AFullTableDropsAFloodersOldestNeverAnHonestCallersRegistration) {
  ServerConfig config = Config(8);
  // The share of 2 is not a hard limit. While the table has room the flooder fills all 8 places,
  // and its excess is given up only when somebody else needs one.
  config.sourceRegistrations = 2;
  RendezvousServer server(config, nullptr);
  const Endpoint flooder{"198.18.66.6", 5000};
  uint64_t now = kStartMs;
  std::vector<std::string> flooded;
  for (int i = 0; i < 8; ++i) {
    // Every datagram gets a later millisecond, which gives the registrations a clear order of age.
    // The whole test spans a few dozen milliseconds, so nothing expires and each place is freed by
    // eviction.
    std::vector<Sent> sent = Exchange(&server, NumberedInviter(i), flooder, ++now);
    ASSERT_EQ(sent.size(), 1u);
    flooded.push_back(sent[0].Text(tags::kReplyStorageId));
  }
  // Honest callers from their own addresses get in; the flooder's oldest go.
  std::vector<std::string> honest;
  for (int i = 0; i < 6; ++i) {
    const Endpoint caller{"198.18.2." + std::to_string(i + 1), 3030};
    std::vector<Sent> sent = Exchange(&server, Frame(InviterRegistration()), caller, ++now);
    ASSERT_EQ(sent.size(), 1u);
    honest.push_back(sent[0].Text(tags::kReplyStorageId));
    ASSERT_NE(honest.back(), "<none>") << i;
  }
  // The flooder holds 8 places with a share of 2, so 6 are over the limit, and each of the six
  // honest callers takes one of them. The table stays full throughout: 6 honest and 2 flooded.
  EXPECT_EQ(server.gauges().evictedOverLimit, 6u);
  // The flood goes on: it now only replaces its own registrations, down to
  // its share, and is then refused.
  for (int i = 8; i < 20; ++i) Exchange(&server, NumberedInviter(i), flooder, ++now);
  EXPECT_EQ(server.gauges().registrations, 8u);
  // Numbers 8 to 19 are twelve requests, all refused: the flooder is down to its share, and the
  // other six places belong to callers within theirs.
  EXPECT_EQ(server.counters().tableFull, 12u);
  EXPECT_EQ(server.gauges().overLimitSources, 0u);
  for (int i = 0; i < 6; ++i) {
    const Endpoint invitee{"198.18.3." + std::to_string(i + 1), 3030};
    EXPECT_EQ(Exchange(&server, Frame(InviteeRegistration(honest[i])), invitee, ++now).size(), 3u)
        << i;
  }
  // The flooder's newest survived; its oldest are gone.
  EXPECT_EQ(Exchange(&server, Frame(InviteeRegistration(flooded[0])), kInviteeAt, ++now).size(),
            1u);
  EXPECT_EQ(server.counters().pairings, 6u);

  // Paired registrations kept for repeats give way before anyone is refused.
  std::vector<Sent> next = Exchange(&server, Frame(InviterRegistration()), kLanPeerAt, ++now);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(next[0].message->FindLast(tags::kReplyStorageId), nullptr);
  // The table still holds the six paired registrations and the flooder's two, so it is full. A
  // paired one makes room because its pairing messages have already gone out.
  EXPECT_EQ(server.gauges().evictedPaired, 1u);
}

TEST(RendezvousServerLimits, EachSourceHasARequestRateAndReflectsLittleMoreThanItSends) {
  ServerConfig config = Config(kDefaultMaxRegistrations);
  config.sourceRequestsPerSecond = 10;
  config.sourceAnswerBytesPerSecond = 256;
  RendezvousServer server(config, nullptr);
  const Endpoint victim{"198.18.66.6", 5000};  // a forged source
  // One-letter identifiers keep the request short, so the reply is large beside it. That is the
  // case in which a forged source address would bring the most bytes to its owner.
  const std::vector<uint8_t> minimal =
      Frame(Message(REGISTER_INVITER, {{2, "s"}, {3, "c"}}));
  // Twenty seconds of flood at 1000 datagrams a second.
  size_t sent = 0;
  size_t reflected = 0;
  size_t answered = 0;
  constexpr uint64_t kSeconds = 20;
  for (uint64_t ms = 0; ms <= kSeconds * 1000; ++ms) {
    std::vector<OutgoingDatagram> out;
    server.HandleDatagram(minimal.data(), minimal.size(), victim, kStartMs + ms, &out);
    sent += minimal.size();
    for (const OutgoingDatagram& datagram : out) reflected += datagram.bytes.size();
    answered += out.size();
  }
  // Two seconds' burst, then ten a second.
  EXPECT_EQ(server.counters().datagrams - server.counters().rateLimited, 20u + 10 * kSeconds);
  EXPECT_GT(answered, 0u);
  const size_t admittedBytes = (20 + 10 * kSeconds) * minimal.size();
  // The bytes sent back may exceed those of the 220 admitted requests by at most 256 for each of
  // 24 seconds, which is 6144.
  EXPECT_LE(reflected, admittedBytes + 256 * (kSeconds + 4)) << "of " << sent << " sent";
  // Shows that the limit on answer bytes took effect as well: some requests that passed the
  // request rate went without an answer.
  EXPECT_GT(server.counters().answersLimited, 0u);

  // Another source is untouched by it, and an honest call set-up fits.
  const std::string storageId = [&] {
    // This runs at the last millisecond of the flood, when the flooding source has used up its
    // rate. One reply here and three datagrams for the invitee show that the limits are kept for
    // each source separately.
    std::vector<Sent> reply = Exchange(&server, Frame(InviterRegistration()), kInviterAt,
                                       kStartMs + kSeconds * 1000);
    return reply.size() == 1 ? reply[0].Text(tags::kReplyStorageId) : "";
  }();
  EXPECT_EQ(Exchange(&server, Frame(InviteeRegistration(storageId)), kInviteeAt,
                     kStartMs + kSeconds * 1000).size(),
            3u);
}

// A flood spread over the addresses of one /24, each below its own limits,
// is held to the /24's one rate and one answer budget; another /24 is not.
TEST(RendezvousServerLimits, TheAddressesOfOneSubnetShareOneRequestRateAndOneAnswerBudget) {
  ServerConfig config = Config(10000);
  config.sourceRequestsPerSecond = 50;  // a burst of 100 for each address
  config.sourceAnswerBytesPerSecond = 4096;
  config.subnetRequestsPerSecond = 100;     // a burst of 200 for the /24
  config.subnetAnswerBytesPerSecond = 250;  // 1,000 bytes beyond what it sent
  RendezvousServer server(config, nullptr);
  size_t sentBytes = 0;
  size_t answerBytes = 0;
  int number = 0;
  for (int round = 0; round < 4; ++round) {
    for (int host = 1; host <= 64; ++host) {
      const std::vector<uint8_t> bytes = NumberedInviter(number++);
      std::vector<OutgoingDatagram> out;
      server.HandleDatagram(bytes.data(), bytes.size(),
                            Endpoint{"198.18.7." + std::to_string(host), 5000}, kStartMs, &out);
      sentBytes += bytes.size();
      for (const OutgoingDatagram& datagram : out) answerBytes += datagram.bytes.size();
    }
  }
  EXPECT_EQ(server.counters().rateLimited, 0u);
  EXPECT_EQ(server.counters().subnetRateLimited, 4u * 64 - 200);
  // A reply is larger than these requests: the /24's budget runs out.
  EXPECT_GT(server.counters().subnetAnswersLimited, 0u);
  EXPECT_LE(answerBytes, sentBytes + 1000);
  EXPECT_EQ(Exchange(&server, NumberedInviter(number), Endpoint{"198.18.8.1", 5000}, kStartMs)
                .size(),
            1u);
  EXPECT_EQ(server.gauges().trackedSubnets, 2u);
}

TEST(RendezvousServerLimits, RefusalsAreLoggedAtMostAHundredASecondThenCounted) {
  std::vector<std::string> log;
  RendezvousServer server(Config(1), [&](const std::string& line) { log.push_back(line); });
  Exchange(&server, Frame(InviterRegistration()), kInviterAt, kStartMs);
  for (int i = 0; i < 250; ++i) Exchange(&server, NumberedInviter(i), kInviteeAt, kStartMs + 1);
  // One line is for the registration that filled the table. The 250 refusals fall in the same
  // millisecond, so 100 of them are logged and 150 are only counted.
  EXPECT_EQ(log.size(), 1u + kMaxRefusalLinesPerSecond);
  // One second after the refusals, Expire writes the number held back as a single line. The next
  // refusal falls in a new second and is logged in full again.
  server.Expire(kStartMs + 1001);
  EXPECT_EQ(log.back(), "event=refusals_unlogged count=150");
  Exchange(&server, NumberedInviter(999), kInviteeAt, kStartMs + 1002);
  EXPECT_NE(log.back().find("reason=table_full"), std::string::npos);
}

TEST(RendezvousServerLimits, CountersReadAsPrometheusText) {
  RendezvousServer server(Config(1), nullptr);
  Exchange(&server, Frame(InviterRegistration()), kInviterAt, kStartMs);
  Exchange(&server, Frame(InviterRegistration({})), kInviteeAt, kStartMs);
  const std::string text = CountersPrometheus(server.counters(), server.gauges());
  std::istringstream lines(text);
  std::string line;
  std::set<std::string> typed;
  while (std::getline(lines, line)) {
    if (line.rfind("# TYPE ", 0) == 0) {
      // The name starts after the seven characters of "# TYPE " and runs to the next space. The
      // insert fails on a name seen before, so each metric may have its type stated only once.
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(typed.insert(name).second) << "two TYPE lines for " << name;
      continue;
    }
    if (line.rfind("# HELP ", 0) == 0) continue;
    // name{label="value"} number
    const size_t space = line.rfind(' ');
    ASSERT_NE(space, std::string::npos) << line;
    // A line without labels has no brace, so find returns npos and the minimum picks the space.
    // With labels the name ends at the brace, so all label values of a metric share one name.
    const std::string name = line.substr(0, std::min(line.find('{'), space));
    EXPECT_EQ(typed.count(name), 1u) << "no TYPE before " << line;
    EXPECT_EQ(line.find_first_not_of("0123456789", space + 1), std::string::npos) << line;
  }
  EXPECT_NE(text.find("veq_rendezvous_dropped_total{reason=\"table_full\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("veq_rendezvous_registrations 1\n"), std::string::npos);
}

// Input that must not pair: what the server answers and which counter moves.
struct DropCase {
  const char* name;
  // Gets the storage id that the case's own server has just handed out, so a case can use it,
  // change it or ignore it.
  std::vector<uint8_t> (*datagram)(const std::string& storageId);
  uint64_t delayMs;            // after the inviter registered
  // Either 0 for input that is malformed or of a type the server does not handle, or 1 for a
  // well-formed invitee registration that matches no live inviter.
  size_t answers;              // datagrams sent back (a reply at most)
  // A pointer to member, so the one loop over the table can read a different counter for each
  // case.
  uint64_t ServerCounters::*counter;
};

// Without the corrected length the datagram would already fail as a bad frame, and the message
// parser would never see the item that was cut short.
std::vector<uint8_t> Truncate(std::vector<uint8_t> bytes, size_t cut) {
  bytes.resize(bytes.size() - cut);
  const uint16_t length = static_cast<uint16_t>(bytes.size() - kFrameHeaderSize);
  std::memcpy(bytes.data() + 2, &length, 2);  // keep the frame header consistent
  return bytes;
}

// The frame length stays correct, so only the item's own length is wrong. With 0xFFFFFFFF, adding
// it to an offset in 32 bits would wrap to one less than the offset and seem to fit in the buffer.
std::vector<uint8_t> WithItemLength(std::vector<uint8_t> bytes, uint32_t length) {
  // The first item's length field: after the frame header, the message
  // header and the item's tag.
  std::memcpy(bytes.data() + kFrameHeaderSize + kP2PHeaderSize + 2, &length, 4);
  return bytes;
}

const DropCase kDropCases[] = {
    {"shorter than two headers",
     [](const std::string&) { return std::vector<uint8_t>(kFrameHeaderSize + 15, 0); }, 0, 0,
     &ServerCounters::badFrame},
    {"bare acknowledgement",
     [](const std::string&) { return std::vector<uint8_t>{0x01, 0x01, 0, 0, 7, 0, 0, 0}; }, 0,
     0, &ServerCounters::badFrame},
    {"wrong frame kind",
     [](const std::string&) {
       std::vector<uint8_t> bytes = Frame(InviterRegistration());
       bytes[0] = 0x02;
       return bytes;
     },
     0, 0, &ServerCounters::badFrame},
    {"frame length disagrees",
     [](const std::string&) {
       std::vector<uint8_t> bytes = Frame(InviterRegistration());
       // Flips the lowest bit of the length field, so it is off by one from the real size of the
       // message.
       bytes[2] ^= 1;
       return bytes;
     },
     0, 0, &ServerCounters::badFrame},
    {"oversized",
     [](const std::string&) {
       // Each item takes 2 bytes of tag, 4 of length and 8 of text, so 200 addresses come to 2800
       // bytes. The datagram is well formed and is refused for its size alone.
       return Frame(InviterRegistration(std::vector<std::string>(200, "10.0.0.1")));
     },
     0, 0, &ServerCounters::badFrame},
    {"not a registration",
     [](const std::string&) {
       return Frame(Message(HOLE_PROBE, {{1, kInviterSeed}, {2, kInviterChannel}}));
     },
     0, 0, &ServerCounters::unhandledType},
    {"pairing message sent to the server",
     [](const std::string& id) {
       return Frame(Message(PAIR_LAN, {{1, "198.18.1.1"}, {2, "3030"}, {3, id}}));
     },
     0, 0, &ServerCounters::unhandledType},
    {"last item cut short",
     [](const std::string&) { return Truncate(Frame(InviterRegistration()), 3); }, 0, 0,
     &ServerCounters::badMessage},
    {"huge item length",
     [](const std::string&) { return WithItemLength(Frame(InviterRegistration()), 0xFFFFFFFF); },
     0, 0, &ServerCounters::badMessage},
    {"another protocol",
     [](const std::string&) {
       P2PMessage message = InviterRegistration();
       // Type and version stay valid, so the protocol number alone decides the refusal.
       message.SetHeader(30, REGISTER_INVITER, kP2PVersion);
       return Frame(message);
     },
     0, 0, &ServerCounters::badMessage},
    {"inviter without seed",
     [](const std::string&) { return Frame(Message(REGISTER_INVITER, {{3, kInviterChannel}})); },
     0, 0, &ServerCounters::badMessage},
    {"channel id too long",
     [](const std::string&) {
       return Frame(Message(REGISTER_INVITER, {{2, kInviterSeed}, {3, std::string(65, 'c')}}));
     },
     0, 0, &ServerCounters::badMessage},
    {"channel id with a line break",
     [](const std::string&) {
       return Frame(Message(REGISTER_INVITER, {{2, kInviterSeed}, {3, "ab\ncd"}}));
     },
     0, 0, &ServerCounters::badMessage},
    {"empty seed",
     [](const std::string&) {
       // The item is present but has no text, which must count the same as a seed that was left
       // out.
       return Frame(Message(REGISTER_INVITER, {{2, ""}, {3, kInviterChannel}}));
     },
     0, 0, &ServerCounters::badMessage},
    {"storage id not a number",
     [](const std::string& id) { return Frame(InviteeRegistration(id + "x")); }, 0, 0,
     &ServerCounters::badMessage},
    {"negative storage id",
     [](const std::string&) { return Frame(InviteeRegistration("-5")); }, 0, 0,
     &ServerCounters::badMessage},
    {"storage id 0", [](const std::string&) { return Frame(InviteeRegistration("0")); }, 0, 0,
     &ServerCounters::badMessage},
    {"storage id past 32 bits",
     [](const std::string&) { return Frame(InviteeRegistration("4294967296")); }, 0, 0,
     &ServerCounters::badMessage},
    {"invitee without channel id",
     [](const std::string& id) {
       return Frame(Message(REGISTER_INVITEE,
                            {{1, id}, {2, kInviterSeed}, {3, kInviterChannel}, {5, kInviteeSeed}}));
     },
     0, 0, &ServerCounters::badMessage},
    {"unknown storage id",
     [](const std::string& id) {
       // Always a different id within 1 to INT32_MAX: 5 becomes 6, and INT32_MAX becomes 1. The
       // request is therefore well formed and fails only when the id is looked up.
       return Frame(InviteeRegistration(std::to_string(std::stoul(id) % INT32_MAX + 1)));
     },
     0, 1, &ServerCounters::unknownStorageId},
    {"wrong inviter seed",
     [](const std::string& id) {
       return Frame(InviteeRegistration(id, "55555555-5555-5555-5555-555555555555"));
     },
     0, 1, &ServerCounters::keyMismatch},
    {"wrong inviter channel id",
     [](const std::string& id) {
       // The id and the seed are right, and the invitee's own channel id stands where the
       // inviter's belongs. All three must match the registration before it can pair.
       return Frame(InviteeRegistration(id, kInviterSeed, kInviteeChannel));
     },
     0, 1, &ServerCounters::keyMismatch},
    {"expired registration",
     [](const std::string& id) { return Frame(InviteeRegistration(id)); }, kLifetimeMs, 1,
     &ServerCounters::unknownStorageId},
};

TEST_F(RendezvousServerTest, DropsBadInputAndCountsIt) {
  for (const DropCase& c : kDropCases) {
    SCOPED_TRACE(c.name);
    RendezvousServer server(Config(kDefaultMaxRegistrations), nullptr);
    std::vector<OutgoingDatagram> out;
    const std::vector<uint8_t> inviter = Frame(InviterRegistration());
    server.HandleDatagram(inviter.data(), inviter.size(), kInviterAt, kStartMs, &out);
    ASSERT_EQ(out.size(), 1u);
    MessagePtr reply(Parse(out[0].bytes.data() + kFrameHeaderSize,
                           out[0].bytes.size() - kFrameHeaderSize));
    const std::string storageId = reply->LastText(tags::kReplyStorageId);
    out.clear();

    const std::vector<uint8_t> bytes = c.datagram(storageId);
    server.HandleDatagram(bytes.data(), bytes.size(), kInviteeAt, kStartMs + c.delayMs, &out);
    EXPECT_EQ(out.size(), c.answers);
    for (const OutgoingDatagram& datagram : out) EXPECT_EQ(datagram.to, kInviteeAt);
    EXPECT_EQ(server.counters().*c.counter, 1u);
    EXPECT_EQ(server.counters().dropped(), 1u);
    EXPECT_EQ(server.counters().pairings, 0u);
  }
}

#ifdef VEQ_HAVE_REDIS
// A Redis that forgot the scripts (restarted, failed over, flushed) answers
// NOSCRIPT: the request goes again with the script's text and is answered.
TEST_P(StoreTest, AForgottenScriptIsSentAgainWithItsText) {
  if (InMemory()) return;
  const std::string storageId = RegisterInviter();
  ASSERT_FALSE(storageId.empty());
  ASSERT_TRUE(redis_->Run("SCRIPT FLUSH"));
  std::vector<Sent> sent = Handle(Frame(InviteeRegistration(storageId)), kInviteeAt);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].type(), PAIR_INVITER);
  EXPECT_EQ(server_->gauges().storeScriptReloads, 1u);
  // Loaded again by that request: the next one finds it.
  EXPECT_EQ(Handle(Frame(InviteeRegistration(storageId)), kInviteeAt).size(), 3u);
  EXPECT_EQ(server_->gauges().storeScriptReloads, 1u);
}

// Two servers share one Redis, the inviter talking to one and the invitee to
// the other, as behind one address whose flows are spread over servers (and,
// as a yardstick, both to one of them). Each client's hello comes right behind
// its registration, before Redis has answered it. Both sides hear that the
// peer is ours, from whichever server learns it first, and the inviter's
// relayed address reaches the invitee's registered endpoint.
TEST_P(StoreTest, BothSidesOfAPairHearOfEachOtherWhicheverServersTheyTalkTo) {
  if (InMemory()) return;
  const Endpoint kInviterElsewhere{kInviterAt.address, 4040};
  auto hello = [](const char* channel) {
    return Frame(Message(EXT_HELLO, {{tags::kExtChannelId, channel}, {tags::kExtFeatures, "3"}}));
  };
  const std::vector<uint8_t> relayed = Frame(Message(
      EXT_RELAY_ADDRESS,
      {{tags::kExtChannelId, kInviterChannel}, {tags::kExtRelayAddress, "198.18.0.3:50000"}}));
  // The datagrams handed to `server` at once, from `from`, and what it sent
  // once Redis answered them all.
  auto exchange = [](RendezvousServer* server, std::vector<std::vector<uint8_t>> datagrams,
                     const Endpoint& from) {
    std::vector<OutgoingDatagram> out;
    for (const std::vector<uint8_t>& bytes : datagrams) {
      server->HandleDatagram(bytes.data(), bytes.size(), from, kStartMs, &out);
    }
    Settle(server, kStartMs, &out);
    return TakeApart(out);
  };
  // "TYPE>address:port channel features" for each datagram sent.
  auto describe = [](const std::vector<Sent>& sent) {
    std::multiset<std::string> lines;
    for (const Sent& one : sent) {
      std::string line = std::to_string(one.type()) + ">" + one.to.ToString();
      if (one.type() >= EXT_HELLO) {
        line += " " + one.Text(tags::kExtChannelId) + " " +
                one.Text(one.type() == EXT_RELAY_ADDRESS ? tags::kExtRelayAddress
                                                         : tags::kExtFeatures);
      }
      lines.insert(line);
    }
    return lines;
  };
  const std::string toInviter = ">" + kInviterAt.ToString();
  const std::string toInvitee = ">" + kInviteeAt.ToString();
  auto line = [](uint32_t type, const std::string& to, const std::string& rest = "") {
    return std::to_string(type) + to + (rest.empty() ? "" : " " + rest);
  };

  for (const bool oneServer : {false, true}) {
    SCOPED_TRACE(oneServer ? "both on one server" : "each on its own server");
    ASSERT_TRUE(redis_->Flush());
    std::unique_ptr<RendezvousServer> inviterServer = RedisServer();
    std::unique_ptr<RendezvousServer> other = oneServer ? nullptr : RedisServer();
    RendezvousServer* inviteeServer = oneServer ? inviterServer.get() : other.get();
    ASSERT_NE(inviteeServer, nullptr);

    std::vector<Sent> sent = exchange(
        inviterServer.get(), {Frame(InviterRegistration()), hello(kInviterChannel)}, kInviterAt);
    ASSERT_EQ(sent.size(), 2u);
    const std::string storageId = sent[0].Text(tags::kReplyStorageId);
    EXPECT_EQ(describe(sent), (std::multiset<std::string>{
                                  line(REGISTER_REPLY, toInviter),
                                  line(EXT_GRANT, toInviter, std::string(kInviterChannel) + " 2")}));

    // The invitee's hello completes the pair: both sides hear of it.
    sent = exchange(inviteeServer, {Frame(InviteeRegistration(storageId)), hello(kInviteeChannel)},
                    kInviteeAt);
    EXPECT_EQ(describe(sent),
              (std::multiset<std::string>{
                  line(REGISTER_REPLY, toInvitee), line(PAIR_INVITER, toInviter),
                  line(PAIR_INVITEE, toInvitee),
                  line(EXT_GRANT, toInvitee, std::string(kInviteeChannel) + " 2"),
                  line(EXT_PEER, toInvitee, std::string(kInviteeChannel) + " 2"),
                  line(EXT_PEER, toInviter, std::string(kInviterChannel) + " 2")}));

    // The inviter asking again hears it from its own server; its relayed
    // address goes to the invitee's registered endpoint, and from another
    // port it goes nowhere.
    EXPECT_EQ(describe(exchange(inviterServer.get(), {hello(kInviterChannel)}, kInviterAt)),
              (std::multiset<std::string>{
                  line(EXT_GRANT, toInviter, std::string(kInviterChannel) + " 2"),
                  line(EXT_PEER, toInviter, std::string(kInviterChannel) + " 2")}));
    EXPECT_EQ(describe(exchange(inviterServer.get(), {relayed}, kInviterAt)),
              (std::multiset<std::string>{line(EXT_RELAY_ADDRESS, toInvitee,
                                               std::string(kInviteeChannel) +
                                                   " 198.18.0.3:50000")}));
    EXPECT_TRUE(exchange(inviterServer.get(), {relayed}, kInviterElsewhere).empty());
    // A repeated invitee registration tells both sides again, as in memory.
    EXPECT_EQ(describe(exchange(inviteeServer, {Frame(InviteeRegistration(storageId))},
                                kInviteeAt)),
              (std::multiset<std::string>{
                  line(REGISTER_REPLY, toInvitee), line(PAIR_INVITER, toInviter),
                  line(PAIR_INVITEE, toInvitee),
                  line(EXT_PEER, toInvitee, std::string(kInviteeChannel) + " 2"),
                  line(EXT_PEER, toInviter, std::string(kInviterChannel) + " 2")}));
    // Both hellos waited for their registrations' answers.
    EXPECT_EQ(inviterServer->counters().extHellosParked +
                  (oneServer ? 0 : other->counters().extHellosParked),
              2u);
  }
}

TEST(RedisStoreUrl, NamesOneRedisOrTheSeedNodesOfACluster) {
  const struct {
    const char* url;
    bool good;
    bool cluster;
    std::vector<std::string> seeds;  // host:port
  } cases[] = {
      {"redis://10.0.0.1", true, false, {"10.0.0.1:6379"}},
      {"redis://db.example:6380/", true, false, {"db.example:6380"}},
      {"redis+cluster://10.0.0.1:7001,10.0.0.2:7002", true, true,
       {"10.0.0.1:7001", "10.0.0.2:7002"}},
      {"redis+cluster://10.0.0.1", true, true, {"10.0.0.1:6379"}},
      {"redis://10.0.0.1:7001,10.0.0.2:7002", false, false, {}},  // one Redis, one address
      {"redis+cluster://10.0.0.1:7001,", false, true, {}},
      {"redis://10.0.0.1:0", false, false, {}},
      {"redis://10.0.0.1:65536", false, false, {}},
      {"redis://user@10.0.0.1", false, false, {}},
      {"redis://", false, false, {}},
      {"rediss://10.0.0.1", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<RedisAddress> seeds;
    bool cluster = false;
    ASSERT_EQ(RedisStore::ParseUrl(c.url, &seeds, &cluster), c.good);
    if (!c.good) continue;
    EXPECT_EQ(cluster, c.cluster);
    std::vector<std::string> named;
    for (const RedisAddress& seed : seeds) {
      named.push_back(seed.host + ":" + std::to_string(seed.port));
    }
    EXPECT_EQ(named, c.seeds);
  }
}

TEST(RedisKeySlot, IsTheClustersSlotOfTheKeyOrOfItsHashTag) {
  const struct {
    const char* key;
    uint16_t slot;
  } cases[] = {
      {"somekey", 11058},
      {"foo{hash_tag}", 2515},      // the tag alone counts
      {"bar{hash_tag}", 2515},
  };
  for (const auto& c : cases) EXPECT_EQ(RedisKeySlot(c.key), c.slot) << c.key;
  EXPECT_NE(RedisKeySlot("{}hash_tag"), RedisKeySlot("hash_tag"));  // empty: the whole key
  EXPECT_EQ(RedisKeySlot("a{{b}}c"), RedisKeySlot("{b"));  // up to the first '}'
}
#endif

// A store that decides later, and in the reverse order of the requests, as
// the replies of several Redis nodes may come back.
class ReversingStore final : public RegistrationStore {
 public:
  ReversingStore() : memory_(TableLimits{100, kLifetimeMs, kLingerMs, 64}, 7) {}

  void RegisterInviter(const Party& inviter, uint64_t nowMs, const StoreDone& done) override {
    waiting_.push_back(
        [this, inviter, nowMs, done] { memory_.RegisterInviter(inviter, nowMs, done); });
  }
  void RegisterInvitee(uint32_t storageId, std::string_view inviterSeed,
                       std::string_view inviterChannelId, const Party& invitee, uint64_t nowMs,
                       const StoreDone& done) override {
    waiting_.push_back([this, storageId, seed = std::string(inviterSeed),
                        channel = std::string(inviterChannelId), invitee, nowMs, done] {
      memory_.RegisterInvitee(storageId, seed, channel, invitee, nowMs, done);
    });
  }
  bool answersLater() const override { return true; }
  void Process(uint64_t) override {
    while (!waiting_.empty()) {
      std::function<void()> next = std::move(waiting_.back());
      waiting_.pop_back();
      next();
    }
  }
  size_t inFlight() const override { return waiting_.size(); }
  void Tick(uint64_t nowMs) override { memory_.Tick(nowMs); }
  void Gauges(TableGauges* gauges) const override { memory_.Gauges(gauges); }

 private:
  MemoryStore memory_;
  std::vector<std::function<void()>> waiting_;
};

TEST(RendezvousServerLater, EachAnswerGoesToItsOwnRequestInWhateverOrderTheStoreDecides) {
  auto store = std::make_unique<ReversingStore>();
  ReversingStore* decides = store.get();
  RendezvousServer server(Config(100), std::move(store), nullptr);
  auto inviterAt = [](int i) { return Endpoint{"198.18.2." + std::to_string(i + 1), 3030}; };
  auto inviteeAt = [](int i) { return Endpoint{"198.18.3." + std::to_string(i + 1), 4040}; };
  constexpr int kCalls = 3;

  // One batch of inviters: nothing is answered before the store decides.
  std::vector<OutgoingDatagram> out;
  for (int i = 0; i < kCalls; ++i) {
    const std::vector<uint8_t> bytes = NumberedInviter(i);
    server.HandleDatagram(bytes.data(), bytes.size(), inviterAt(i), kStartMs, &out);
  }
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(decides->inFlight(), static_cast<size_t>(kCalls));
  server.ProcessStore(kStartMs, &out);
  std::vector<Sent> replies = TakeApart(out);
  ASSERT_EQ(replies.size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(server.counters().storeOutOfOrder, static_cast<uint64_t>(kCalls - 1));
  std::vector<std::string> storageIds(kCalls);
  for (int k = 0; k < kCalls; ++k) {
    const int i = kCalls - 1 - k;  // the last request was decided first
    EXPECT_EQ(replies[k].to, inviterAt(i));
    EXPECT_EQ(replies[k].Text(tags::kReplyChannelId), "channel-" + std::to_string(i));
    storageIds[i] = replies[k].Text(tags::kReplyStorageId);
  }

  // One batch of invitees: each pairing reaches its own two sides.
  out.clear();
  for (int i = 0; i < kCalls; ++i) {
    const std::string n = std::to_string(i);
    const std::vector<uint8_t> bytes = Frame(InviteeRegistration(
        storageIds[i], "seed-" + n, "channel-" + n, "invitee-" + n, {}));
    server.HandleDatagram(bytes.data(), bytes.size(), inviteeAt(i), kStartMs + 1, &out);
  }
  server.ProcessStore(kStartMs + 1, &out);
  std::vector<Sent> sent = TakeApart(out);
  ASSERT_EQ(sent.size(), static_cast<size_t>(3 * kCalls));
  for (const Sent& one : sent) {
    if (one.type() == REGISTER_REPLY) continue;
    const std::string n = one.Text(tags::kPairInviterChannelId).substr(sizeof "channel-" - 1);
    const int i = std::stoi(n);
    SCOPED_TRACE(i);
    if (one.type() == PAIR_INVITER) {
      EXPECT_EQ(one.to, inviterAt(i));
      EXPECT_EQ(one.Text(tags::kPairPeerAddress), inviteeAt(i).address);
      EXPECT_EQ(one.Text(tags::kPairInviteeChannelId), "invitee-" + n);
    } else {
      EXPECT_EQ(one.type(), PAIR_INVITEE);
      EXPECT_EQ(one.to, inviteeAt(i));
      EXPECT_EQ(one.Text(tags::kPairPeerAddress), inviterAt(i).address);
    }
  }
  EXPECT_EQ(server.counters().pairings, static_cast<uint64_t>(kCalls));
}

TEST_P(StoreTest, ASecondInviteeCannotTakeOverAPairing) {
  const std::string storageId = RegisterInviter();
  ASSERT_EQ(Handle(Frame(InviteeRegistration(storageId)), kInviteeAt).size(), 3u);
  const Endpoint intruder{"198.18.7.7", 3030};
  std::vector<Sent> sent = Handle(
      Frame(InviteeRegistration(storageId, kInviterSeed, kInviterChannel,
                                "66666666-6666-6666-6666-666666666666")),
      intruder);
  // The second invitee knows the storage id, the seed and the inviter's channel id, but comes with
  // another channel id and address. A single datagram means that neither the inviter nor the first
  // invitee is told of it.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, intruder);
  EXPECT_EQ(sent[0].type(), REGISTER_REPLY);
  EXPECT_EQ(server_->counters().alreadyPaired, 1u);
}

TEST_F(RendezvousServerTest, DamagedDatagramsAreAnsweredOnlyToTheirSenderOrTheInviter) {
  const std::string storageId = RegisterInviter();
  const std::vector<uint8_t> valid[] = {Frame(InviterRegistration()),
                                        Frame(InviteeRegistration(storageId))};
  // A fixed seed makes the same build damage the datagrams in the same way on each run, so a
  // failing round can be found again.
  std::mt19937 random(7);
  const Endpoint attacker{"198.18.9.9", 4444};
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes = valid[round % 2];
    const int damage = 1 + static_cast<int>(random() % 4);
    // The check for empty has to come before each step, as the steps take a remainder by the size,
    // and cutting can leave nothing: random() % size may be 0.
    for (int i = 0; i < damage && !bytes.empty(); ++i) {
      switch (random() % 3) {
        case 0: bytes[random() % bytes.size()] = static_cast<uint8_t>(random()); break;
        case 1: bytes.resize(random() % bytes.size()); break;
        default: bytes.insert(bytes.begin() + random() % (bytes.size() + 1), random() % 256);
      }
    }
    std::vector<OutgoingDatagram> out;
    server_->HandleDatagram(bytes.data(), bytes.size(), attacker, kStartMs, &out);
    // Three is the count of a full pairing: the reply and one message for each side. Time stands
    // still here, so the inviter's registration cannot expire and remains a valid target in every
    // round.
    ASSERT_LE(out.size(), 3u);
    for (const OutgoingDatagram& datagram : out) {
      EXPECT_TRUE(datagram.to == attacker || datagram.to == kInviterAt);
      EXPECT_LT(datagram.bytes.size(), 512u);
    }
  }
  // Damage that spares the inviter's keys may pair, but only once.
  EXPECT_LE(server_->counters().pairings, 1u);
  // Damaged seeds and channel ids can pass as new inviters, so the rounds may add registrations,
  // but the table must keep to its capacity.
  EXPECT_LE(server_->registrations(), kDefaultMaxRegistrations);
}

}  // namespace
}  // namespace veq
