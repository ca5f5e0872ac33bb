// The Opus codec component through its component interface: the round trip
// of our speech recording (delay, output bounds, quality), concealment of
// lost packets against filling them with silence, the order rules of the
// payload's sequence numbers, and streams of several peers through one codec.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cstring>
#include <random>
#include <vector>

#include "apps/audio_components/audio_components.h"
#include "apps/audio_components/pcm_format.h"
#include "apps/audio_components/voice_decoder.h"
#include "apps/audio_components/voice_payload.h"
#include "apps/demo/audio_metrics.h"
#include "tests/audio_components/speech_fixture.h"

namespace veq::audio_components {
namespace {

using test::LoadSpeech;
using test::ToSignal;

constexpr int32_t kCodecDelaySamples = 104;   // the encoder's look-ahead at 16 kHz
constexpr int32_t kMaxSearchSamples = 1600;   // 100 ms
constexpr uint8_t kCanary = 0xA5;
constexpr int32_t kCanaryBytes = 64;

// Bounds calibrated on speech-a.wav at 24 kb/s, complexity 5 (measured:
// see the figures in apps/demo/README.md), with a margin.
constexpr double kMinRoundTripSegSnrDb = 6.5;
constexpr double kMaxRoundTripLsdDb = 2.6;

using Payload = std::vector<uint8_t>;

struct CodecHolder {
  CodecHolder() : codec(static_cast<ICodecWithLengthCell*>(
                      static_cast<IComponent*>(MakeOpusCodec()))) {}
  ~CodecHolder() {
    if (codec != nullptr) codec->Release();
  }
  ICodecWithLengthCell* codec;
};

class OpusCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    speech_ = LoadSpeech();
    ASSERT_FALSE(speech_.empty()) << "the speech recording is missing";
    ASSERT_NE(nullptr, sender_.codec);
    ASSERT_NE(nullptr, receiver_.codec);
    ASSERT_TRUE(sender_.codec->Initialize());
    ASSERT_TRUE(receiver_.codec->Initialize());
  }

  int32_t Frames() const { return static_cast<int32_t>(speech_.size()) / kFrameSamples; }

  std::vector<Payload> EncodeAll(ICodecWithLengthCell* codec, const std::vector<int16_t>& pcm) {
    std::vector<Payload> payloads;
    uint8_t out[kMaxEncodedBytes];
    for (size_t at = 0; at + kFrameSamples <= pcm.size(); at += kFrameSamples) {
      int32_t length = -1;
      EXPECT_TRUE(codec->Encode(reinterpret_cast<const uint8_t*>(&pcm[at]), kFrameBytes, out,
                                &length));
      EXPECT_GT(length, kPayloadHeaderBytes);
      EXPECT_LE(length, kMaxEncodedBytes);
      payloads.emplace_back(out, out + length);
    }
    return payloads;
  }

  // Decodes into the library's 1020-byte buffer followed by a guard band, and
  // checks that nothing was written past the buffer or past the length.
  std::vector<int16_t> Decode(const Payload& payload) {
    uint8_t buffer[kMaxDecodedBytes + kCanaryBytes];
    std::memset(buffer, kCanary, sizeof(buffer));
    int32_t length = -1;
    EXPECT_TRUE(receiver_.codec->Decode(payload.data(), static_cast<int32_t>(payload.size()),
                                        buffer, &length));
    EXPECT_GE(length, 0);
    EXPECT_LE(length, kMaxDecodedBytes);
    EXPECT_EQ(0, length % kBytesPerSample);
    for (int32_t i = std::max(length, kMaxDecodedBytes); i < kMaxDecodedBytes + kCanaryBytes; ++i) {
      if (buffer[i] != kCanary) {
        ADD_FAILURE() << "Decode wrote past the 1020-byte buffer at " << i;
        break;
      }
    }
    maxDecodedBytes_ = std::max(maxDecodedBytes_, length);
    std::vector<int16_t> samples(static_cast<size_t>(std::max(length, 0)) / kBytesPerSample);
    std::memcpy(samples.data(), buffer, samples.size() * kBytesPerSample);
    return samples;
  }

  std::vector<int16_t> speech_;
  CodecHolder sender_;
  CodecHolder receiver_;
  int32_t maxDecodedBytes_ = 0;
};

