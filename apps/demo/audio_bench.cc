// Speed and delay figures of the audio components: Opus CPU time per 10 ms
// frame (encoding, decoding, decoding after two lost frames), one party's
// codec work per 10 ms of a conference (one encode and a decode from each
// other party, every stream its own decoder), of the capture's echo
// processing and of the render queue, and the delay the codec and the render
// queue add (reported as counters of their own benchmark, in milliseconds).
//
//   [VEQ_AUDIO_BENCH_OPTIONS="bitrate=40000;loss_percent=0"] veq-audio-bench [--benchmark_filter=...]
//
// VEQ_AUDIO_BENCH_OPTIONS takes the codec keys of the module's options
// (bitrate, complexity, fec, loss_percent), so that the codec can be measured
// with the settings a call's encoders ended up with. The speech recording
// made at build time is the input; without it, a synthetic vowel-like signal.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/audio_components/audio_settings.h"
#include "apps/audio_components/capture_processing.h"
#include "apps/audio_components/echo_reference.h"
#include "apps/audio_components/pcm_format.h"
#include "apps/audio_components/render_queue.h"
#include "apps/audio_components/voice_decoder.h"
#include "apps/audio_components/voice_encoder.h"
#include "apps/audio_components/voice_payload.h"
#include "apps/demo/audio_metrics.h"
#include "apps/demo/signal_file.h"

namespace veq::audio_components {

namespace {

constexpr int32_t kSyntheticSeconds = 4;
constexpr double kMaxCodecDelayMs = 50.0;

// The recording as 16-bit samples, a whole number of frames.
const std::vector<int16_t>& Speech() {
  static const std::vector<int16_t> speech = [] {
    demo::Signal signal;
    std::string error;
#ifdef VEQ_SPEECH_PATH
    demo::LoadSignal(VEQ_SPEECH_PATH, &signal, &error);
#endif
    if (signal.empty()) {
      signal.resize(kSyntheticSeconds * kSampleRateHz);
      for (size_t i = 0; i < signal.size(); ++i) {
        const double t = static_cast<double>(i) / kSampleRateHz;
        signal[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 140 * t) +
                                       0.2 * std::sin(2 * M_PI * 700 * t) +
                                       0.1 * std::sin(2 * M_PI * 1900 * t));
      }
    }
    std::vector<int16_t> samples(signal.size() / kFrameSamples * kFrameSamples);
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<int16_t>(std::lround(signal[i] * 32767.0f));
    }
    return samples;
  }();
  return speech;
}

int32_t FrameCount() { return static_cast<int32_t>(Speech().size() / kFrameSamples); }

// The codec settings: the defaults, with VEQ_AUDIO_BENCH_OPTIONS on top.
const CodecSettings& Settings() {
  static const CodecSettings settings = [] {
    AudioSettings all;
    const char* options = std::getenv("VEQ_AUDIO_BENCH_OPTIONS");
    bool reset = false;
    std::string error;
    if (options != nullptr && !ParseSettings(options, &all, &reset, &error)) {
      std::fprintf(stderr, "veq-audio-bench: VEQ_AUDIO_BENCH_OPTIONS: %s\n", error.c_str());
      std::exit(2);
    }
    return all.codec;
  }();
  return settings;
}

// Every frame of the recording, encoded.
const std::vector<std::vector<uint8_t>>& Payloads() {
  static const std::vector<std::vector<uint8_t>> payloads = [] {
    VoiceEncoder encoder;
    encoder.Open(Settings(), 1);
    std::vector<std::vector<uint8_t>> all;
    uint8_t out[kMaxEncodedBytes];
    for (int32_t f = 0; f < FrameCount(); ++f) {
      const int32_t bytes = encoder.Encode(&Speech()[f * kFrameSamples], out, sizeof(out));
      all.emplace_back(out, out + bytes);
    }
    return all;
  }();
  return payloads;
}

