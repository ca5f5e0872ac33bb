// The phone driven by a script of what its host, its peers and its channels
// do: chat texts from peers through OnMessage, the host's Call, Answer and
// HangUp, the one-second tick, and the reports of the channels' P2P clients
// (fake clients: registered, connected, failed, data, the server's word on
// the peer's features). A host that hangs up from inside a notification is
// one of the steps. A peer can also act as one of ours: send the phone a
// fresh key and take the phone's, then send call data sealed with those keys,
// so that the sealed path is reached past its check. The phone is made and
// destroyed for every input.
//
// Checks, beyond the sanitizers: once the phone is destroyed, every P2P client
// it made was released exactly once and every audio component instance it took
// was given back.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/test_components/test_components_control.h"
#include "channel/audio_seal.h"
#include "channel/channel_manager.h"
#include "phone/phone.h"
#include "phone/seal_key_message.h"
#include "phone/phone_singleton.h"
#include "phone/tick_timer.h"
#include "support/component_registry.h"
#include "tests/channel/fake_p2p_client.h"
#include "tests/fuzz/fuzz_script.h"
#include "tests/fuzz/fuzz_sources.h"
#include "tests/phone/phone_fakes.h"

extern "C" veq::test_components::TestComponentsControl* VeqTestComponentsControl();

// The pause after sending an accept lets the chat text travel ahead of the
// registration; with fake clients nothing travels, and a real pause would hold
// the target to a hundred inputs a second. The phone's code links this
// definition instead of the platform runtime's.
namespace veq::platform {
void SleepMs(uint32_t) { std::this_thread::yield(); }
}  // namespace veq::platform

