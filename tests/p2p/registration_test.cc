// Registration with the rendezvous server, the server's reply and the
// client's own sends, on a recording send path.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "p2p/rendezvous_address.h"
#include "tests/p2p/p2p_test_support.h"

namespace veq {
namespace {

using test::BuildMessage;
using test::ManagerHarness;
using test::RecordingEvents;
using test::SentDatagram;

std::vector<std::pair<uint16_t, std::string>> ItemsOf(const SentDatagram& datagram) {
  std::vector<std::pair<uint16_t, std::string>> items;
  test::MessagePtr message = datagram.Parsed();
  for (const P2PItem& item : message->items()) {
    items.emplace_back(item.tag, std::string(item.text(), item.length));
  }
  return items;
}

P2PMessage Reply(const char* storageId, const char* observed, const char* channelId) {
  return BuildMessage(REGISTER_REPLY, {{tags::kReplyStorageId, storageId},
                                       {tags::kReplyUnread, "ignored"},
                                       {tags::kReplyObservedAddress, observed},
                                       {tags::kReplyPresence, ""},
                                       {tags::kReplyChannelId, channelId}});
}

TEST(RegistrationTest, InviterRegistersWithEveryLocalAddress) {
  const struct {
    const char* name;
    std::vector<const char*> addresses;
  } cases[] = {{"two addresses", {"10.0.0.2", "192.168.1.5"}}, {"no address", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness harness(c.addresses);
    RecordingEvents events;
    P2PClient* client = harness.NewInviter(&events);

    const std::vector<SentDatagram> sent = harness.sender.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), REGISTER_INVITER);
    EXPECT_EQ(sent[0].host, DefaultRendezvousAddress());
    EXPECT_EQ(sent[0].port, kRendezvousPort);
    std::vector<std::pair<uint16_t, std::string>> expected;
    for (const char* address : c.addresses) expected.emplace_back(tags::kInviterLocalAddress, address);
    const std::string seed = sent[0].Text(tags::kInviterSeed);
    EXPECT_EQ(seed.size(), static_cast<size_t>(kIdentifierLength));
    expected.emplace_back(tags::kInviterSeed, seed);
    expected.emplace_back(tags::kInviterChannelId, client->channelId());
    EXPECT_EQ(ItemsOf(sent[0]), expected);
    EXPECT_NE(seed, client->channelId());
    client->Release();
  }
}

TEST(RegistrationTest, InviteeRegistersWithTheInvitationsKeys) {
  for (uint8_t peerPublic : {0, 1}) {
    SCOPED_TRACE(peerPublic);
    ManagerHarness harness({"10.0.0.2"});
    RecordingEvents events;
    P2PClient* client = harness.NewInvitee(&events, "17", "SEED-OF-INVITER", "CHANNEL-OF-INVITER",
                                           peerPublic);
    const std::vector<SentDatagram> sent = harness.sender.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), REGISTER_INVITEE);
    EXPECT_EQ(sent[0].port, kRendezvousPort);
    std::vector<std::pair<uint16_t, std::string>> expected = {
        {tags::kInviteeStorageId, "17"},
        {tags::kInviteePeerSeed, "SEED-OF-INVITER"},
        {tags::kInviteePeerChannelId, "CHANNEL-OF-INVITER"},
        {tags::kInviteeChannelId, client->channelId()},
        {tags::kInviteeSeed, sent[0].Text(tags::kInviteeSeed)},
        {tags::kInviteeLocalAddress, "10.0.0.2"},
    };
    if (peerPublic) expected.emplace_back(tags::kInviteePublic, "SC_PUB");
    EXPECT_EQ(ItemsOf(sent[0]), expected);
    client->Release();
  }
}

TEST(RegistrationTest, ReplyIsReportedWithTheLeadingStorageNumber) {
  const struct {
    const char* storageId;
    int32_t reported;
  } cases[] = {{"0042", 42}, {"x7", 0}, {"17abc", 17}, {"", 0}, {"99999999999", INT32_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.storageId);
    ManagerHarness harness({"10.0.0.2"});
    RecordingEvents events;
    P2PClient* client = harness.NewInviter(&events, "bob");
    const std::string seed = harness.sender.Sent()[0].Text(tags::kInviterSeed);

    harness.Deliver(Reply(c.storageId, "203.0.113.7", client->channelId()), "127.0.0.1", 6060);
    const std::vector<test::RegisteredCall> registered = events.registered();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(registered[0].serverAddress, DefaultRendezvousAddress());
    EXPECT_EQ(registered[0].serverPort, kRendezvousPort);
    EXPECT_EQ(registered[0].storageId, c.reported);
    EXPECT_EQ(registered[0].seed, seed);
    EXPECT_EQ(registered[0].channelId, client->channelId());
    EXPECT_EQ(registered[0].peerUser, "bob");
    EXPECT_FALSE(registered[0].publicFlag);
    client->Release();
  }
}

