// The rendezvous server's extensions for our own clients, field by field:
// who gets a grant (only a live registration's endpoint), when both sides of
// a pair hear each other's features, what a grant carries with a TURN server,
// and how relayed addresses are passed on. Anything else is answered with
// silence.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "apps/rendezvous/rendezvous_server.h"
#include "p2p/tlv_message.h"
#include "transport/frame_header.h"

namespace veq {
namespace {

constexpr uint64_t kNowMs = 1000;
constexpr uint64_t kLifetimeMs = 60 * 1000;

const char kInviterSeed[] = "11111111-1111-1111-1111-111111111111";
const char kInviterChannel[] = "22222222-2222-2222-2222-222222222222";
const char kInviteeSeed[] = "33333333-3333-3333-3333-333333333333";
const char kInviteeChannel[] = "44444444-4444-4444-4444-444444444444";
const Endpoint kInviterAt{"198.18.1.1", 3030};
const Endpoint kInviteeAt{"198.18.1.2", 3030};

using Items = std::vector<std::pair<uint16_t, std::string>>;

std::vector<uint8_t> Framed(uint32_t type, const Items& items) {
  P2PMessage message;
  message.SetHeader(kP2PProtocol, type, kP2PVersion);
  for (const auto& [tag, text] : items) {
    message.AddItem(tag, static_cast<uint32_t>(text.size()), text.data());
  }
  std::vector<uint8_t> bytes(kFrameHeaderSize + message.SerializedSize());
  FrameHeader frame;
  frame.length = static_cast<uint16_t>(message.SerializedSize());
  EncodeFrameHeader(frame, bytes.data());
  message.Serialize(bytes.data() + kFrameHeaderSize, bytes.size() - kFrameHeaderSize);
  return bytes;
}

struct Sent {
  Endpoint to;
  MessagePtr message;
  uint32_t type() const { return message->type(); }
  std::string Text(uint16_t tag) const {
    const char* text = message->LastText(tag);
    return text == nullptr ? "<none>" : text;
  }
  std::vector<uint16_t> Tags() const {
    std::vector<uint16_t> tags;
    for (const P2PItem& item : message->items()) tags.push_back(item.tag);
    return tags;
  }
};

class ExtensionServerTest : public ::testing::Test {
 protected:
  explicit ExtensionServerTest(TurnGrantMaker turn = nullptr) { Make(std::move(turn)); }

  void Make(TurnGrantMaker turn, uint32_t requestsPerSecond = 0, uint32_t answerBytes = 0,
            size_t slots = kDefaultRecentSlots) {
    ServerConfig config;
    config.extensionSlots = slots;
    config.registrationLifetimeMs = kLifetimeMs;
    config.pairedLingerMs = 5000;
    config.sourceRequestsPerSecond = requestsPerSecond;
    config.sourceAnswerBytesPerSecond = answerBytes;
    config.randomSeed = 7;
    config.turn = std::move(turn);
    log_.clear();
    server_ = std::make_unique<RendezvousServer>(
        config, [this](const std::string& line) { log_.push_back(line); });
  }

  std::vector<Sent> Handle(const std::vector<uint8_t>& bytes, const Endpoint& from,
                           uint64_t nowMs = kNowMs) {
    std::vector<OutgoingDatagram> out;
    server_->HandleDatagram(bytes.data(), bytes.size(), from, nowMs, &out);
    std::vector<Sent> sent;
    for (const OutgoingDatagram& datagram : out) {
      sent.push_back({datagram.to, MessagePtr(Parse(datagram.bytes.data() + kFrameHeaderSize,
                                                    datagram.bytes.size() - kFrameHeaderSize))});
    }
    return sent;
  }
  std::vector<Sent> Hello(const Endpoint& from, const std::string& channel,
                          const std::string& features, uint64_t nowMs = kNowMs) {
    return Handle(Framed(EXT_HELLO, {{1, channel}, {2, features}}), from, nowMs);
  }
  std::string RegisterInviter() {
    std::vector<Sent> sent = Handle(
        Framed(REGISTER_INVITER, {{1, "192.168.1.10"}, {2, kInviterSeed}, {3, kInviterChannel}}),
        kInviterAt);
    return sent.empty() ? "" : sent[0].Text(tags::kReplyStorageId);
  }
  std::vector<Sent> RegisterInvitee(const std::string& storageId) {
    return Handle(Framed(REGISTER_INVITEE, {{1, storageId},
                                            {2, kInviterSeed},
                                            {3, kInviterChannel},
                                            {4, kInviteeChannel},
                                            {5, kInviteeSeed}}),
                  kInviteeAt);
  }
  std::vector<Sent> RelayAddress(const Endpoint& from, const std::string& channel,
                                 const std::string& address) {
    return Handle(Framed(EXT_RELAY_ADDRESS, {{1, channel}, {2, address}}), from);
  }

