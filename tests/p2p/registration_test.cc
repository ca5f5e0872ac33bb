// Registration with the rendezvous server, the server's reply and the
// client's own sends, on a recording send path.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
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

// Parses the recorded bytes back into a message and flattens its items into tag and text pairs in
// the order they were sent. Comparing the result with an expected list therefore checks order,
// number and repeated tags as well as the texts.
std::vector<std::pair<uint16_t, std::string>> ItemsOf(const SentDatagram& datagram) {
  std::vector<std::pair<uint16_t, std::string>> items;
  MessagePtr message = datagram.Parsed();
  for (const P2PItem& item : message->items()) {
    // Copies by length, not up to a zero byte: the audio payload 1, 2, 3, 0, 5 used below would
    // otherwise be cut to three bytes.
    items.emplace_back(item.tag, std::string(item.text(), item.length));
  }
  return items;
}

// Fills in a complete reply. The observed address is what the tests use to steer the reachability
// decision, and the channel id picks the client that gets the reply.
P2PMessage Reply(const char* storageId, const char* observed, const char* channelId) {
  return BuildMessage(REGISTER_REPLY, {{tags::kReplyStorageId, storageId},
                                       {tags::kReplyUnread, "ignored"},
                                       {tags::kReplyObservedAddress, observed},
                                       {tags::kReplyPresence, ""},
                                       {tags::kReplyChannelId, channelId}});
}

// The sends are read without waiting, so the registration must have gone out by the time
// NewInviter returns. The case without addresses shows that an empty address list leaves out those
// items but not the registration itself.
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
    // The seed is made by the client, so the expected list has to borrow it from the datagram.
    // Comparing the items then proves no more about it than its place; the length check and the
    // comparison with the channel id cover the value.
    const std::string seed = sent[0].Text(tags::kInviterSeed);
    EXPECT_EQ(seed.size(), static_cast<size_t>(kIdentifierLength));
    expected.emplace_back(tags::kInviterSeed, seed);
    expected.emplace_back(tags::kInviterChannelId, client->channelId());
    EXPECT_EQ(ItemsOf(sent[0]), expected);
    EXPECT_NE(seed, client->channelId());
    client->Release();
  }
}

// The storage id, seed and channel id from the invitation must come back unchanged, ahead of the
// client's own channel id and seed. Unlike in the inviter's registration, the local address
// follows the keys.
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
    // The public marker is an additional last item, sent just when the invitation says that the
    // peer is public. With peerPublic 0 the list must end at the local address, so a marker with
    // some other value would fail too.
    if (peerPublic) expected.emplace_back(tags::kInviteePublic, "SC_PUB");
    EXPECT_EQ(ItemsOf(sent[0]), expected);
    client->Release();
  }
}

// Digits are read from the start of the text up to the first other character: "0042" gives 42 and
// "17abc" gives 17, while "x7" has no leading digit and gives 0. A number too large for int32_t is
// reported as INT32_MAX instead of wrapping round.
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
    // Taken from the registration before the reply is delivered. The reply carries no seed, so the
    // one in the report has to be the client's own, and the same that the server was given.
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
    // The call to at(0) throws when no report arrived, so a missing report fails the test instead
    // of reading past the end of the vector.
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
  // Drops the recorded registration so that the list checked below holds just the DATA sends. The
  // client's own counter is not reset by this, which is why datagramsSent still includes the
  // registration at the end.
  harness.sender.Clear();

  // PAIR_INVITEE gives an inviter its peer's address, port, seed and channel id without starting a
  // punch worker. A pairing that started one would mix hole probes into the recorded sends.
  harness.Deliver(BuildMessage(PAIR_INVITEE, {{1, "198.51.100.20"},
                                              {2, "40000"},
                                              {3, "INVITER-SEED"},
                                              {4, "INVITEE-CHANNEL"},
                                              {5, client->channelId()}}),
                  "127.0.0.1", 6060);
  EXPECT_EQ(client->workerCount(), 0u);  // PAIR_INVITEE starts nothing for an inviter

  // The texts are "INVITEE-CHANNEL" with 15 characters and "INVITER-SEED" with 12, and the payload
  // has 5 bytes, so the result is 80. The call after it, with length 0, gives 75: an empty payload
  // is still sent, unlike a null pointer with a length, which is refused.
  EXPECT_EQ(client->SendData(audio, sizeof audio), static_cast<int32_t>(16 + 3 * 8 + 15 + 12 + 5 + 8));
  EXPECT_EQ(client->SendData(audio, 0), static_cast<int32_t>(16 + 3 * 8 + 15 + 12 + 8));
  EXPECT_EQ(client->SendData(nullptr, 4), -1);
  // The payload alone is as large as the send buffer, so nothing is left for the header and the
  // other items. The send must be refused whole, not cut short; the count of two datagrams below
  // confirms that neither refused call sent anything.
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
  // The second datagram was sent with length 0. Its payload item must be present but empty, not
  // left out.
  expected.back().second.clear();
  EXPECT_EQ(ItemsOf(sent[1]), expected);
  EXPECT_EQ(client->datagramsSent(), 3u);  // the registration and two DATA
  client->Release();
}