TEST_F(OpusCodecTest, RoundTripKeepsTheSpeechWithTheEncoderDelay) {
  const std::vector<Payload> payloads = EncodeAll(sender_.codec, speech_);
  ASSERT_EQ(static_cast<size_t>(Frames()), payloads.size());
  std::vector<int16_t> out;
  for (const Payload& payload : payloads) {
    const std::vector<int16_t> frame = Decode(payload);
    ASSERT_EQ(static_cast<size_t>(kFrameSamples), frame.size());
    out.insert(out.end(), frame.begin(), frame.end());
  }
  const demo::Signal in = ToSignal(speech_);
  const demo::Alignment alignment =
      demo::FindLag(in, ToSignal(out), -kMaxSearchSamples, kMaxSearchSamples);
  EXPECT_EQ(kCodecDelaySamples, alignment.lag);
  const demo::Quality quality = demo::MeasureQuality(in, ToSignal(out), alignment.lag);
  std::printf("round trip: lag %lld, segSNR %.2f dB, LSD %.2f dB\n",
              static_cast<long long>(alignment.lag), quality.segSnrDb, quality.lsdDb);
  EXPECT_GT(quality.activeSegments, Frames() / 4);
  EXPECT_GE(quality.segSnrDb, kMinRoundTripSegSnrDb);
  EXPECT_LE(quality.lsdDb, kMaxRoundTripLsdDb);
}

TEST_F(OpusCodecTest, EncodeTakesOnlyWholeFrames) {
  uint8_t out[kMaxEncodedBytes];
  const uint8_t* input = reinterpret_cast<const uint8_t*>(speech_.data());
  for (int32_t length : {0, kFrameBytes - 2, kFrameBytes + 2, kCaptureFrameBytes}) {
    int32_t cell = 77;
    EXPECT_FALSE(sender_.codec->Encode(input, length, out, &cell)) << length;
    EXPECT_EQ(0, cell) << length;
  }
}

// Packet loss: each lost frame comes back from the decoder (up to two in a
// row per packet) instead of as silence. The output is placed frame by frame
// on the sender's timeline, lost frames that were not brought back as
// silence, and set against the decoding without loss, against which plain
// silence-filling is measured too.
struct LossCase {
  int32_t percent;
  double maxLsdRatio;  // concealment's distance over silence's at most
};

class ConcealmentTest : public OpusCodecTest,
                        public ::testing::WithParamInterface<LossCase> {
 protected:
  // Decodes `payloads` with a decoder of its own, the sequence numbers
  // rewritten as consecutive so that it never conceals; skipped frames are
  // silence.
  static std::vector<int16_t> DecodeWithout(const std::vector<Payload>& payloads,
                                            const std::vector<bool>& skip) {
    VoiceDecoderTable decoders;
    std::vector<int16_t> out(payloads.size() * kFrameSamples, 0);
    uint16_t sequence = 0;
    for (size_t f = 0; f < payloads.size(); ++f) {
      if (skip[f]) continue;
      Payload copy = payloads[f];
      WritePayloadHeader(1, sequence++, copy.data());
      int16_t frame[kMaxDecodedSamples];
      uint32_t stream = 0;
      DecodeOutcome outcome;
      EXPECT_TRUE(decoders.Decode(copy.data(), static_cast<int32_t>(copy.size()), frame, &stream,
                                  &outcome));
      EXPECT_EQ(kFrameSamples, outcome.samples);
      std::copy(frame, frame + kFrameSamples, out.begin() + f * kFrameSamples);
    }
    return out;
  }
};

