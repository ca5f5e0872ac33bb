// The dispatcher's rules, driven one datagram at a time on the test's thread
// with a recording send path.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/p2p/p2p_test_support.h"

namespace veq {
namespace {

using test::BuildMessage;
using test::ManagerHarness;
using test::RecordingEvents;
using test::SentDatagram;
using test::kServer;
using test::kServerPort;
using test::kPeer;

// The same port that the pairing messages carry as the text "40000", so a test can compare a
// parsed port with a datagram's source port.
constexpr uint16_t kPeerPort = 40000;

// Workers may start in these tests; they are kept short. A connection's
// confirmations after the dispatcher's first burst are the worker's (10 ms
// later, on its own thread): none here, so that what a test counts is only
// what the dispatcher sent (punch_worker_test covers the repeats).
PunchSchedule ShortSchedule() {
  PunchSchedule schedule;
  // One second is the smallest whole limit. A worker that a test starts and leaves unanswered
  // therefore ends soon instead of holding up the tests after it.
  schedule.directLimitSeconds = schedule.lanLimitSeconds = schedule.fallbackLimitSeconds = 1;
  schedule.confirmationRepeats = 0;
  return schedule;
}

// Waits until `client` has no punch worker left (at most a few seconds).
bool WorkersEnd(const P2PClient& client) {
  // At most 500 waits of 10 ms, about 5 seconds in all. The count is read before each wait, so a
  // client without workers costs no wait.
  for (int i = 0; i < 500 && client.runningWorkers() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Read again rather than assumed, since the loop also ends when the time has run out; false
  // tells the caller that a worker is still running.
  return client.runningWorkers() == 0;
}

// Every test gets a new harness with one inviter of its own. Tests that go through rows mostly
// make a further client per row, because pairing, answering a probe and connecting all change a
// client for good.
class DispatcherTest : public ::testing::Test {
 protected:
  // The sender is cleared last, so a test counts only what its own datagrams cause and not what
  // making the inviter may have sent.
  DispatcherTest() : harness_({"10.0.0.2"}, ShortSchedule()) {
    inviter_ = harness_.NewInviter(&events_);
    harness_.sender.Clear();
  }
  // Runs before the members are destroyed, so the inviter is released while the harness and the
  // events object it was given both still exist.
  ~DispatcherTest() override {
    if (inviter_ != nullptr) inviter_->Release();
  }

  // Serves for probes and acks alike, since both carry a seed and a channel id. The channel id
  // names the receiving client and is what the dispatcher finds it by.
  P2PMessage Probe(uint32_t type, const char* seed, const char* channelId) {
    return BuildMessage(type, {{tags::kHoleSeed, seed}, {tags::kHoleChannelId, channelId}});
  }
  P2PMessage Data(const char* channelId, const char* payload) {
    // A null payload leaves the payload item out altogether, while "" adds an item of length zero.
    // The dispatcher treats the two differently: an empty payload is reported, a missing one is
    // not.
    if (payload == nullptr) return BuildMessage(DATA, {{tags::kDataChannelId, channelId}});
    return BuildMessage(DATA, {{tags::kDataChannelId, channelId},
                               {tags::kDataSeed, "S"},
                               {tags::kDataPayload, payload}});
  }
  // Points the inviter at kPeer:kPeerPort without starting a worker.
  void PairWithoutWorker() {
    // PAIR_INVITEE is the pairing type that stores the peer in an inviter but starts no worker, as
    // the second row of PairingStoresThePeerByRole checks. Tag 5 holds the inviter's own channel
    // id, which is how the message reaches it.
    harness_.Deliver(BuildMessage(PAIR_INVITEE, {{1, kPeer},
                                                 {2, "40000"},
                                                 {3, "INVITER-SEED"},
                                                 {4, "INVITEE-CHANNEL"},
                                                 {5, inviter_->channelId()}}),
                     kServer, kServerPort);
  }
  // Types of the datagrams still queued, in order, as "type@port".
  std::vector<std::string> Queued() {
    // Taking the datagrams empties the queue, so a second call shows only what was queued after
    // the first. A test can call this once per step without clearing anything in between.
    std::vector<std::string> left;
    while (std::unique_ptr<ReceivedDatagram> datagram = harness_.transport.Take()) {
      left.push_back(std::to_string(PeekType(datagram.get())) + "@" +
                     std::to_string(datagram->port));
    }
    return left;
  }

  // Declared before events_ and so destroyed after it. The inviter must not outlive either, which
  // is why the destructor's body releases it.
  ManagerHarness harness_;
  RecordingEvents events_;
  // Holds the one reference that the destructor gives up. Clients made inside a test are not
  // tracked here and must be released by that test.
  P2PClient* inviter_ = nullptr;
};

// The type alone does not decide whether a worker starts, the client's role does too: PAIR_INVITER
// starts one for an inviter, PAIR_INVITEE for an invitee, and the crossed pairs only store the
// peer.
TEST_F(DispatcherTest, PairingStoresThePeerByRole) {
  const struct {
    const char* name;
    bool inviter;
    uint32_t type;
    size_t workers;
  } cases[] = {
      {"inviter, PAIR_INVITER", true, PAIR_INVITER, 1},
      {"inviter, PAIR_INVITEE", true, PAIR_INVITEE, 0},
      {"invitee, PAIR_INVITEE", false, PAIR_INVITEE, 1},
      {"invitee, PAIR_INVITER", false, PAIR_INVITER, 0},
      {"invitee, PAIR_LAN", false, PAIR_LAN, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEvents events;
    P2PClient* client =
        c.inviter ? harness_.NewInviter(&events) : harness_.NewInvitee(&events, "1", "OLD-SEED", "X");
    const char* own = client->channelId();
    // The client's own channel id goes under the tag of its role, tag 5 for an inviter and tag 4
    // for an invitee. The other of the two tags then carries the peer's id, which the client has
    // to learn.
    harness_.Deliver(BuildMessage(c.type, {{tags::kPairPeerAddress, kPeer},
                                           {tags::kPairPeerPort, "40000"},
                                           {tags::kPairPeerSeed, "INVITER-SEED"},
                                           {tags::kPairInviteeChannelId, c.inviter ? "INVITEE-CH" : own},
                                           {tags::kPairInviterChannelId, c.inviter ? own : "INVITER-CH"}}),
                     kServer, kServerPort);
    // The "-" stands for no address at all, so a pairing that was not taken shows up as a plain
    // mismatch.
    EXPECT_EQ(client->PeerAddress().value_or("-"), kPeer);
    EXPECT_EQ(client->peerPort(), kPeerPort);
    EXPECT_EQ(client->workerCount(), c.workers);
    // An inviter takes the invitee's channel id and the seed; an invitee the
    // inviter's channel id and keeps its seed.
    std::unique_ptr<P2PMessage> probe = client->BuildHoleMessage(HOLE_PROBE);
    // The stored channel id and seed are seen through a message built from them, as that is where
    // they matter: a probe must carry the peer's channel id, or the peer could not match it to a
    // client.
    EXPECT_STREQ(probe->LastText(tags::kHoleChannelId), c.inviter ? "INVITEE-CH" : "INVITER-CH");
    EXPECT_STREQ(probe->LastText(tags::kHoleSeed), c.inviter ? "INVITER-SEED" : "OLD-SEED");
    // Released inside the loop, before the row's events object goes out of scope; the fixture
    // releases only inviter_.
    client->Release();
  }
}

// The rows share one inviter and build on each other. The first stores 40000, the next three are
// refused and leave it standing, and "4000x" is read up to its first non-digit, giving 4000. A row
// added after the last would start from 4000.
TEST_F(DispatcherTest, PeerPortIsStoredOnlyWhenPositive) {
  const struct {
    const char* text;
    int32_t stored;
  } cases[] = {{"40000", 40000}, {"0", 40000}, {"-5", 40000}, {"x1", 40000}, {"4000x", 4000}};
  // Gives the inviter an address and a port first, so that the rows can show both being kept.
  PairWithoutWorker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the port and the key are sent. That each repeat still counts shows that PAIR_INVITEE
    // does not close an inviter to later pairing messages, as PAIR_INVITER does in
    // LaterPairingMessagesChangeNothingButAreLogged.
    harness_.Deliver(BuildMessage(PAIR_INVITEE, {{2, c.text}, {5, inviter_->channelId()}}), kServer,
                     kServerPort);
    EXPECT_EQ(inviter_->peerPort(), c.stored);
    EXPECT_EQ(inviter_->PeerAddress().value_or("-"), kPeer);  // absent tag 1 changes nothing
  }
}

// Items are handled in the order they arrive, and a local address needs a client to be stored in.
// One that comes before the key item is therefore lost, even though the key is found later in the
// same message.
TEST_F(DispatcherTest, PairLanKeepsTheFirstLocalAddressAfterTheClientIsFound) {
  const struct {
    const char* name;
    bool keyFirst;      // the key item comes before the tag 6 items
    // The client is an inviter in each row, yet is found by its channel id under tag 4 as well as
    // tag 5: for PAIR_LAN either tag can be the key.
    uint16_t keyTag;    // 4 or 5
    const char* kept;   // candidate slot 0 afterwards
  } cases[] = {
      {"tag 6 after tag 5", true, tags::kPairInviterChannelId, "192.168.7.1"},
      {"tag 6 after tag 4", true, tags::kPairInviteeChannelId, "192.168.7.1"},
      {"tag 6 before the key", false, tags::kPairInviterChannelId, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEvents events;
    P2PClient* client = harness_.NewInviter(&events);
    // Put together item by item, because the place of the key among the other items is what the
    // rows vary.
    P2PMessage message;
    message.SetHeader(kP2PProtocol, PAIR_LAN, kP2PVersion);
    message.AddText(tags::kPairPeerAddress, kPeer);
    message.AddText(tags::kPairPeerPort, "3030");
    if (c.keyFirst) message.AddText(c.keyTag, client->channelId());
    message.AddText(tags::kPairPeerLocalAddress, "192.168.7.1");
    // A second local address in the same message. It must neither replace the first in slot 0 nor
    // move on to slot 1.
    message.AddText(tags::kPairPeerLocalAddress, "10.9.9.9");
    if (!c.keyFirst) message.AddText(c.keyTag, client->channelId());
    harness_.Deliver(message, kServer, kServerPort);
    EXPECT_EQ(client->Candidate(0), c.kept);
    EXPECT_EQ(client->Candidate(1), "");
    EXPECT_EQ(client->workerCount(), 1u);  // the LAN worker starts either way
    client->Release();
  }
}

// Answering marks the client, and the mark outlives the probe: the first probe sets the peer's
// endpoint and brings a burst of acks, a later one brings no ack and moves nothing.
TEST_F(DispatcherTest, ProbeIsAnsweredOnceWithHoleAck) {
  for (uint32_t probeType : {HOLE_PROBE, HOLE_PROBE_2}) {
    SCOPED_TRACE(probeType);
    RecordingEvents events;
    P2PClient* client = harness_.NewInviter(&events);
    harness_.sender.Clear();
    // Queued behind the probe: two more probes of the sender, one of another
    // port, a HOLE_PROBE_2 of the sender and a DATA.
    harness_.Enqueue(Probe(HOLE_PROBE, "S", client->channelId()), kPeer, kPeerPort);
    harness_.Enqueue(Probe(HOLE_PROBE_2, "S", client->channelId()), kPeer, kPeerPort);
    harness_.Enqueue(Probe(HOLE_PROBE, "S", client->channelId()), kPeer, kPeerPort + 1);
    harness_.Enqueue(Data(client->channelId(), "d"), kPeer, kPeerPort);
    harness_.Enqueue(Probe(HOLE_PROBE, "S", client->channelId()), kPeer, kPeerPort);

    // Goes straight to the dispatcher, ahead of the five queued datagrams, which stay in the queue
    // unless the dispatcher purges them.
    harness_.Deliver(Probe(probeType, "PEER-SEED", client->channelId()), kPeer, kPeerPort);
    // The client was never paired here, so its peer endpoint can only have come from the probe's
    // source address and port.
    EXPECT_TRUE(client->probeAnswered());
    EXPECT_EQ(client->PeerAddress().value_or("-"), kPeer);
    EXPECT_EQ(client->peerPort(), kPeerPort);
    const std::vector<SentDatagram> sent = harness_.sender.Sent();
    ASSERT_EQ(sent.size(), static_cast<size_t>(kAnswerBurst));
    for (const SentDatagram& ack : sent) {
      EXPECT_EQ(ack.type(), HOLE_ACK);  // also for a HOLE_PROBE_2
      EXPECT_EQ(ack.host, kPeer);
      EXPECT_EQ(ack.port, kPeerPort);
      // The ack returns the seed of the probe it answers; this client has had no pairing that
      // could have given it one.
      EXPECT_EQ(ack.Text(tags::kHoleSeed), "PEER-SEED");
    }
    // Of the five queued, the two HOLE_PROBEs from port 40000 are gone. The purge goes by type and
    // by sender: 7 is a HOLE_PROBE_2 and 9 a DATA, while 10@40001 is a HOLE_PROBE from another
    // port. The list is the same when the probe answered was itself a HOLE_PROBE_2, so that type
    // is not purged in either case.
    const std::vector<std::string> left = {"7@40000", "10@40001", "9@40000"};
    EXPECT_EQ(Queued(), left);

    // A second probe sends nothing but still clears the sender's queued probes.
    harness_.sender.Clear();
    harness_.Enqueue(Probe(HOLE_PROBE, "S", client->channelId()), kPeer, kPeerPort);
    harness_.Enqueue(Probe(HOLE_PROBE_2, "S", client->channelId()), kPeer, kPeerPort);
    // A probe from elsewhere comes first. It must not take over the peer endpoint, and it is not
    // answered, since the client has already answered one.
    harness_.Deliver(Probe(HOLE_PROBE, "OTHER-SEED", client->channelId()), "203.0.113.1", 1234);
    harness_.Deliver(Probe(HOLE_PROBE, "OTHER-SEED", client->channelId()), kPeer, kPeerPort);
    EXPECT_EQ(harness_.sender.Count(), 0u);
    EXPECT_EQ(client->PeerAddress().value_or("-"), kPeer);
    // The sender's queued HOLE_PROBE is purged and its HOLE_PROBE_2 is kept, by the same rule as
    // after the first probe.
    EXPECT_EQ(Queued(), std::vector<std::string>{"7@40000"});
    client->Release();
  }
}

// The purge comes only once the channel id has led to a client. The queued probe has the same
// sender and type as the one delivered, so only the unknown channel id can have saved it.
TEST_F(DispatcherTest, ProbeForUnknownChannelPurgesNothing) {
  harness_.Enqueue(Probe(HOLE_PROBE, "S", inviter_->channelId()), kPeer, kPeerPort);
  harness_.Deliver(Probe(HOLE_PROBE, "S", "NOT-A-CHANNEL"), kPeer, kPeerPort);
  EXPECT_EQ(harness_.sender.Count(), 0u);
  EXPECT_EQ(Queued(), std::vector<std::string>{"10@40000"});
}

// Both address and port must be the peer's. A probe from the peer is still answered after
// connecting, as its sender may not yet have heard an ack.
TEST_F(DispatcherTest, ProbeToAConnectedClientIsAnsweredOnlyFromThePeer) {
  const struct {
    const char* name;
    const char* address;
    uint16_t port;
    size_t acks;
  } cases[] = {
      {"the peer's endpoint", kPeer, kPeerPort, kAnswerBurst},
      {"a stranger", "203.0.113.66", 6666, 0},
      {"the peer's address, another port", kPeer, kPeerPort + 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEvents events;
    P2PClient* client = harness_.NewInviter(&events);
    // An ack alone connects a client, with no pairing before it, and makes its sender the peer.
    harness_.Deliver(Probe(HOLE_ACK, "S", client->channelId()), kPeer, kPeerPort);
    ASSERT_TRUE(client->connected());
    // Drops the confirmations that the ack brought about, so that the counts below cover the probe
    // only.
    harness_.sender.Clear();
    harness_.Deliver(Probe(HOLE_PROBE, "STRANGER-SEED", client->channelId()), c.address, c.port);
    EXPECT_EQ(harness_.sender.OfType(HOLE_ACK).size(), c.acks);
    // The total equals the number of acks, so no datagram of another type went out either.
    EXPECT_EQ(harness_.sender.Count(), c.acks);
    // The call's data still goes to the endpoint that acknowledged.
    EXPECT_EQ(client->PeerAddress().value_or("-"), kPeer);
    EXPECT_EQ(client->peerPort(), kPeerPort);
    client->Release();
  }
}

P2PMessage PairFor(uint32_t type, const char* address, const char* port, const char* seed,
                   const char* inviteeChannelId, const char* inviterChannelId,
                   const char* localAddress = nullptr) {
  P2PMessage message = BuildMessage(type, {{tags::kPairPeerAddress, address},
                                           {tags::kPairPeerPort, port},
                                           {tags::kPairPeerSeed, seed},
                                           {tags::kPairInviteeChannelId, inviteeChannelId},
                                           {tags::kPairInviterChannelId, inviterChannelId}});
  // Added last on purpose: a local address counts only after the key item has found the client.
  // Put first, it would be ignored and could prove nothing about whether the message was taken.
  if (localAddress != nullptr) message.AddText(tags::kPairPeerLocalAddress, localAddress);
  return message;
}

// Pairing messages and register replies decide where a client sends, so both are taken only when
// address and port together are the server's; the rows get one of the two wrong at a time.
TEST_F(DispatcherTest, PairingIsTakenOnlyFromTheRendezvousEndpoint) {
  const struct {
    const char* name;
    const char* address;
    uint16_t port;
    bool taken;
  } cases[] = {
      {"the rendezvous endpoint", kServer, kServerPort, true},
      {"the server's address, another port", kServer, kServerPort + 1, false},
      {"another address, the server's port", "203.0.113.9", kServerPort, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingEvents events;
    P2PClient* client = harness_.NewInviter(&events);
    harness_.Deliver(PairFor(PAIR_INVITER, kPeer, "40000", "SEED", "INVITEE-CH",
                             client->channelId()),
                     c.address, c.port);
    EXPECT_EQ(client->PeerAddress().has_value(), c.taken);
    EXPECT_EQ(client->paired(), c.taken);
    EXPECT_EQ(client->workerCount(), c.taken ? 1u : 0u);
    // Replies are taken from the same endpoint only.
    harness_.Deliver(BuildMessage(REGISTER_REPLY, {{1, "7"}, {3, "198.51.100.9"}, {4, ""},
                                                   {5, client->channelId()}}),
                     c.address, c.port);
    // The reply follows the pairing message to the same client, so a row that is taken also shows
    // that a paired client still accepts a reply.
    EXPECT_EQ(events.registered().size(), c.taken ? 1u : 0u);
    client->Release();
  }
}

// A client is closed to pairing messages once PAIR_INVITER has paired it or once it is connected.
// Such messages are still logged, because logging comes before the decision to ignore them.
TEST_F(DispatcherTest, LaterPairingMessagesChangeNothingButAreLogged) {
  const std::string logPath = harness_.logDirectory + "/xxx.log";
  for (bool pairedFirst : {true, false}) {
    SCOPED_TRACE(pairedFirst ? "paired" : "connected before any pairing");
    RecordingEvents events;
    P2PClient* client = harness_.NewInviter(&events);
    if (pairedFirst) {
      harness_.Deliver(PairFor(PAIR_INVITER, kPeer, "40000", "SEED", "INVITEE-CH",
                               client->channelId()),
                       kServer, kServerPort);
    } else {
      harness_.Deliver(Probe(HOLE_ACK, "S", client->channelId()), kPeer, kPeerPort);
      ASSERT_TRUE(client->connected());
    }
    // The log already holds lines from the pairing or ack above and, in the second round, from the
    // first round too. Only what is appended after this point is checked.
    const std::string logBefore = test::ReadFile(logPath);
    harness_.sender.Clear();

    // What an attacker sends with the server's address as its source.
    for (uint32_t type : {PAIR_INVITER, PAIR_LAN, PAIR_INVITEE}) {
      harness_.Deliver(PairFor(type, "203.0.113.66", "6666", "EVIL-SEED", "EVIL-CH",
                               client->channelId(), "192.168.66.6"),
                       kServer, kServerPort);
    }
    // One line per message, in the order sent: PAIR_INVITER is 4, PAIR_LAN 3 and PAIR_INVITEE 5.
    EXPECT_EQ(test::ReadFile(logPath), logBefore + "4\n3\n5\n");
    EXPECT_EQ(client->PeerAddress().value_or("-"), kPeer);
    EXPECT_EQ(client->peerPort(), kPeerPort);
    EXPECT_EQ(client->Candidate(0), "");
    // The one worker is that of the first pairing. A client connected by an ack has none, and the
    // ignored messages must not start one.
    EXPECT_EQ(client->workerCount(), pairedFirst ? 1u : 0u);
    std::unique_ptr<P2PMessage> probe = client->BuildHoleMessage(HOLE_PROBE);
    // Without a pairing there is no peer channel id or seed to put in, so both items are missing
    // and LastText gives null, which EXPECT_STREQ compares like any other value.
    EXPECT_STREQ(probe->LastText(tags::kHoleChannelId), pairedFirst ? "INVITEE-CH" : nullptr);
    EXPECT_STREQ(probe->LastText(tags::kHoleSeed), pairedFirst ? "SEED" : nullptr);
    // Nothing went towards the attacker's endpoint.
    for (const SentDatagram& datagram : harness_.sender.Sent()) {
      // Each destination is checked instead of expecting nothing to be sent, because the paired
      // client's worker may be probing its real peer at the same time.
      EXPECT_NE(datagram.host, "203.0.113.66");
    }
    client->Release();
  }
}

// In contrast to a probe to a connected client, the first ack may come from an endpoint not yet
// known: it shows that a datagram got through from there, so the peer is moved to it. The
// confirmation uses the type of the ack received.
TEST_F(DispatcherTest, FirstAckConnectsAndIsConfirmedInKind) {
  for (uint32_t ackType : {HOLE_ACK, HOLE_ACK_2}) {
    SCOPED_TRACE(ackType);
    RecordingEvents events;
    P2PClient* client = harness_.NewInviter(&events);
    harness_.Deliver(BuildMessage(PAIR_INVITEE, {{1, kPeer}, {2, "40000"}, {3, "SEED"},
                                                 {4, "INVITEE-CH"}, {5, client->channelId()}}),
                     kServer, kServerPort);
    harness_.sender.Clear();

    // From an endpoint other than the stored one: the ack re-points the peer.
    harness_.Deliver(Probe(ackType, "IGNORED", client->channelId()), "203.0.113.5", 5555);
    EXPECT_TRUE(client->connected());
    EXPECT_EQ(events.connected(), 1);
    EXPECT_EQ(client->PeerAddress().value_or("-"), "203.0.113.5");
    EXPECT_EQ(client->peerPort(), 5555);
    // The pairing's direct worker probes the stored endpoint on its own
    // thread until it sees the connection: its probes are not confirmations.
    const std::vector<SentDatagram> sent = harness_.sender.OfType(ackType);
    ASSERT_EQ(sent.size(), static_cast<size_t>(kAnswerBurst));
    for (const SentDatagram& confirmation : sent) {
      EXPECT_EQ(confirmation.host, "203.0.113.5");
      EXPECT_EQ(confirmation.port, 5555);
      // The confirmation carries the seed and channel id stored by the pairing; the ack's own
      // seed, "IGNORED", is neither stored nor sent back.
      EXPECT_EQ(confirmation.Text(tags::kHoleSeed), "SEED");
      EXPECT_EQ(confirmation.Text(tags::kHoleChannelId), "INVITEE-CH");
    }

    // Once connected, an ack only clears whatever its sender has queued.
    ASSERT_TRUE(WorkersEnd(*client));
    harness_.sender.Clear();
    harness_.Enqueue(Data(client->channelId(), "d"), "203.0.113.5", 5555);
    harness_.Enqueue(Probe(HOLE_PROBE, "S", client->channelId()), "203.0.113.5", 5555);
    harness_.Enqueue(Data(client->channelId(), "d"), "203.0.113.5", 5556);
    // This purge is wider than a probe's: it removes every queued datagram of the sender, DATA
    // included. Of the three, the two from port 5555 go and the DATA from port 5556 stays.
    harness_.Deliver(Probe(HOLE_ACK, "S", client->channelId()), "203.0.113.5", 5555);
    EXPECT_EQ(harness_.sender.Count(), 0u);
    // Still one: a repeated ack must not report the connection a second time.
    EXPECT_EQ(events.connected(), 1);
    EXPECT_EQ(Queued(), std::vector<std::string>{"9@5556"});
    client->Release();
  }
}

TEST_F(DispatcherTest, DataIsTakenOnlyFromThePeerEndpoint) {
  // Delivered before any endpoint is stored. Were it reported, the first row would already find
  // two data calls instead of one.
  harness_.Deliver(Data(inviter_->channelId(), "early"), kPeer, kPeerPort);  // no peer yet
  // Pairing gives the endpoint and that is enough: the inviter is not connected in this test, yet
  // data from its peer is reported.
  PairWithoutWorker();
  const struct {
    const char* name;
    const char* address;
    uint16_t port;
    const char* channelId;
    const char* payload;
    bool reported;
  } cases[] = {
      {"peer endpoint", kPeer, kPeerPort, inviter_->channelId(), "voice", true},
      {"empty payload", kPeer, kPeerPort, inviter_->channelId(), "", true},
      {"other port", kPeer, kPeerPort + 1, inviter_->channelId(), "x", false},
      {"other address", "198.51.100.2", kPeerPort, inviter_->channelId(), "x", false},
      {"address prefix", "198.51.100.200", kPeerPort, inviter_->channelId(), "x", false},
      {"no payload", kPeer, kPeerPort, inviter_->channelId(), nullptr, false},
      {"unknown channel", kPeer, kPeerPort, "UNKNOWN", "x", false},
  };
  // The events object gathers calls over all the rows, so the expected number grows with each
  // reported row and stays put for a refused one.
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.Deliver(Data(c.channelId, c.payload), c.address, c.port);
    if (c.reported) ++expected;
    const std::vector<test::DataCall> data = events_.data();
    ASSERT_EQ(data.size(), expected);
    if (c.reported) {
      // Built from both ends of the data, so the comparison covers its length too and the empty
      // payload is compared as an empty string.
      EXPECT_EQ(std::string(data.back().data.begin(), data.back().data.end()), c.payload);
      EXPECT_EQ(data.back().fromAddress, c.address);
      EXPECT_EQ(data.back().fromPort, c.port);
    }
  }
}

// Call data is read in place from the datagram: the items must count as a
// parsed message's would.
TEST_F(DispatcherTest, DataItemsCountAsInAParsedMessage) {
  // Gives the inviter the endpoint that all the rows send from, so that only the items decide
  // whether a payload is reported.
  PairWithoutWorker();
  const std::string id = inviter_->channelId();
  using Items = std::vector<std::pair<uint16_t, std::string>>;
  const struct {
    const char* name;
    Items items;
    size_t cutBytes;       // taken off the end of the wire form
    // No value means that nothing may be reported, which an empty string could not express, since
    // an empty payload is reported.
    std::optional<std::string> reported;  // the payload reported, if any
  } cases[] = {
      {"last payload counts", {{1, id}, {3, "first"}, {3, "second"}}, 0, "second"},
      {"last channel id counts", {{1, "UNKNOWN"}, {1, id}, {3, "v"}}, 0, "v"},
      {"channel id ends at a zero", {{1, id + std::string(1, '\0') + "junk"}, {3, "v"}}, 0, "v"},
      {"payload keeps its zeros", {{1, id}, {3, std::string("a\0b", 3)}}, 0, std::string("a\0b", 3)},
      {"prefix of the channel id", {{1, id.substr(0, id.size() - 1)}, {3, "v"}}, 0, std::nullopt},
      {"channel id and more", {{1, id + "X"}, {3, "v"}}, 0, std::nullopt},
      // The trailer may be missing; a value cut short drops its item.
      {"payload without its trailer", {{1, id}, {3, "v"}}, 2, "v"},
      {"payload cut short", {{1, id}, {3, "voice"}}, 3, std::nullopt},
  };
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    P2PMessage message;
    message.SetHeader(kP2PProtocol, DATA, kP2PVersion);
    for (const auto& [tag, value] : c.items) {
      // The length is given explicitly so that zeros inside a value reach the wire; text added by
      // pointer would end at the first one.
      message.AddItem(tag, static_cast<uint32_t>(value.size()), value.data());
    }
    std::vector<uint8_t> bytes = test::Serialized(message);
    // Cutting 2 bytes takes only the trailer and leaves "v" whole. Cutting 3 also takes the last
    // letter of "voice", so its item claims 5 bytes where 4 are left and is dropped.
    bytes.resize(bytes.size() - c.cutBytes);
    // Dispatched as raw bytes, since a shortened datagram can't be expressed as the message that
    // Deliver takes.
    harness_.manager->dispatcher().Dispatch(
        *CopyDatagram(bytes.data(), static_cast<int32_t>(bytes.size()), kPeer, kPeerPort));
    if (c.reported) ++expected;
    const std::vector<test::DataCall> data = events_.data();
    ASSERT_EQ(data.size(), expected);
    if (c.reported) {
      EXPECT_EQ(std::string(data.back().data.begin(), data.back().data.end()), *c.reported);
    }
  }
}

// The log line is written before the type is looked at and before a client is searched for, so
// types without a handler and acks for an unknown channel appear in it all the same.
TEST_F(DispatcherTest, EveryDispatchedTypeIsLoggedAndOthersAreIgnored) {
  const std::string logPath = harness_.logDirectory + "/xxx.log";
  for (uint32_t type : {0u, 2u, 6u, 12u, 31u, 32u}) {
    // The items are those of a valid register reply for the inviter, sent from the server's
    // endpoint. Only the type can be the reason that nothing comes of them.
    P2PMessage message = BuildMessage(type, {{1, "1"}, {3, "10.0.0.2"}, {4, ""},
                                             {5, inviter_->channelId()}});
    harness_.Deliver(message, kServer, kServerPort);
  }
  harness_.Deliver(Probe(HOLE_ACK, "S", "UNKNOWN"), kPeer, kPeerPort);
  // Shorter than a header: neither logged nor handled.
  const uint8_t shortDatagram[15] = {0x1D, 0, 1, 0, 0, 0, 0, 0, REGISTER_REPLY};
  harness_.manager->dispatcher().Dispatch(*CopyDatagram(shortDatagram, 15, kServer, kServerPort));

  // Types are written in base 32: 12 is c, 31 is v and 32 is 10. The final b is the HOLE_ACK, type
  // 11, and no line follows it for the short datagram.
  EXPECT_EQ(test::ReadFile(logPath), "0\n2\n6\nc\nv\n10\nb\n");
  EXPECT_EQ(harness_.sender.Count(), 0u);
  EXPECT_TRUE(events_.registered().empty());
  EXPECT_FALSE(inviter_->connected());
}

TEST_F(DispatcherTest, CutShortMessagesKeepTheirLeadingItems) {
  // A reply whose last item claims more bytes than are left: tags 1, 3, 4
  // and 5 before it still count.
  P2PMessage reply = BuildMessage(REGISTER_REPLY, {{1, "12"}, {3, "9.9.9.9"}, {4, ""},
                                                   {5, inviter_->channelId()}});
  std::vector<uint8_t> bytes = test::Serialized(reply);
  const uint8_t cut[] = {0x07, 0x00, 0x50, 0x00, 0x00, 0x00, 'z'};
  bytes.insert(bytes.end(), cut, cut + sizeof cut);
  // Goes in as bytes, because the broken last item could not be built as a message.
  harness_.manager->dispatcher().Dispatch(
      *CopyDatagram(bytes.data(), static_cast<int32_t>(bytes.size()), kServer, kServerPort));
  // Must hold before the element below is read, hence an assertion that ends the test.
  ASSERT_EQ(events_.registered().size(), 1u);
  // The text "12" of tag 1, read as a number: the damaged end of the message did not cost the
  // items before it.
  EXPECT_EQ(events_.registered()[0].storageId, 12);
}

}  // namespace
}  // namespace veq