TEST(RegistrationTest, WithoutAnEngineNothingIsSent) {
  P2PTransport transport(nullptr);
  LocalAddressList addresses(nullptr, 0);
  // The transport, the address list and the log are declared before the manager, so they are
  // destroyed after it. The manager's configuration holds plain pointers to them, so this order
  // matters.
  LogFile typeLog(test::MakeTempDirectory() + "/xxx.log");
  P2PManagerConfig config;
  config.transport = &transport;
  config.addresses = &addresses;
  config.typeLog = config.candidateLog = &typeLog;
  // With no dispatcher thread, the pairing below is handled on the test's thread and is finished
  // when Dispatch returns.
  config.startDispatcher = false;
  P2PManager manager(config);
  RecordingEvents events;
  auto* client = new P2PClient(&manager);
  client->StartAsInviter(&events, 0, -1, "bob");
  P2PMessage pair = BuildMessage(PAIR_INVITEE, {{1, "198.51.100.20"}, {2, "4"}, {5, client->channelId()}});
  std::vector<uint8_t> bytes = test::Serialized(pair);
  // An unpaired client gets -1 from SendData for want of a peer, as the test above shows.
  // Delivering a pairing first is what lets the -1 below say something about the missing engine.
  manager.dispatcher().Dispatch(*CopyDatagram(bytes.data(), static_cast<int32_t>(bytes.size()),
                                              "127.0.0.1", 6060));
  const uint8_t data[] = {1};
  EXPECT_EQ(client->SendData(data, 1), -1);
  EXPECT_EQ(client->datagramsSent(), 0u);
  // The client was created with new but is ended with Release, never with delete. The manager's
  // count of live clients must drop to 0 with it.
  client->Release();
  EXPECT_EQ(manager.liveClients(), 0);
}

// Lookup compares whole channel ids, and a reply reaches just the client it names. A released
// client must no longer be found, while the others stay listed.
TEST(RegistrationTest, ClientsAreFoundByTheirOwnChannelIdOnly) {
  ManagerHarness harness({"10.0.0.2"});
  RecordingEvents eventsA, eventsB;
  P2PClient* a = harness.NewInviter(&eventsA);
  P2PClient* b = harness.NewInviter(&eventsB);
  EXPECT_STRNE(a->channelId(), b->channelId());
  EXPECT_EQ(harness.manager->Find(a->channelId()).get(), a);
  EXPECT_EQ(harness.manager->Find(b->channelId()).get(), b);
  // The ids must be longer than 35 characters for this to be a real prefix; if it were the whole
  // id, Find would return the client and the check would fail.
  const std::string prefix(a->channelId(), 35);
  EXPECT_FALSE(harness.manager->Find(prefix.c_str()));
  EXPECT_FALSE(harness.manager->Find(nullptr));

  harness.Deliver(Reply("8", "198.51.100.9", b->channelId()), "127.0.0.1", 6060);
  EXPECT_TRUE(eventsA.registered().empty());
  EXPECT_EQ(eventsB.registered().size(), 1u);

  // Copied before the release, because the client and the text it returned must not be used
  // afterwards.
  const std::string releasedId = a->channelId();
  a->Release();
  EXPECT_FALSE(harness.manager->Find(releasedId.c_str()));
  EXPECT_EQ(harness.manager->Find(b->channelId()).get(), b);
  b->Release();
}

// Stop writes one line for a client that was never released, naming it by its address as a signed
// decimal number. It does not free the client: the test still releases it afterwards, so Release
// has to work on a stopped manager.
TEST(RegistrationTest, StopReportsClientsStillListed) {
  test::ManagerHarness harness({"10.0.0.2"});
  RecordingEvents events;
  P2PClient* client = harness.NewInviter(&events);
  const std::string report = test::CaptureOutput([&harness](std::FILE* out) { harness.manager->Stop(out); });
  // Large enough for 64-bit addresses: 15 characters of text, up to 20 for the number, 2 for the
  // ending and the final zero make 38.
  char expected[64];
  std::snprintf(expected, sizeof expected, "Memory leak at %" PRIdPTR ";\n",
                static_cast<intptr_t>(reinterpret_cast<uintptr_t>(client)));
  EXPECT_EQ(report, expected);
  client->Release();
}