TEST_P(ConcealmentTest, BeatsSilenceAndStaysInTheBuffer) {
  const LossCase loss = GetParam();
  const std::vector<Payload> payloads = EncodeAll(sender_.codec, speech_);
  std::mt19937 random(12345);
  std::bernoulli_distribution dropped(loss.percent / 100.0);
  std::vector<bool> lost(payloads.size(), false);
  for (size_t f = 1; f < payloads.size(); ++f) lost[f] = dropped(random);

  std::vector<int16_t> concealed(payloads.size() * kFrameSamples, 0);
  int32_t lostCount = 0;
  int32_t broughtBack = 0;
  for (size_t f = 0; f < payloads.size(); ++f) {
    if (lost[f]) {
      ++lostCount;
      continue;
    }
    const std::vector<int16_t> out = Decode(payloads[f]);
    const int32_t frames = static_cast<int32_t>(out.size()) / kFrameSamples;
    ASSERT_EQ(out.size(), static_cast<size_t>(frames * kFrameSamples));
    ASSERT_GE(frames, 1);
    ASSERT_LE(frames, kMaxDecodedFrames);
    broughtBack += frames - 1;
    std::copy(out.begin(), out.end(), concealed.begin() + (f + 1 - frames) * kFrameSamples);
  }
  ASSERT_GT(lostCount, 0);
  EXPECT_GT(broughtBack, lostCount * 3 / 4);
  EXPECT_LE(maxDecodedBytes_, kMaxDecodedFrames * kFrameBytes);

  const demo::Signal clean = ToSignal(DecodeWithout(payloads, std::vector<bool>(lost.size())));
  const demo::Quality withConcealment = demo::MeasureQuality(clean, ToSignal(concealed), 0);
  const demo::Quality withSilence =
      demo::MeasureQuality(clean, ToSignal(DecodeWithout(payloads, lost)), 0);
  std::printf("%d%% loss (%d of %zu frames): concealed LSD %.2f segSNR %.2f; "
              "silence LSD %.2f segSNR %.2f\n",
              loss.percent, lostCount, payloads.size(), withConcealment.lsdDb,
              withConcealment.segSnrDb, withSilence.lsdDb, withSilence.segSnrDb);
  EXPECT_LE(withConcealment.lsdDb, withSilence.lsdDb * loss.maxLsdRatio);
  EXPECT_GE(withConcealment.segSnrDb, withSilence.segSnrDb);
}

INSTANTIATE_TEST_SUITE_P(Loss, ConcealmentTest,
                         ::testing::Values(LossCase{5, 0.9}, LossCase{20, 0.9}),
                         [](const ::testing::TestParamInfo<LossCase>& param) {
                           return std::to_string(param.param.percent) + "Percent";
                         });

// The sequence numbers decide what a payload yields: its frame, lost frames
// brought back first, or nothing when it is a duplicate or comes too late.
TEST_F(OpusCodecTest, SequenceNumbersDecideWhatIsPlayed) {
  struct Step {
    uint16_t sequence;
    int32_t frames;  // put out, concealed ones included
    int32_t lost;    // left out
    bool late;
    bool resynced;
  };
  const Step steps[] = {
      {65534, 1, 0, false, false},  // first of the stream
      {65535, 1, 0, false, false},
      {0, 1, 0, false, false},      // across the wrap
      {0, 0, 0, true, false},       // duplicate
      {65535, 0, 0, true, false},   // older
      {2, 2, 0, false, false},      // one lost
      {5, 3, 0, false, false},      // two lost
      {9, 3, 1, false, false},      // three lost: the nearest two come back
      {8, 0, 0, true, false},       // the one that was left out, too late now
      {9 + kResyncGapFrames + 1, 1, 0, false, true},  // silent for too long
      {9 + kResyncGapFrames + 2, 1, 0, false, false},
  };
  const std::vector<Payload> payloads = EncodeAll(sender_.codec, speech_);
  VoiceDecoderTable decoders;
  int16_t out[kMaxDecodedSamples];
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    const Step& step = steps[i];
    Payload payload = payloads[i];
    WritePayloadHeader(7, step.sequence, payload.data());
    uint32_t stream = 0;
    DecodeOutcome outcome;
    ASSERT_TRUE(decoders.Decode(payload.data(), static_cast<int32_t>(payload.size()), out,
                                &stream, &outcome));
    EXPECT_EQ(7u, stream);
    EXPECT_EQ(step.frames * kFrameSamples, outcome.samples) << "step " << i;
    EXPECT_EQ(step.lost, outcome.lost) << "step " << i;
    EXPECT_EQ(step.late, outcome.late) << "step " << i;
    EXPECT_EQ(step.resynced, outcome.resynced) << "step " << i;
    EXPECT_FALSE(outcome.failed) << "step " << i;
  }
}

TEST_F(OpusCodecTest, MalformedPayloadsAreRefused) {
  const uint8_t bytes[kPayloadHeaderBytes + 1] = {1, 2, 3, 4, 5, 6, 7};
  uint8_t out[kMaxDecodedBytes];
  for (int32_t length : {0, 1, kPayloadHeaderBytes}) {
    int32_t cell = 77;
    EXPECT_FALSE(receiver_.codec->Decode(bytes, length, out, &cell)) << length;
    EXPECT_EQ(0, cell) << length;
  }
  int32_t cell = 77;
  EXPECT_FALSE(receiver_.codec->Decode(nullptr, 10, out, &cell));
  EXPECT_EQ(0, cell);
}