TEST(RegistrationTest, IncompleteOrStrayRepliesAreIgnored) {
  ManagerHarness harness({"10.0.0.2"});
  RecordingEvents events;
  P2PClient* client = harness.NewInviter(&events);
  const char* id = client->channelId();
  const P2PMessage replies[] = {
      BuildMessage(REGISTER_REPLY, {{3, "1.2.3.4"}, {4, ""}, {5, id}}),         // no tag 1
      BuildMessage(REGISTER_REPLY, {{1, "5"}, {4, ""}, {5, id}}),                // no tag 3
      BuildMessage(REGISTER_REPLY, {{1, "5"}, {3, "10.0.0.2"}, {5, id}}),        // no tag 4
      BuildMessage(REGISTER_REPLY, {{1, "5"}, {3, "10.0.0.2"}, {4, ""}}),        // no client
      Reply("5", "10.0.0.2", "AN-UNKNOWN-CHANNEL-ID"),
  };
  for (const P2PMessage& reply : replies) harness.Deliver(reply, "127.0.0.1", 6060);
  EXPECT_TRUE(events.registered().empty());
  // Nothing was decided: an incomplete reply does not reach the decision.
  EXPECT_TRUE(harness.addresses->IsUnknown());
  client->Release();
}

TEST(RegistrationTest, FirstReplyOfTheProcessDecidesReachability) {
  const struct {
    const char* name;
    const char* firstObserved;
    bool processPublic;
  } cases[] = {{"public", "10.0.0.2", true}, {"behind NAT", "198.51.100.9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerHarness harness({"10.0.0.2"});
    RecordingEvents first, second, publicInvitee;
    P2PClient* a = harness.NewInviter(&first);
    P2PClient* b = harness.NewInviter(&second);
    P2PClient* invitee = harness.NewInvitee(&publicInvitee, "3", "S", "C", /*peerPublic=*/1);

    harness.Deliver(Reply("1", c.firstObserved, a->channelId()), "127.0.0.1", 6060);
    // The later replies say the opposite; the decision stands.
    harness.Deliver(Reply("2", c.processPublic ? "198.51.100.9" : "10.0.0.2", b->channelId()),
                    "127.0.0.1", 6060);
    harness.Deliver(Reply("3", "198.51.100.9", invitee->channelId()), "127.0.0.1", 6060);

    EXPECT_EQ(harness.addresses->IsPublic(), c.processPublic);
    EXPECT_EQ(first.registered().at(0).publicFlag, c.processPublic);
    EXPECT_EQ(second.registered().at(0).publicFlag, c.processPublic);
    EXPECT_EQ(b->publicFlag(), c.processPublic ? 1 : 0);
    // The peer's public value sets the flag whatever the process is.
    EXPECT_TRUE(publicInvitee.registered().at(0).publicFlag);
    a->Release();
    b->Release();
    invitee->Release();
  }
}

TEST(RegistrationTest, SendDataGoesToThePeerOnly) {
  ManagerHarness harness({"10.0.0.2"});
  RecordingEvents events;
  P2PClient* client = harness.NewInviter(&events);
  const uint8_t audio[] = {1, 2, 3, 0, 5};
  EXPECT_EQ(client->SendData(audio, sizeof audio), -1);  // no peer yet
  harness.sender.Clear();

  harness.Deliver(BuildMessage(PAIR_INVITEE, {{1, "198.51.100.20"},
                                              {2, "40000"},
                                              {3, "INVITER-SEED"},
                                              {4, "INVITEE-CHANNEL"},
                                              {5, client->channelId()}}),
                  "127.0.0.1", 6060);
  EXPECT_EQ(client->workerCount(), 0u);  // PAIR_INVITEE starts nothing for an inviter

  EXPECT_EQ(client->SendData(audio, sizeof audio), static_cast<int32_t>(16 + 3 * 8 + 15 + 12 + 5 + 8));
  EXPECT_EQ(client->SendData(audio, 0), static_cast<int32_t>(16 + 3 * 8 + 15 + 12 + 8));
  EXPECT_EQ(client->SendData(nullptr, 4), -1);
  std::vector<uint8_t> huge(kSendBufferSize, 7);
  EXPECT_EQ(client->SendData(huge.data(), static_cast<int32_t>(huge.size())), -1);

  const std::vector<SentDatagram> sent = harness.sender.Sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const SentDatagram& datagram : sent) {
    EXPECT_EQ(datagram.type(), DATA);
    EXPECT_EQ(datagram.host, "198.51.100.20");
    EXPECT_EQ(datagram.port, 40000);
  }
  std::vector<std::pair<uint16_t, std::string>> expected = {
      {tags::kDataChannelId, "INVITEE-CHANNEL"},
      {tags::kDataSeed, "INVITER-SEED"},
      {tags::kDataPayload, std::string(reinterpret_cast<const char*>(audio), sizeof audio)}};
  EXPECT_EQ(ItemsOf(sent[0]), expected);
  expected.back().second.clear();
  EXPECT_EQ(ItemsOf(sent[1]), expected);
  EXPECT_EQ(client->datagramsSent(), 3u);  // the registration and two DATA
  client->Release();
}

