// Our P2P client against our rendezvous server, the real program, on
// loopback: an inviter and an invitee of this process register, say hello,
// are granted, and each learns that its peer is one of ours, with the
// features both ask for as far as the server offers them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2p/p2p_client.h"
#include "p2p/p2p_manager.h"
#include "tests/p2p/p2p_test_support.h"

namespace veq {
namespace {

using test::RecordingEvents;

// veq-rendezvous on 127.0.0.1:6060 for the life of the object.
class RendezvousProcess {
 public:
  explicit RendezvousProcess(std::vector<std::string> flags = {}) {
    std::vector<std::string> arguments = {VEQ_RENDEZVOUS_PROGRAM, "--bind", "127.0.0.1"};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      freopen("/dev/null", "w", stdout);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~RendezvousProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(ExtensionClientAgainstTheServer, BothSidesAreGrantedAndLearnTheirPeerIsOurs) {
  RendezvousProcess server;
  ASSERT_TRUE(server.started());
  // The registrations are repeated until the server, starting beside the
  // test, answers them; each repeat is followed by a hello.
  RecordingEvents inviterEvents;
  IP2PClient* inviter = CreateInviterClient(&inviterEvents, "bob", 0, -1);
  ASSERT_TRUE(inviterEvents.WaitFor([&] { return !inviterEvents.registered().empty(); }));
  const test::RegisteredCall registered = inviterEvents.registered()[0];
  auto* inviterClient = static_cast<P2PClient*>(inviter);
  ASSERT_TRUE(test::WaitUntil([&] { return inviterClient->granted(); }));
  const std::optional<ExtensionGrant> grant = inviterClient->Grant();
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->serverFeatures, kFeatureSealedAudio);  // no TURN server given
  EXPECT_FALSE(grant->hasTurn);
  EXPECT_TRUE(inviterEvents.peerFeatures().empty());  // not paired yet

  RecordingEvents inviteeEvents;
  IP2PClient* invitee = CreateInviteeClient(
      &inviteeEvents, "", 0, std::to_string(registered.storageId).c_str(),
      registered.seed.c_str(), registered.channelId.c_str(), "alice", 0);
  auto* inviteeClient = static_cast<P2PClient*>(invitee);
  ASSERT_TRUE(test::WaitUntil([&] { return inviteeClient->granted(); }));
  ASSERT_TRUE(inviteeEvents.WaitFor([&] { return !inviteeEvents.peerFeatures().empty(); }));
  ASSERT_TRUE(inviterEvents.WaitFor([&] { return !inviterEvents.peerFeatures().empty(); }));
  // Both ask for relay and sealed audio; this server does not relay.
  EXPECT_EQ(inviteeEvents.peerFeatures(), std::vector<uint32_t>{kFeatureSealedAudio});
  EXPECT_EQ(inviterEvents.peerFeatures(), std::vector<uint32_t>{kFeatureSealedAudio});
  invitee->Release();
  inviter->Release();
}

// With a TURN server, the grant carries it and a credential, and the relay
// code (the manager's extension handler) receives them.
TEST(ExtensionClientAgainstTheServer, AGrantWithATurnServerReachesTheRelayCode) {
  const std::string secret = ::testing::TempDir() + "veq-turn-secret-" + std::to_string(getpid());
  {
    std::FILE* file = std::fopen(secret.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs("shared-with-the-turn-server\n", file);
    std::fclose(file);
    chmod(secret.c_str(), 0600);
  }
  RendezvousProcess server({"--turn", "198.18.0.3:3478", "--turn-secret-file", secret,
                            "--turn-lifetime", "900"});
  ASSERT_TRUE(server.started());
  struct Handler final : IExtensionHandler {
    void OnTurnGrant(P2PClient&, const ExtensionGrant& grant) override {
      std::lock_guard<std::mutex> guard(mutex);
      grants.push_back(grant);
    }
    void OnPeerRelayAddress(P2PClient&, const char*, uint16_t) override {}
    std::mutex mutex;
    std::vector<ExtensionGrant> grants;
  } handler;
  P2PManager::Instance().SetExtensionHandler(&handler);
  RecordingEvents events;
  IP2PClient* client = CreateInviterClient(&events, "bob", 0, -1);
  const bool granted = test::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(handler.mutex);
    return !handler.grants.empty();
  });
  P2PManager::Instance().SetExtensionHandler(nullptr);
  client->Release();
  std::remove(secret.c_str());
  ASSERT_TRUE(granted);
  const ExtensionGrant& grant = handler.grants[0];
  EXPECT_EQ(grant.serverFeatures, kFeatureRelay | kFeatureSealedAudio);
  EXPECT_TRUE(grant.hasTurn);
  EXPECT_EQ(grant.turnAddress, "198.18.0.3");
  EXPECT_EQ(grant.turnPort, 3478);
  EXPECT_EQ(grant.lifetimeSeconds, 900u);
  EXPECT_NE(grant.username.find(':'), std::string::npos);
  EXPECT_EQ(grant.password.size(), 28u);  // base64 of a 20-byte HMAC
}

}  // namespace
}  // namespace veq
