/*
 * Gives each test a started phone and plays the peers it talks to. SetUp resets the components and
 * installs the fake clients before the phone is made, and clears the records last, so a test sees
 * only what its own steps cause. The text builders write what a peer would send, Deliver hands it
 * to the phone, and CallAndRegister and ReceiveAndAccept join such steps into the opening of a
 * call.
 */
#include "tests/phone/phone_fixture.h"

#include <thread>

#include "audio/audio_packet.h"
#include "phone/invitation_markup.h"
#include "phone/message_types.h"
#include "phone/phone_singleton.h"
#include "phone/tick_timer.h"
#include "support/component_registry.h"

namespace veq::test {

void PhoneTest::SetUp() {
  // The registry pointer is taken once, as the library does while it loads;
  // the test components module has published its table by then.
  static const bool registryOpen = RegisterComponent(0, nullptr);
  ASSERT_TRUE(registryOpen);
  Components().Reset();
  FakeClients::Install();
  phone_ = MakePhone();
  ASSERT_NE(phone_, nullptr);
  ASSERT_TRUE(phone_->Start());
  host_.Clear();
  sender_.Clear();
}

void PhoneTest::TearDown() {
  // The hooks go first: they may refer to locals of the test body, which has ended, and Destroy
  // may still notify or send.
  host_.SetHook(nullptr);
  sender_.SetHook(nullptr);
  // Goes by thePhone, not phone_: a test may have destroyed its phone, which clears thePhone but
  // leaves phone_ with the old pointer.
  if (thePhone) thePhone->Destroy();
  FakeClients::Uninstall();
  Components().Reset();
}

Phone* PhoneTest::MakePhone() {
  auto* phone = new Phone;
  // Set before the set-up can fail, so that TearDown still finds and destroys a phone for which
  // null is returned.
  thePhone = phone;
  phone->Init(&host_, "alice", "chat", "10.9.8.7", 6060, &sender_);
  return phone->PostInit() ? phone : nullptr;
}

void PhoneTest::Tick(int count) {
  // thePhone is read again on each turn, because code run by a tick, such as a host hook, may
  // destroy the phone; the remaining ticks are then dropped.
  for (int i = 0; i < count && thePhone; ++i) TickTimer::Fire(thePhone->TickTimerId());
}

std::string PhoneTest::InvitationText(const PeerInvitation& invitation) {
  std::string markup;
  BuildInvitationMarkup("10.0.0.1", 6060, 77, "PEERSEED", "PEERCHAN", false, &markup);
  const PhoneMessageWriter writer =
      BuildInvitation(invitation.senderIndex, invitation.from.c_str(), invitation.receiverIndex,
                      invitation.to.c_str(), invitation.callSeed, markup, invitation.others);
  return std::string(writer.Data(), writer.Length());
}

std::string PhoneTest::AnswerText(int32_t type, const std::string& from, const std::string& to,
                                  int32_t senderIndex, int32_t receiverIndex, int32_t callSeed) {
  const PhoneMessageWriter writer =
      BuildAnswer(type, senderIndex, from.c_str(), receiverIndex, to.c_str(), callSeed);
  return std::string(writer.Data(), writer.Length());
}

std::string PhoneTest::ShortText(int32_t type, const std::string& from, const std::string& to) {
  const PhoneMessageWriter writer = BuildShortMessage(type, from.c_str(), to.c_str());
  return std::string(writer.Data(), writer.Length());
}

std::vector<uint8_t> PhoneTest::AudioPacket(int32_t payload) {
  std::vector<uint8_t> packet(static_cast<size_t>(kAudioPacketHeaderBytes + payload), 0);
  const uint32_t marker = kAudioPacketMarker;
  // Marker and length are written low byte first. A total of 300 bytes gives 44 and then 1, as 1 *
  // 256 + 44 = 300; the two length bytes hold at most 65535.
  for (int i = 0; i < 4; ++i) packet[i] = static_cast<uint8_t>(marker >> (8 * i));
  const int32_t total = kAudioPacketHeaderBytes + payload;
  packet[kAudioPacketLengthOffset] = static_cast<uint8_t>(total);
  packet[kAudioPacketLengthOffset + 1] = static_cast<uint8_t>(total >> 8);
  for (int32_t i = 0; i < payload; ++i) packet[kAudioPacketHeaderBytes + i] = static_cast<uint8_t>(i);
  return packet;
}

bool PhoneTest::Deliver(const std::string& from, const std::string& text, uint32_t tag) {
  return phone_->OnMessage(from.c_str(), "chat", text.c_str(), tag, &sender_);
}

FakeClient* PhoneTest::CallAndRegister(const std::string& peer) {
  if (!phone_->Call(peer.c_str(), "chat", 0)) return nullptr;
  FakeClient* client = FakeClients::Latest(peer);
  if (!client) return nullptr;
  // The event comes from a thread other than the host's, and the join makes sure FireRegistered
  // has returned before the test goes on.
  std::thread dispatcher([client] { client->FireRegistered(42, "MYSEED", "MYCHAN", false); });
  dispatcher.join();
  return client;
}

FakeClient* PhoneTest::ReceiveAndAccept(const PeerInvitation& invitation) {
  if (!Deliver(invitation.from, InvitationText(invitation))) return nullptr;
  // The invitation has to be delivered first, since the answer names the call by its caller. The
  // returned client has had no event fired by this helper; a test connects it itself.
  if (!phone_->Answer(invitation.from.c_str(), "chat", 1)) return nullptr;
  return FakeClients::Latest(invitation.from);
}

void PhoneTest::ConnectFromDispatcher(FakeClient* client) {
  std::thread dispatcher([client] { client->FireConnected(); });
  dispatcher.join();
}

}  // namespace veq::test