void BM_EncodeFrame(benchmark::State& state) {
  VoiceEncoder encoder;
  encoder.Open(Settings(), 1);
  uint8_t out[kMaxEncodedBytes];
  int32_t frame = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes += encoder.Encode(&Speech()[frame * kFrameSamples], out, sizeof(out));
    frame = (frame + 1) % FrameCount();
  }
  // Bits per millisecond are kilobits per second.
  const double ms = static_cast<double>(state.iterations()) * kFrameMs;
  state.counters["payload_kbps"] = static_cast<double>(bytes) * 8.0 / ms;
  state.counters["opus_kbps"] =
      static_cast<double>(bytes - state.iterations() * kPayloadHeaderBytes) * 8.0 / ms;
}
BENCHMARK(BM_EncodeFrame);

// Decoding, in order (range 0) or with the two frames before every third
// packet lost (range 1: two concealed frames and the packet's own per call).
void BM_DecodePacket(benchmark::State& state) {
  const bool withLoss = state.range(0) != 0;
  const auto& payloads = Payloads();
  auto decoders = std::make_unique<VoiceDecoderTable>();
  int16_t out[kMaxDecodedSamples];
  uint32_t stream = 0;
  DecodeOutcome outcome;
  size_t next = 0;
  for (auto _ : state) {
    const auto& payload = payloads[next];
    decoders->Decode(payload.data(), static_cast<int32_t>(payload.size()), out, &stream,
                    &outcome);
    next += withLoss ? 3 : 1;
    if (next >= payloads.size()) {
      // Start a new stream, so that the wrap is not taken for a late packet.
      state.PauseTiming();
      decoders = std::make_unique<VoiceDecoderTable>();
      next = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_DecodePacket)->Arg(0)->Arg(1);

// One party's codec work per 10 ms frame of a conference of range(0) + 1:
// its own frame encoded, then a packet of every other party decoded, each
// stream with its own decoder (as one codec of the module holds them), the
// streams at different places in the recording. With range(1) the frames
// come at the call's pace, as in a call: the encode at the frame's start and
// each decode after a sleep of its own, spread over the 10 ms, so that the
// codec meets the caches and the processor as a woken thread does; without,
// back to back. Either way `codec_us` is the time spent in the codec calls
// per frame, measured around each call.
void BM_PartyFrame(benchmark::State& state) {
  const auto streams = static_cast<int32_t>(state.range(0));
  const bool paced = state.range(1) != 0;
  const auto& payloads = Payloads();
  const auto frames = static_cast<int32_t>(payloads.size());
  VoiceEncoder encoder;
  encoder.Open(Settings(), 1);
  auto decoders = std::make_unique<VoiceDecoderTable>();
  uint8_t encoded[kMaxEncodedBytes];
  uint8_t packet[kMaxEncodedBytes];
  int16_t out[kMaxDecodedSamples];
  uint32_t stream = 0;
  DecodeOutcome outcome;
  uint16_t sequence = 0;
  int32_t frame = 0;
  std::chrono::nanoseconds inCodec{0};
  const auto slot = kFramePeriod / (streams + 1);
  auto due = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (paced) std::this_thread::sleep_until(due);
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(
        encoder.Encode(&Speech()[frame * kFrameSamples], encoded, sizeof(encoded)));
    inCodec += std::chrono::steady_clock::now() - start;
    for (int32_t s = 0; s < streams; ++s) {
      // Stream s + 2 plays the recording 37 * s frames on.
      const auto& payload = payloads[(frame + 37 * s) % frames];
      std::copy(payload.begin(), payload.end(), packet);
      WritePayloadHeader(static_cast<uint32_t>(s + 2), sequence, packet);
      if (paced) std::this_thread::sleep_until(due + slot * (s + 1));
      start = std::chrono::steady_clock::now();
      decoders->Decode(packet, static_cast<int32_t>(payload.size()), out, &stream, &outcome);
      inCodec += std::chrono::steady_clock::now() - start;
    }
    ++sequence;
    frame = (frame + 1) % frames;
    due += kFramePeriod;
  }
  state.counters["codec_us"] =
      std::chrono::duration<double, std::micro>(inCodec).count() /
      static_cast<double>(state.iterations());
}
BENCHMARK(BM_PartyFrame)->ArgsProduct({{1, 4, 9}, {0, 1}})->Iterations(500);

void BM_RenderQueueFrame(benchmark::State& state) {
  RenderQueue queue(RenderQueueShape{});
  int16_t frame[kFrameSamples] = {};
  queue.Push(frame, kFrameSamples);
  for (auto _ : state) {
    queue.Push(&Speech()[0], kFrameSamples);
    benchmark::DoNotOptimize(queue.Pull(frame, kFrameSamples));
  }
}
BENCHMARK(BM_RenderQueueFrame);

// The capture's echo processing per 10 ms frame: the simulated room of the
// lab (range 0), the echo canceller and preprocessor with its 200 ms filter
// (range 1), both (range 2); the output plays the recording.
void BM_CaptureEchoFrame(benchmark::State& state) {
  static const char* const kOptions[] = {"capture_room=60,-10,100;echo_cancel=off",
                                         "echo_cancel=on", "capture_room=60,-10,100;echo_cancel=on"};
  AudioSettings settings;
  bool reset = false;
  std::string error;
  ParseSettings(kOptions[state.range(0)], &settings, &reset, &error);
  CaptureProcessor processor;
  if (!processor.Open(settings.capture, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  int16_t frame[kFrameSamples];
  int32_t at = 0;
  for (auto _ : state) {
    EchoReference::Instance().Put(&Speech()[at * kFrameSamples]);
    std::copy(&Speech()[((at + 37) % FrameCount()) * kFrameSamples],
              &Speech()[((at + 37) % FrameCount()) * kFrameSamples] + kFrameSamples, frame);
    processor.Process(frame);
    benchmark::DoNotOptimize(frame);
    at = (at + 1) % FrameCount();
  }
}
BENCHMARK(BM_CaptureEchoFrame)->Arg(0)->Arg(1)->Arg(2);

// The delay added on the way: the codec's, measured by cross-correlating its
// output with its input, and the render queue's at a steady 10 ms cadence
// (what it holds when the clock takes a frame).
void BM_AddedDelay(benchmark::State& state) {
  double codecMs = 0.0;
  double queueMs = 0.0;
  for (auto _ : state) {
    VoiceDecoderTable decoders;
    demo::Signal in, out;
    int16_t decoded[kMaxDecodedSamples];
    uint32_t stream = 0;
    DecodeOutcome outcome;
    for (int32_t f = 0; f < FrameCount(); ++f) {
      const auto& payload = Payloads()[f];
      decoders.Decode(payload.data(), static_cast<int32_t>(payload.size()), decoded, &stream,
                      &outcome);
      for (int32_t i = 0; i < outcome.samples; ++i) out.push_back(decoded[i] / 32768.0f);
    }
    for (int16_t s : Speech()) in.push_back(s / 32768.0f);
    const demo::Alignment alignment =
        demo::FindLag(in, out, 0, SamplesForMs(static_cast<int32_t>(kMaxCodecDelayMs)));
    codecMs = MsForSamples(alignment.lag);

    RenderQueue queue(RenderQueueShape{});
    int16_t frame[kFrameSamples];
    int64_t depthSum = 0;
    const int32_t frames = FrameCount();
    for (int32_t f = 0; f < frames; ++f) {
      queue.Push(&Speech()[f * kFrameSamples], kFrameSamples);
      depthSum += queue.Stats().depthSamples;
      queue.Pull(frame, kFrameSamples);
    }
    queueMs = MsForSamples(depthSum / frames);
  }
  state.counters["codec_delay_ms"] = codecMs;
  state.counters["queue_delay_ms"] = queueMs;
}
BENCHMARK(BM_AddedDelay)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace veq::audio_components