  std::unique_ptr<RendezvousServer> server_;
  std::vector<std::string> log_;
};

TEST_F(ExtensionServerTest, AHelloFromTheRegistrationsEndpointGetsOneGrant) {
  RegisterInviter();
  std::vector<Sent> sent = Hello(kInviterAt, kInviterChannel, "3");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, kInviterAt);
  EXPECT_EQ(sent[0].type(), EXT_GRANT);
  // Without a TURN server: the channel id and the server's features (sealed
  // audio, not relay), nothing else.
  EXPECT_EQ(sent[0].Tags(), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(sent[0].Text(tags::kExtChannelId), kInviterChannel);
  EXPECT_EQ(sent[0].Text(tags::kExtFeatures), "2");
  EXPECT_EQ(server_->counters().extGrants, 1u);
  // A repeated hello (a lost grant) is granted again, once.
  EXPECT_EQ(Hello(kInviterAt, kInviterChannel, "3").size(), 1u);
}

TEST_F(ExtensionServerTest, AnythingButAHelloFromALiveRegistrationsEndpointIsMetWithSilence) {
  RegisterInviter();
  const Endpoint otherPort{"198.18.1.1", 3031};
  const Endpoint otherAddress{"198.18.1.9", 3030};
  struct Case {
    const char* what;
    Endpoint from;
    Items items;
    uint64_t nowMs;
  };
  const std::vector<Case> cases = {
      {"another port", otherPort, {{1, kInviterChannel}, {2, "3"}}, kNowMs},
      {"another address", otherAddress, {{1, kInviterChannel}, {2, "3"}}, kNowMs},
      {"an unknown channel id", kInviterAt, {{1, kInviteeChannel}, {2, "3"}}, kNowMs},
      {"no channel id", kInviterAt, {{2, "3"}}, kNowMs},
      {"a channel id of 65 bytes", kInviterAt, {{1, std::string(65, 'c')}, {2, "3"}}, kNowMs},
      {"a channel id with a blank", kInviterAt, {{1, "a b"}, {2, "3"}}, kNowMs},
      {"no features", kInviterAt, {{1, kInviterChannel}}, kNowMs},
      {"features of 11 digits", kInviterAt, {{1, kInviterChannel}, {2, "12345678901"}}, kNowMs},
      {"features not decimal", kInviterAt, {{1, kInviterChannel}, {2, "0x3"}}, kNowMs},
      {"an oversized datagram", kInviterAt,
       {{1, kInviterChannel}, {2, "3"}, {9, std::string(240, 'x')}}, kNowMs},
      {"an expired registration", kInviterAt, {{1, kInviterChannel}, {2, "3"}},
       kNowMs + kLifetimeMs},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(Handle(Framed(EXT_HELLO, c.items), c.from, c.nowMs).empty()) << c.what;
  }
  EXPECT_EQ(server_->counters().extGrants, 0u);
  // A relayed address from a registration that is not paired goes nowhere.
  EXPECT_TRUE(RelayAddress(kInviterAt, kInviterChannel, "203.0.113.5:40000").empty());
}

TEST_F(ExtensionServerTest, BothSidesHearTheOthersFeaturesOnceBothSaidHello) {
  const std::string storageId = RegisterInviter();
  ASSERT_EQ(Hello(kInviterAt, kInviterChannel, "3").size(), 1u);
  // Pairing without the invitee's hello: the pairing messages only.
  std::vector<Sent> paired = RegisterInvitee(storageId);
  ASSERT_EQ(paired.size(), 3u);
  for (const Sent& sent : paired) EXPECT_LT(sent.type(), EXT_HELLO);

  // The second hello: the grant, then each side hears the other's features,
  // as far as the server has them (no relay without a TURN server).
  std::vector<Sent> sent = Hello(kInviteeAt, kInviteeChannel, "2");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].type(), EXT_GRANT);
  EXPECT_EQ(sent[0].to, kInviteeAt);
  EXPECT_EQ(sent[1].type(), EXT_PEER);
  EXPECT_EQ(sent[1].to, kInviteeAt);
  EXPECT_EQ(sent[1].Tags(), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(sent[1].Text(tags::kExtChannelId), kInviteeChannel);
  EXPECT_EQ(sent[1].Text(tags::kExtFeatures), "2");  // the inviter's 3, less relay
  EXPECT_EQ(sent[2].type(), EXT_PEER);
  EXPECT_EQ(sent[2].to, kInviterAt);
  EXPECT_EQ(sent[2].Text(tags::kExtChannelId), kInviterChannel);
  EXPECT_EQ(sent[2].Text(tags::kExtFeatures), "2");

  // A repeated hello: the grant and the requester's EXT_PEER, not the peer's.
  sent = Hello(kInviteeAt, kInviteeChannel, "2");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].type(), EXT_PEER);
  EXPECT_EQ(sent[1].to, kInviteeAt);
  // A repeated registration from the endpoint it paired from: the pairing to
  // both sides again, and the features to both sides again.
  sent = RegisterInvitee(storageId);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[3].type(), EXT_PEER);
  EXPECT_EQ(sent[3].to, kInviteeAt);
  EXPECT_EQ(sent[4].type(), EXT_PEER);
  EXPECT_EQ(sent[4].to, kInviterAt);
}