namespace veq::test {
namespace {

using veq::test::FakeClient;
using veq::test::FakeClients;

constexpr char kHostChannel[] = "chat";
constexpr int kMaxTicksPerStep = 8;
constexpr uint32_t kMessageTag = 7;

const char* Peer(const Record& record) {
  return kPhonePeers[record.size > 0 ? record.data[0] % kPhonePeerCount : 0];
}

std::string Rest(const Record& record) {
  if (record.size <= 1) return std::string();
  return std::string(reinterpret_cast<const char*>(record.data) + 1, record.size - 1);
}

// What the script's peers hold as ours: their seal of the channel with the
// phone, and the storage id of the phone's last registration towards each.
struct Peers {
  std::map<std::string, std::unique_ptr<AudioSeal>> seals;
  std::map<std::string, int32_t> storageIds;
};

// The peer sends a fresh key and agrees with the key the phone sent it, if
// any, in the role opposite to the phone's on that channel.
void PeerKey(veq::Phone* phone, veq::test::FakeSender* sender, Peers* peers, const char* peer,
             FakeClient* client) {
  auto seal = std::make_unique<AudioSeal>();
  const PhoneMessageWriter text =
      BuildSealKeyMessage(0, peer, 0, kLocalUser, GetChannelManager()->GetCallSeed(),
                          seal->PublicKey());
  phone->OnMessage(peer, kHostChannel, text.Data(), kMessageTag, sender);
  const auto sent = sender->Sent(peer, kSealKeyMessage);
  SealKeyFields phoneKey;
  if (client && !sent.empty() && ReadSealKeyMessage(sent.back().data.c_str(), &phoneKey)) {
    const FakeClient::Start& start = client->start();
    const std::string identity =
        start.inviter ? SealIdentity(std::to_string(peers->storageIds[peer]), "MYSEED", "MYCHAN")
                      : SealIdentity(start.storageId, start.peerSeed, start.peerChannelId);
    seal->Agree(phoneKey.key, !start.inviter, identity);
  }
  peers->seals[peer] = std::move(seal);
}

void Step(veq::Phone* phone, veq::test::FakeHost* host, veq::test::FakeSender* sender,
          Peers* peers, const Record& record) {
  FakeClient* client = FakeClients::Latest(Peer(record));
  switch (record.op % kPhoneOpCount) {
    case kPhoneMessage: {
      const std::string text = Rest(record);  // cut at its first zero, as a chat text is
      phone->OnMessage(Peer(record), kHostChannel, text.c_str(), kMessageTag, sender);
      break;
    }
    case kPhoneCall:
      phone->Call(Peer(record), kHostChannel, 0);
      break;
    case kPhoneAnswer:
      phone->Answer(Peer(record), kHostChannel, record.size > 1 ? record.data[1] % 4 : 1);
      break;
    case kPhoneHangUp:
      phone->HangUp();
      break;
    case kPhoneTick: {
      const int count = 1 + (record.size > 0 ? record.data[0] % kMaxTicksPerStep : 0);
      for (int i = 0; i < count && veq::thePhone; ++i) {
        veq::TickTimer::Fire(veq::thePhone->TickTimerId());
      }
      break;
    }
    case kPhoneRegistered:
      if (client) {
        const int32_t storageId = record.size > 2 ? record.data[1] | (record.data[2] << 8) : 42;
        peers->storageIds[Peer(record)] = storageId;
        client->FireRegistered(storageId, "MYSEED", "MYCHAN", record.size > 3 && record.data[3] & 1);
      }
      break;
    case kPhoneConnected:
      if (client) client->FireConnected();
      break;
    case kPhoneFailed:
      if (client) client->FireConnectFailed();
      break;
    case kPhoneData:
      if (client) {
        const std::string bytes = Rest(record);
        client->FireData(reinterpret_cast<const uint8_t*>(bytes.data()),
                         static_cast<int32_t>(bytes.size()));
      }
      break;
    case kPhonePeerFeatures:
      if (client) client->FirePeerFeatures(record.size > 1 ? record.data[1] : 0);
      break;
    case kPhonePeerKey:
      PeerKey(phone, sender, peers, Peer(record), client);
      break;
    case kPhoneSealedData: {
      auto found = peers->seals.find(Peer(record));
      if (!client || found == peers->seals.end() || !found->second->Agreed()) break;
      const std::string clear = Rest(record);
      std::vector<uint8_t> sealed(clear.size() + kSealOverheadBytes);
      const int32_t length = found->second->Seal(
          reinterpret_cast<const uint8_t*>(clear.data()), static_cast<int32_t>(clear.size()),
          sealed.data(), static_cast<int32_t>(sealed.size()));
      if (length > 0) client->FireData(sealed.data(), length);
      break;
    }
    case kPhoneHostHangsUp:
      host->SetHook([host](const std::string&) {
        host->SetHook(nullptr);
        if (veq::thePhone) veq::thePhone->HangUp();
      });
      break;
  }
}

void CheckEverythingGivenBack() {
  for (FakeClient* client : FakeClients::All()) {
    if (client->releaseCount() != 1) Fail("a P2P client not released exactly once");
  }
  const veq::test_components::TestComponentsControl& components = *VeqTestComponentsControl();
  if (components.capture.life.Live() != 0 || components.render.life.Live() != 0) {
    Fail("an audio component instance kept after the phone was destroyed");
  }
  for (const auto& codec : components.codecs) {
    if (codec.life.Live() != 0) Fail("a codec instance kept after the phone was destroyed");
  }
}

}  // namespace
}  // namespace veq::test

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using veq::test::kHostChannel;
  using veq::test::FakeClients;
  // The registry pointer is taken once, as the library does while it loads.
  static const bool registryOpen = veq::RegisterComponent(0, nullptr);
  if (!registryOpen) veq::test::Fail("the component registry does not open");
  VeqTestComponentsControl()->Reset();
  FakeClients::Install();

  veq::test::FakeHost host;
  veq::test::FakeSender sender;
  auto* phone = new veq::Phone;
  veq::thePhone = phone;
  phone->Init(&host, veq::test::kLocalUser, kHostChannel, "10.9.8.7", 6060, &sender);
  if (!phone->PostInit() || !phone->Start()) veq::test::Fail("the phone does not set up");

  veq::test::ScriptReader script(data, size);
  veq::test::Record record;
  veq::test::Peers peers;
  while (veq::thePhone && script.Next(&record)) {
    veq::test::Step(veq::thePhone, &host, &sender, &peers, record);
  }

  host.SetHook(nullptr);
  if (veq::thePhone) veq::thePhone->Destroy();
  veq::test::CheckEverythingGivenBack();
  FakeClients::Uninstall();
  return 0;
}