TEST(RegistrationTest, WithoutAnEngineNothingIsSent) {
  P2PTransport transport(nullptr);
  LocalAddressList addresses(nullptr, 0);
  LogFile typeLog(test::MakeTempDirectory() + "/xxx.log");
  P2PManagerConfig config;
  config.transport = &transport;
  config.addresses = &addresses;
  config.typeLog = config.candidateLog = &typeLog;
  config.startDispatcher = false;
  P2PManager manager(config);
  RecordingEvents events;
  auto* client = new P2PClient(&manager);
  client->StartAsInviter(&events, 0, -1, "bob");
  P2PMessage pair = BuildMessage(PAIR_INVITEE, {{1, "198.51.100.20"}, {2, "4"}, {5, client->channelId()}});
  std::vector<uint8_t> bytes = test::Serialized(pair);
  manager.dispatcher().Dispatch(*CopyDatagram(bytes.data(), static_cast<int32_t>(bytes.size()),
                                              "127.0.0.1", 6060));
  const uint8_t data[] = {1};
  EXPECT_EQ(client->SendData(data, 1), -1);
  EXPECT_EQ(client->datagramsSent(), 0u);
  client->Release();
  EXPECT_EQ(manager.liveClients(), 0);
}

TEST(RegistrationTest, ClientsAreFoundByTheirOwnChannelIdOnly) {
  ManagerHarness harness({"10.0.0.2"});
  RecordingEvents eventsA, eventsB;
  P2PClient* a = harness.NewInviter(&eventsA);
  P2PClient* b = harness.NewInviter(&eventsB);
  EXPECT_STRNE(a->channelId(), b->channelId());
  EXPECT_EQ(harness.manager->Find(a->channelId()).get(), a);
  EXPECT_EQ(harness.manager->Find(b->channelId()).get(), b);
  const std::string prefix(a->channelId(), 35);
  EXPECT_FALSE(harness.manager->Find(prefix.c_str()));
  EXPECT_FALSE(harness.manager->Find(nullptr));

  harness.Deliver(Reply("8", "198.51.100.9", b->channelId()), "127.0.0.1", 6060);
  EXPECT_TRUE(eventsA.registered().empty());
  EXPECT_EQ(eventsB.registered().size(), 1u);

  const std::string releasedId = a->channelId();
  a->Release();
  EXPECT_FALSE(harness.manager->Find(releasedId.c_str()));
  EXPECT_EQ(harness.manager->Find(b->channelId()).get(), b);
  b->Release();
}

TEST(RegistrationTest, StopReportsClientsStillListed) {
  test::ManagerHarness harness({"10.0.0.2"});
  RecordingEvents events;
  P2PClient* client = harness.NewInviter(&events);
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  harness.manager->Stop(out);
  std::fclose(out);
  char expected[64];
  std::snprintf(expected, sizeof expected, "Memory leak at %" PRIdPTR ";\n",
                static_cast<intptr_t>(reinterpret_cast<uintptr_t>(client)));
  EXPECT_EQ(std::string(text, size), expected);
  free(text);
  client->Release();
}

}  // namespace
}  // namespace veq