// Repeats on a short schedule: waits of 20, 40, then 80 ms for an answer,
// 200 ms between an answered inviter's repeats.
RegistrationSchedule FastRepeats(uint32_t lifetimeMs = 60000) {
  RegistrationSchedule schedule;
  schedule.firstRetryMs = 20;
  // Each wait is 200 percent of the one before, so it doubles: 20, 40, 80 ms. The limit below then
  // holds it at 80.
  schedule.retryGrowthPercent = 200;
  schedule.longestRetryMs = 80;
  schedule.keepaliveMs = 200;
  schedule.inviterLifetimeMs = schedule.inviteeLifetimeMs = lifetimeMs;
  return schedule;
}

PunchSchedule ShortPunching() {
  PunchSchedule schedule;
  schedule.directLimitSeconds = schedule.lanLimitSeconds = schedule.fallbackLimitSeconds = 1;
  return schedule;
}

// Counts every recorded registration of the type since the sender was last cleared, not just those
// sent after the call. To wait for new ones, a caller adds to the count it has already seen.
bool WaitForRegistrations(ManagerHarness& harness, uint32_t type, size_t count) {
  return harness.sender.WaitFor([&](const std::vector<SentDatagram>& sent) {
    return static_cast<size_t>(std::count_if(sent.begin(), sent.end(), [&](const SentDatagram& d) {
             return d.type() == type;
           })) >= count;
  });
}

// The time from the registration before `index` to it, in ms (rounded down).
long GapMs(const std::vector<SentDatagram>& sent, size_t index) {
  // The index must be at least 1, and the list must hold a single message type, as OfType returns
  // it; otherwise the gap would be measured from an unrelated send.
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               sent[index].at - sent[index - 1].at)
                               .count());
}

constexpr long kClockSlackMs = 2;  // the repeater counts whole milliseconds

TEST(RegistrationRepeatTest, InviterRepeatsUntilAnsweredThenKeepsItsMappingUntilPaired) {
  ManagerHarness harness({"10.0.0.2"}, ShortPunching(), false, FastRepeats());
  RecordingEvents events;
  P2PClient* client = harness.NewInviter(&events);
  ASSERT_TRUE(WaitForRegistrations(harness, REGISTER_INVITER, 4));
  std::vector<SentDatagram> sent = harness.sender.OfType(REGISTER_INVITER);
  // The same registration each time, so the server sees a repeat; the waits
  // grow and are never shorter than the schedule's.
  const long waits[] = {20, 40, 80};
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].bytes, sent[0].bytes);
    EXPECT_EQ(sent[i].host, DefaultRendezvousAddress());
    EXPECT_EQ(sent[i].port, kRendezvousPort);
    // Checks lower bounds alone, here 18, 38 and 78 ms. A busy machine can delay a repeat, so an
    // upper bound would fail at random.
    EXPECT_GE(GapMs(sent, i), waits[i - 1] - kClockSlackMs);
  }

  // Every repeat is answered; the phone hears of its registration once, with
  // the first answer's storage id.
  harness.Deliver(Reply("42", "198.51.100.9", client->channelId()), "127.0.0.1", 6060);
  // A different storage id makes a second report visible, and also a first report overwritten by
  // the later answer.
  harness.Deliver(Reply("43", "198.51.100.9", client->channelId()), "127.0.0.1", 6060);
  ASSERT_EQ(events.registered().size(), 1u);
  EXPECT_EQ(events.registered()[0].storageId, 42);

  // Waiting for its peer, the inviter repeats at the keep-alive interval (a
  // repeat already under way when the answer came may come sooner).
  const size_t answeredAt = harness.sender.OfType(REGISTER_INVITER).size();
  // Three more sends give at least two gaps that lie wholly after the answer. With 5 sent so far
  // it waits for 8 and checks the gaps before indexes 6 and 7, leaving out the one before index 5,
  // which may still be a short retry wait.
  ASSERT_TRUE(WaitForRegistrations(harness, REGISTER_INVITER, answeredAt + 3));
  sent = harness.sender.OfType(REGISTER_INVITER);
  for (size_t i = answeredAt + 1; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].bytes, sent[0].bytes);
    EXPECT_GE(GapMs(sent, i), 200 - kClockSlackMs);
  }

  // Paired: the repeats end.
  harness.Deliver(BuildMessage(PAIR_INVITER, {{1, "198.51.100.20"}, {2, "40000"}, {3, "S"},
                                              {4, "PEER-CH"}, {5, client->channelId()}}),
                  "127.0.0.1", 6060);
  EXPECT_TRUE(test::WaitUntil([&] { return harness.manager->repeater().pending() == 0; }));
  client->Release();
}

