// Figures of the phone's two audio paths: a captured frame encoded and sent
// on every ready channel, and a received packet decoded and played. Prints the
// time per frame and the heap allocations per frame in the steady state, with
// 1, 4 and 10 ready channels. The paths must not allocate: the program ends
// with status 1 when one does.
//
// Fake P2P clients stand in for the network and the test components module
// for the audio components (identity codec); capture is not started, so the
// program itself reports the frames.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "apps/test_components/test_components_control.h"
#include "channel/channel_manager.h"
#include "phone/phone.h"
#include "phone/phone_singleton.h"
#include "support/component_registry.h"
#include "tests/channel/fake_p2p_client.h"
#include "tests/phone/phone_fakes.h"

extern "C" bool VeqComponentsConfigure(const char* options);

namespace {

std::atomic<int64_t> allocations{0};

}  // namespace

// Every heap allocation of the program is counted. The replacements pair
// malloc with free, which the compiler cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace veq {
namespace {

constexpr int kFrameBytes = 320;  // the test capture component's frame
constexpr int kWarmUpFrames = 200;
constexpr int kMeasuredFrames = 20000;
constexpr int kPayloadBytes = 320;

struct Figures {
  double nsPerFrame;
  double allocationsPerFrame;
};

template <typename Step>
Figures Measure(Step step) {
  for (int i = 0; i < kWarmUpFrames; ++i) step();
  const int64_t before = allocations.load();
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kMeasuredFrames; ++i) step();
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  const int64_t made = allocations.load() - before;
  return Figures{
      std::chrono::duration<double, std::nano>(elapsed).count() / kMeasuredFrames,
      static_cast<double>(made) / kMeasuredFrames};
}

std::vector<uint8_t> AudioPacket() {
  std::vector<uint8_t> packet(kAudioPacketHeaderBytes + kPayloadBytes, 0);
  packet[0] = 0xFE;
  packet[1] = packet[2] = packet[3] = 0xFF;
  const int total = static_cast<int>(packet.size());
  packet[kAudioPacketLengthOffset] = static_cast<uint8_t>(total);
  packet[kAudioPacketLengthOffset + 1] = static_cast<uint8_t>(total >> 8);
  return packet;
}

int Run() {
  if (!RegisterComponent(0, nullptr)) return 2;
  VeqComponentsConfigure("capture_start=fail");  // the program reports the frames
  test::FakeClients::Install();
  test::FakeHost host;
  test::FakeSender sender;
  auto* phone = new Phone;
  thePhone = phone;
  phone->Init(&host, "alice", "chat", nullptr, 0, &sender);
  if (!phone->PostInit() || !phone->Start()) return 2;

  std::vector<uint8_t> frame(kFrameBytes);
  for (int i = 0; i < kFrameBytes; ++i) frame[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> packet = AudioPacket();
  bool allocated = false;
  int channels = 0;
  for (int wanted : {1, 4, 10}) {
    while (channels < wanted) {
      const std::string peer = "peer" + std::to_string(channels++);
      if (!phone->Call(peer.c_str(), "chat", 0)) return 2;
      test::FakeClient* client = test::FakeClients::Latest(peer);
      client->SetRecording(false);
      std::thread([client] { client->FireConnected(); }).join();
    }
    const Figures send = Measure([&] { phone->OnCaptureFrame(frame.data(), kFrameBytes); });
    Connector* first = GetChannelManager()->FindChannelByPeer("peer0");
    const Figures receive = Measure([&] {
      first->OnData(packet.data(), static_cast<int32_t>(packet.size()), "127.0.0.1", 3030);
    });
    std::printf("%2d ready channels: capture->send %8.0f ns/frame, %.3f allocations/frame; "
                "receive->play %8.0f ns/packet, %.3f allocations/packet\n",
                wanted, send.nsPerFrame, send.allocationsPerFrame, receive.nsPerFrame,
                receive.allocationsPerFrame);
    allocated = allocated || send.allocationsPerFrame > 0 || receive.allocationsPerFrame > 0;
  }
  phone->Destroy();
  test::FakeClients::Uninstall();
  return allocated ? 1 : 0;
}

}  // namespace
}  // namespace veq

int main() { return veq::Run(); }
