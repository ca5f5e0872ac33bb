// A phone under test against a scripted peer: the fake P2P clients of the
// channel tests, a recording host and chat sender, and the test components
// module for audio. The test plays the other phones by handing phone messages
// to OnMessage and by firing the fake clients' events.
//
// Threads: the test's thread is the host's thread; tests fire P2P events from
// threads of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/test_components/test_components_control.h"
#include "phone/phone.h"
#include "tests/channel/fake_p2p_client.h"
#include "tests/phone/phone_fakes.h"

extern "C" veq::test_components::TestComponentsControl* VeqTestComponentsControl();
extern "C" bool VeqComponentsConfigure(const char* options);

namespace veq::test {

// What a peer writes into an invitation.
struct PeerInvitation {
  std::string from = "bob";
  std::string to = "alice";
  int32_t senderIndex = 1;
  int32_t receiverIndex = 2;
  int32_t callSeed = 4096;
  std::vector<std::string> others;
};

class PhoneTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  test_components::TestComponentsControl& Components() { return *VeqTestComponentsControl(); }

  // Builds, initialises and sets up thePhone as CreatePhone does; null when
  // its set-up fails (thePhone then still holds it).
  Phone* MakePhone();

  // Ticks the phone's timer `count` times.
  void Tick(int count);

  static std::string InvitationText(const PeerInvitation& invitation);
  // A type 2, 3 or 4 (or 16) message as the peer `from` writes it.
  static std::string AnswerText(int32_t type, const std::string& from, const std::string& to,
                                int32_t senderIndex, int32_t receiverIndex, int32_t callSeed);
  static std::string ShortText(int32_t type, const std::string& from, const std::string& to);
  // An audio packet carrying `payload` bytes of filler.
  static std::vector<uint8_t> AudioPacket(int32_t payload);

  // Hands a message to the phone as coming from `from`.
  bool Deliver(const std::string& from, const std::string& text, uint32_t tag = 7);

  // The phone places a call to `peer` and its channel registers: the
  // invitation goes out. Returns the peer's fake client.
  FakeClient* CallAndRegister(const std::string& peer);
  // The peer invites the phone and the phone accepts. Returns the fake
  // client of the accepted channel.
  FakeClient* ReceiveAndAccept(const PeerInvitation& invitation);
  // Fires OnConnected from another thread, as the dispatcher would.
  static void ConnectFromDispatcher(FakeClient* client);

  FakeHost host_;
  FakeSender sender_;
  Phone* phone_ = nullptr;
};

}  // namespace veq::test