TEST_F(ExtensionServerTest, ARelayedAddressIsPassedToThePeerOnceForEachReceived) {
  const std::string storageId = RegisterInviter();
  RegisterInvitee(storageId);
  Hello(kInviterAt, kInviterChannel, "3");
  // Until the peer said hello, it is not known to be ours: nothing passes.
  EXPECT_TRUE(RelayAddress(kInviterAt, kInviterChannel, "203.0.113.5:40000").empty());
  Hello(kInviteeAt, kInviteeChannel, "3");

  std::vector<Sent> sent = RelayAddress(kInviterAt, kInviterChannel, "203.0.113.5:40000");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, kInviteeAt);
  EXPECT_EQ(sent[0].type(), EXT_RELAY_ADDRESS);
  EXPECT_EQ(sent[0].Tags(), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(sent[0].Text(tags::kExtChannelId), kInviteeChannel);
  EXPECT_EQ(sent[0].Text(tags::kExtRelayAddress), "203.0.113.5:40000");
  sent = RelayAddress(kInviteeAt, kInviteeChannel, "203.0.113.6:40002");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, kInviterAt);
  EXPECT_EQ(sent[0].Text(tags::kExtChannelId), kInviterChannel);

  // Not from the registration's endpoint, or not an address: silence.
  EXPECT_TRUE(RelayAddress({"198.18.1.1", 4000}, kInviterChannel, "203.0.113.5:1").empty());
  EXPECT_TRUE(RelayAddress({"198.18.1.7", 3030}, kInviterChannel, "203.0.113.5:1").empty());
  for (const char* bad : {"203.0.113.5", "203.0.113.5:0", "203.0.113.5:70000", "1.2.3.4:5:6",
                          "a.b.c.d:5", "203.0.113.5:40000 "}) {
    EXPECT_TRUE(RelayAddress(kInviterAt, kInviterChannel, bad).empty()) << bad;
  }
  EXPECT_EQ(server_->counters().extRelayForwards, 2u);

  // A client's share of forwards is bounded, whatever its rate allows.
  size_t forwarded = 0;
  for (uint32_t i = 0; i < 2 * kMaxRelayForwards; ++i) {
    forwarded += RelayAddress(kInviterAt, kInviterChannel, "203.0.113.5:40000").size();
  }
  EXPECT_EQ(forwarded, kMaxRelayForwards - 1);  // one was passed on above
  EXPECT_EQ(server_->counters().extForwardsLimited, kMaxRelayForwards + 1);
}