// What arrives from the network may be anything: random bytes under a
// stream's header, jumps in the sequence numbers, and Opus packets of other
// durations than 10 ms. Decode never writes past the library's buffer, and
// never more than the concealed frames and the packet's own.
TEST_F(OpusCodecTest, HostilePayloadsStayInTheBuffer) {
  std::mt19937 random(99);
  std::uniform_int_distribution<int32_t> byte(0, 255);
  std::uniform_int_distribution<int32_t> length(0, kMaxEncodedBytes);
  std::vector<Payload> payloads;
  for (int32_t i = 0; i < 3000; ++i) {
    Payload payload(static_cast<size_t>(length(random)));
    for (uint8_t& b : payload) b = static_cast<uint8_t>(byte(random));
    if (payload.size() > static_cast<size_t>(kPayloadHeaderBytes)) {
      // Mostly one stream, with small and large jumps.
      WritePayloadHeader(i % 4 == 0 ? byte(random) : 5,
                         static_cast<uint16_t>(i + byte(random) % 8), payload.data());
    }
    payloads.push_back(std::move(payload));
  }
  // Well-formed Opus packets of 20 and 60 ms.
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(kSampleRateHz, 1, OPUS_APPLICATION_VOIP, &error);
  ASSERT_NE(nullptr, encoder);
  for (int32_t samples : {320, 960}) {
    Payload payload(kMaxEncodedBytes);
    const int32_t bytes = opus_encode(encoder, speech_.data(), samples,
                                      payload.data() + kPayloadHeaderBytes,
                                      kMaxEncodedBytes - kPayloadHeaderBytes);
    ASSERT_GT(bytes, 0);
    payload.resize(static_cast<size_t>(kPayloadHeaderBytes + bytes));
    WritePayloadHeader(6, static_cast<uint16_t>(samples), payload.data());
    payloads.push_back(payload);
  }
  opus_encoder_destroy(encoder);

  for (const Payload& payload : payloads) {
    uint8_t buffer[kMaxDecodedBytes + kCanaryBytes];
    std::memset(buffer, kCanary, sizeof(buffer));
    int32_t cell = -1;
    receiver_.codec->Decode(payload.data(), static_cast<int32_t>(payload.size()), buffer, &cell);
    ASSERT_GE(cell, 0);
    ASSERT_LE(cell, kMaxDecodedFrames * kFrameBytes);
    for (int32_t i = kMaxDecodedFrames * kFrameBytes; i < kMaxDecodedBytes + kCanaryBytes; ++i) {
      ASSERT_EQ(kCanary, buffer[i]) << "written at " << i;
    }
  }
}

// In a conference one codec decodes every peer's packets: each stream keeps
// its own decoder, so interleaving changes nothing in what each one yields.
TEST_F(OpusCodecTest, InterleavedStreamsDecodeAsIfAlone) {
  const std::vector<int16_t> other = LoadSpeech("speech-b.wav");
  ASSERT_FALSE(other.empty());
  CodecHolder secondSender;
  ASSERT_TRUE(secondSender.codec->Initialize());
  const std::vector<Payload> first = EncodeAll(sender_.codec, speech_);
  const std::vector<Payload> second = EncodeAll(secondSender.codec, other);
  const size_t frames = std::min(first.size(), second.size());

  std::vector<int16_t> firstMixed, secondMixed;
  for (size_t f = 0; f < frames; ++f) {
    for (const auto* stream : {&first, &second}) {
      const std::vector<int16_t> out = Decode((*stream)[f]);
      auto& into = stream == &first ? firstMixed : secondMixed;
      into.insert(into.end(), out.begin(), out.end());
    }
  }
  for (const auto* stream : {&first, &second}) {
    CodecHolder alone;
    ASSERT_TRUE(alone.codec->Initialize());
    std::vector<int16_t> expected;
    uint8_t buffer[kMaxDecodedBytes];
    for (size_t f = 0; f < frames; ++f) {
      int32_t length = 0;
      ASSERT_TRUE(alone.codec->Decode((*stream)[f].data(),
                                      static_cast<int32_t>((*stream)[f].size()), buffer, &length));
      const size_t at = expected.size();
      expected.resize(at + static_cast<size_t>(length) / kBytesPerSample);
      std::memcpy(expected.data() + at, buffer, static_cast<size_t>(length));
    }
    EXPECT_EQ(expected, stream == &first ? firstMixed : secondMixed);
  }
}

}  // namespace
}  // namespace veq::audio_components
