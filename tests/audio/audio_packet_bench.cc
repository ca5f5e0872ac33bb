// Cost of the two audio paths per frame, with an identity codec and a renderer
// that keeps nothing: what the library itself adds to every captured and every
// received frame.
#include <benchmark/benchmark.h>

#include <cstring>

#include "audio/audio_packet.h"

namespace veq {
namespace {

// Copies without a bound of its own, so the benchmark arguments must keep `length` within the
// caller's output buffer.
class CopyCodec final : public IAudioCodec {
 public:
  int32_t Encode(const uint8_t* input, uint8_t* output, int32_t length) override {
    std::memcpy(output, input, static_cast<size_t>(length));
    return length;
  }
  int32_t Decode(const uint8_t* input, uint8_t* output, int32_t length) override {
    std::memcpy(output, input, static_cast<size_t>(length));
    return length;
  }
  bool ReleaseAll() override { return true; }
};

class NullRenderer final : public IAudioRenderer {
 public:
  bool Start() override { return true; }
  bool Write(const uint8_t* samples, int32_t) override {
    // Makes the decoded samples count as used, so the compiler cannot drop the work that produced
    // them.
    benchmark::DoNotOptimize(samples);
    return true;
  }
  bool Reserved3(intptr_t) override { return false; }
  bool Close() override { return true; }
  bool IsStarted() override { return true; }
  bool Stop() override { return true; }
};

void BM_BuildAudioPacket(benchmark::State& state) {
  CopyCodec codec;
  uint8_t frame[kMaxEncodedBytes] = {};
  const auto length = static_cast<int32_t>(state.range(0));
  AudioPacketBuffer packet;
  for (auto _ : state) {
    benchmark::DoNotOptimize(BuildAudioPacket(&codec, frame, length, packet));
  }
  // Counts frame bytes only; the 20 header bytes of each packet are left out of the throughput.
  state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_BuildAudioPacket)->Arg(320)->Arg(kMaxEncodedBytes);

void BM_PlayAudioPacket(benchmark::State& state) {
  CopyCodec codec;
  NullRenderer renderer;
  uint8_t frame[kMaxEncodedBytes] = {};
  AudioPacketBuffer packet;
  // Built once ahead of the loop, so only the playing side is timed.
  const int32_t total =
      BuildAudioPacket(&codec, frame, static_cast<int32_t>(state.range(0)), packet);
  for (auto _ : state) {
    benchmark::DoNotOptimize(PlayAudioPacket(&codec, &renderer, packet, total));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The argument passes through both directions: it may not exceed kMaxEncodedBytes, the size of
// `frame`, nor kMaxDecodedBytes, the room for the decoded samples.
BENCHMARK(BM_PlayAudioPacket)->Arg(320)->Arg(kMaxDecodedBytes - 12);

}  // namespace
}  // namespace veq
