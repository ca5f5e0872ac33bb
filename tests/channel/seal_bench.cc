// Cost of sealed audio per packet beside the clear path, through the
// connector as the phone uses it: Send (a captured packet to the P2P client)
// and OnData (a received call data to the phone's channel events), each with
// the channel clear (the yardstick) and sealed. Packet sizes: a 10 ms Opus
// frame at the components' usual rate (60 bytes with the audio packet's
// header) and a large one (400). The counter "wire_bytes" is the call data's
// length on the wire (sealed: 24 more).
//
//   veq_seal_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "channel/audio_seal.h"
#include "channel/connector.h"
#include "tests/channel/fake_p2p_client.h"

namespace veq {
namespace {

const char kIdentity[] = "42;SEED;CHANNEL";

// Takes every data report and does nothing with it.
class NullEvents final : public IChannelEvents {
 public:
  bool OnChannelState(int32_t, const ChannelEventInfo*) override { return true; }
  bool OnChannelData(int32_t, const ChannelEventInfo* info, const uint8_t* data) override {
    benchmark::DoNotOptimize(data[info->length - 1]);
    return true;
  }
  bool Reserved3(intptr_t, intptr_t, intptr_t) override { return false; }
  bool OnChannelRegistered(const char*, int32_t, int32_t, const char*, const char*, const char*,
                           uint8_t) override {
    return true;
  }
};

// A ready connector with a counting fake client; sealed with a peer's keys
// when asked. The connector is closed (and so destroyed) at the end.
struct Channel {
  explicit Channel(bool sealed) {
    connector->AttachClient(&client);
    client.SetRecording(false);
    connector->SetChannelKey(1);
    connector->SetOwner(&events);
    connector->SetEntered(true);
    connector->SetReady();
    if (sealed) {
      connector->SetSealRole(true);
      connector->SetSealIdentity(kIdentity);
      SealPublicKey mine;
      bool agreed = false;
      connector->BeginSeal(&mine, &agreed);
      connector->TakePeerKey(peer.PublicKey());
      peer.Agree(mine, false, kIdentity);
    }
  }
  ~Channel() { connector->Close(); }

  Connector* connector = new Connector;
  test::FakeClient client{connector, {}};
  NullEvents events;
  AudioSeal peer;
};

void BM_Send(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  Channel channel(sealed);
  const std::vector<uint8_t> packet(static_cast<size_t>(state.range(1)), 0x5A);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        channel.connector->Send(0, 0, packet.data(), static_cast<int32_t>(packet.size())));
  }
  state.counters["wire_bytes"] =
      static_cast<double>(packet.size() + (sealed ? kSealOverheadBytes : 0));
  state.SetLabel(sealed ? "sealed" : "clear");
}
BENCHMARK(BM_Send)->ArgsProduct({{0, 1}, {60, 400}});

void BM_Receive(benchmark::State& state) {
  const bool sealed = state.range(0) != 0;
  Channel channel(sealed);
  const std::vector<uint8_t> packet(static_cast<size_t>(state.range(1)), 0x5A);
  // Sealed call data, made ahead in batches; each counter is taken once.
  constexpr size_t kBatch = 4096;
  std::vector<std::vector<uint8_t>> batch(kBatch);
  size_t next = kBatch;
  for (auto _ : state) {
    const std::vector<uint8_t>* data = &packet;
    if (sealed) {
      if (next == kBatch) {
        state.PauseTiming();
        for (auto& datagram : batch) {
          datagram.resize(packet.size() + kSealOverheadBytes);
          channel.peer.Seal(packet.data(), static_cast<int32_t>(packet.size()), datagram.data(),
                            static_cast<int32_t>(datagram.size()));
        }
        next = 0;
        state.ResumeTiming();
      }
      data = &batch[next++];
    }
    channel.connector->OnData(data->data(), static_cast<int32_t>(data->size()), "127.0.0.1",
                              3030);
  }
  state.counters["wire_bytes"] =
      static_cast<double>(packet.size() + (sealed ? kSealOverheadBytes : 0));
  state.SetLabel(sealed ? "sealed" : "clear");
}
BENCHMARK(BM_Receive)->ArgsProduct({{0, 1}, {60, 400}});

}  // namespace
}  // namespace veq