// Unlike the inviter, an invitee keeps repeating after its answer and after its pairing; here the
// connection ends the repeats. The count is read again after each event, and two more sends are
// awaited, because one alone might have been under way already when the event came.
TEST(RegistrationRepeatTest, InviteeRepeatsUntilConnected) {
  // Punching that outlasts the test: an invitee whose punching gave up stops
  // repeating, and a busy machine must not let that happen before the repeats
  // looked for here.
  PunchSchedule punching;
  punching.directLimitSeconds = punching.lanLimitSeconds = punching.fallbackLimitSeconds = 60;
  ManagerHarness harness({"10.0.0.2"}, punching, false, FastRepeats());
  RecordingEvents events;
  P2PClient* client = harness.NewInvitee(&events, "42", "INVITER-SEED", "INVITER-CH");
  ASSERT_TRUE(WaitForRegistrations(harness, REGISTER_INVITEE, 2));
  harness.Deliver(Reply("42", "198.51.100.9", client->channelId()), "127.0.0.1", 6060);
  harness.Deliver(Reply("42", "198.51.100.9", client->channelId()), "127.0.0.1", 6060);
  EXPECT_EQ(events.registered().size(), 1u);

  // Answered and paired, it still repeats: the server sends the pairing to
  // both sides again for each repeat, in case the inviter's copy was lost.
  size_t count = harness.sender.OfType(REGISTER_INVITEE).size();
  ASSERT_TRUE(WaitForRegistrations(harness, REGISTER_INVITEE, count + 2));
  harness.Deliver(BuildMessage(PAIR_INVITEE, {{1, "198.51.100.20"}, {2, "40000"}, {3, "S"},
                                              {4, client->channelId()}, {5, "INVITER-CH"}}),
                  "127.0.0.1", 6060);
  ASSERT_TRUE(client->paired());
  count = harness.sender.OfType(REGISTER_INVITEE).size();
  ASSERT_TRUE(WaitForRegistrations(harness, REGISTER_INVITEE, count + 2));
  const std::vector<SentDatagram> sent = harness.sender.OfType(REGISTER_INVITEE);
  for (const SentDatagram& repeat : sent) EXPECT_EQ(repeat.bytes, sent[0].bytes);

  // The acknowledgement comes from the paired endpoint and carries the client's own channel id. It
  // connects the client before Deliver returns, so connected() is checked without waiting.
  harness.Deliver(BuildMessage(HOLE_ACK, {{1, "S"}, {2, client->channelId()}}), "198.51.100.20",
                  40000);
  ASSERT_TRUE(client->connected());
  EXPECT_TRUE(test::WaitUntil([&] { return harness.manager->repeater().pending() == 0; }));
  client->Release();
}

TEST(RegistrationRepeatTest, RepeatsEndWithTheLifetimeOrTheRelease) {
  const struct {
    const char* name;
    bool inviter;
    bool release;
    bool punch;  // paired, and its punching gives up
  } cases[] = {
      {"unanswered inviter", true, false, false},
      {"invitee never paired", false, false, false},
      {"released inviter", true, true, false},
      {"invitee whose punching gave up", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lifetime is 300 ms where its end is what stops the repeats. With waits of 20, 40 and
    // then 80 ms the second registration is due after 20 ms, well inside it, so the wait below can
    // succeed before the repeats run out.
    ManagerHarness harness({"10.0.0.2"}, ShortPunching(), false,
                           FastRepeats(c.release || c.punch ? 60000 : 300));
    RecordingEvents events;
    P2PClient* client = c.inviter ? harness.NewInviter(&events)
                                  : harness.NewInvitee(&events, "1", "S", "C");
    ASSERT_TRUE(WaitForRegistrations(harness, c.inviter ? REGISTER_INVITER : REGISTER_INVITEE, 2));
    if (c.release) client->Release();
    if (c.punch) {
      // This pairing has no tag 3, the peer's seed in the pairings above. Punching must start even
      // so, since the test then waits for it to give up.
      harness.Deliver(BuildMessage(PAIR_INVITEE, {{1, "198.51.100.20"}, {2, "40000"},
                                                  {4, client->channelId()}, {5, "C"}}),
                      "127.0.0.1", 6060);
      ASSERT_TRUE(events.WaitFor([&] { return events.connectFailed() == 1; }));
    }
    // Where the case is not about the lifetime, 60 s of it are left: the
    // repeats end only for the reason the case gives.
    EXPECT_TRUE(test::WaitUntil([&] { return harness.manager->repeater().pending() == 0; }));
    // The released case has already given up its client, and a second Release would act on an
    // object that may no longer exist.
    if (!c.release) client->Release();
  }
}

}  // namespace
}  // namespace veq