// The TURN part of a grant, from a maker that stands in for the credential.
class ExtensionTurnTest : public ExtensionServerTest {
 protected:
  ExtensionTurnTest()
      : ExtensionServerTest([this](const std::string& name, TurnGrantItems* items) {
          names_.push_back(name);
          items->server = "198.18.0.3:3478";
          items->username = "1700003600:" + name;
          items->password = "secret-password";
          items->lifetimeSeconds = 3600;
          return true;
        }) {}
  std::vector<std::string> names_;
};

TEST_F(ExtensionTurnTest, AGrantCarriesTheTurnServerAndACredentialOnlyWhenAskedForRelay) {
  RegisterInviter();
  std::vector<Sent> sent = Hello(kInviterAt, kInviterChannel, "2");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Tags(), (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(sent[0].Text(tags::kExtFeatures), "3");  // the server relays

  sent = Hello(kInviterAt, kInviterChannel, "3");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Tags(), (std::vector<uint16_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(sent[0].Text(tags::kExtTurnServer), "198.18.0.3:3478");
  ASSERT_EQ(names_.size(), 1u);
  // The name says nothing of the registration: not its channel id, seed or
  // address.
  EXPECT_EQ(names_[0].find("2222"), std::string::npos);
  EXPECT_EQ(names_[0].find("198.18"), std::string::npos);
  EXPECT_EQ(sent[0].Text(tags::kExtTurnUsername), "1700003600:" + names_[0]);
  EXPECT_EQ(sent[0].Text(tags::kExtTurnPassword), "secret-password");
  EXPECT_EQ(sent[0].Text(tags::kExtTurnLifetime), "3600");
  // Logged by its username, never by its password.
  bool logged = false;
  for (const std::string& line : log_) {
    EXPECT_EQ(line.find("secret-password"), std::string::npos) << line;
    logged = logged || line.find("turn_username=1700003600:" + names_[0]) != std::string::npos;
  }
  EXPECT_TRUE(logged);
  // The same registration keeps its name.
  Hello(kInviterAt, kInviterChannel, "1");
  ASSERT_EQ(names_.size(), 2u);
  EXPECT_EQ(names_[1], names_[0]);
}

TEST_F(ExtensionServerTest, AHelloWhoseRegistrationLostItsSlotIsAnsweredAfterTheNextRepeat) {
  Make(nullptr, 0, 0, /*slots=*/1);
  const auto registerFrom = [&](const Endpoint& at, const char* seed, const char* channel) {
    return Handle(Framed(REGISTER_INVITER, {{2, seed}, {3, channel}}), at);
  };
  registerFrom(kInviterAt, kInviterSeed, kInviterChannel);
  registerFrom(kInviteeAt, kInviteeSeed, kInviteeChannel);  // takes the one slot
  EXPECT_TRUE(Hello(kInviterAt, kInviterChannel, "3").empty());
  EXPECT_EQ(Hello(kInviteeAt, kInviteeChannel, "3").size(), 1u);
  // The repeat that a client without a grant sends, and its hello behind it.
  registerFrom(kInviterAt, kInviterSeed, kInviterChannel);
  EXPECT_EQ(Hello(kInviterAt, kInviterChannel, "3").size(), 1u);
  // Said hello, each has an entry of its own: slots no longer matter.
  registerFrom(kInviteeAt, kInviteeSeed, kInviteeChannel);
  EXPECT_EQ(Hello(kInviterAt, kInviterChannel, "3").size(), 1u);
  EXPECT_EQ(server_->gauges().extensionEntries, 2u);
}

TEST_F(ExtensionServerTest, HellosCountAgainstTheirSourcesLimits) {
  Make(nullptr, /*requestsPerSecond=*/5, /*answerBytes=*/0);
  RegisterInviter();
  size_t grants = 0;
  for (int i = 0; i < 100; ++i) grants += Hello(kInviterAt, kInviterChannel, "3").size();
  EXPECT_LE(grants, 10u);  // a burst of two seconds' worth, the registration included
  EXPECT_GT(server_->counters().rateLimited, 80u);
}

}  // namespace
}  // namespace veq
