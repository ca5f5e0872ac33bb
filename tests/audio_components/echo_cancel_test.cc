// The capture's echo processing on the recordings, without a call: the
// simulated room puts the output's echo into the capture, and the canceller
// takes it out again, in single talk and in double talk.
#include <gtest/gtest.h>
#include <speex/speex_echo.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "apps/audio_components/capture_processing.h"
#include "apps/audio_components/echo_reference.h"
#include "apps/audio_components/pcm_format.h"
#include "apps/demo/audio_metrics.h"
#include "tests/audio_components/speech_fixture.h"

namespace veq::audio_components {
namespace {

constexpr int32_t kSeconds = 6;
constexpr size_t kConvergedSamples = 2 * kSampleRateHz;
constexpr char kRoom[] = "capture=file;capture_room=80,-10,100;echo_cancel=off";
constexpr char kCancel[] = "capture=file;capture_room=80,-10,100;echo_cancel=on";
constexpr char kNoRoom[] = "capture=file;echo_cancel=on";

double Energy(const std::vector<int16_t>& samples, size_t from) {
  double sum = 0;
  for (size_t i = from; i < samples.size(); ++i) sum += double(samples[i]) * samples[i];
  return sum;
}

double Db(double ratio) { return 10.0 * std::log10(std::max(ratio, 1e-12)); }

// `near` (what the microphone hears besides the echo) through a capture with
// `options`, while the output plays `far`.
std::vector<int16_t> Capture(const char* options, const std::vector<int16_t>& far,
                             const std::vector<int16_t>& near) {
  AudioSettings settings;
  bool reset = false;
  std::string error;
  EXPECT_TRUE(ParseSettings(options, &settings, &reset, &error)) << error;
  CaptureProcessor processor;
  EXPECT_TRUE(processor.Open(settings.capture, &error)) << error;
  std::vector<int16_t> out(near);
  for (size_t at = 0; at + kFrameSamples <= out.size(); at += kFrameSamples) {
    EchoReference::Instance().Put(&far[at]);
    processor.Process(&out[at]);
  }
  return out;
}

std::vector<int16_t> Repeat(const std::vector<int16_t>& speech) {
  std::vector<int16_t> out;
  while (!speech.empty() && out.size() < static_cast<size_t>(kSeconds * kSampleRateHz)) {
    out.insert(out.end(), speech.begin(), speech.end());
  }
  out.resize(static_cast<size_t>(kSeconds * kSampleRateHz));
  return out;
}

// Segmental SNR and LSD of `processed` against `near`, at the lag that
// matches best (the preprocessor delays by a frame).
demo::Quality Against(const std::vector<int16_t>& near, const std::vector<int16_t>& processed) {
  const demo::Signal reference = test::ToSignal(near);
  const demo::Signal out = test::ToSignal(processed);
  const demo::Alignment lag = demo::FindLag(reference, out, 0, SamplesForMs(40));
  return demo::MeasureQuality(reference, out, lag.lag);
}

TEST(EchoCancelTest, RemovesTheRoomsEchoAndKeepsTheNearSpeechInDoubleTalk) {
  const std::vector<int16_t> far = Repeat(test::LoadSpeech("speech-a.wav"));
  const std::vector<int16_t> near = Repeat(test::LoadSpeech("speech-b.wav"));
  const std::vector<int16_t> silence(far.size(), 0);

  // Single talk: the room gives back the output 10 dB down; the canceller
  // and the gate behind it take it below what is heard by 2 s. (Measured:
  // -65 dB from 2 s on, against -11 dB without.)
  const double farEnergy = Energy(far, kConvergedSamples);
  const double echoDb = Db(Energy(Capture(kRoom, far, silence), kConvergedSamples) / farEnergy);
  const double leftDb = Db(Energy(Capture(kCancel, far, silence), kConvergedSamples) / farEnergy);
  EXPECT_NEAR(-10, echoDb, 1.5);
  EXPECT_LT(leftDb, -46) << "the echo after the canceller";

  // The near speech's segmental SNR against itself (35 dB at most): through
  // the canceller without echo only the preprocessor changes it (measured:
  // 23.7 dB; 11.1 with the canceller's input notch left on it); while the
  // far end plays with no echo path, nothing must take it for echo
  // (measured: 17.1 dB; 15.0 with a gate that closes on quiet near speech);
  // in double talk the canceller learns the room while both speak
  // (measured: 12.5 dB; 8.3 with the notch left on).
  const demo::Quality cancelled = Against(near, Capture(kCancel, far, near));
  const demo::Quality alone = Against(near, Capture(kCancel, silence, near));
  const demo::Quality headset = Against(near, Capture(kNoRoom, far, near));
  EXPECT_GT(alone.segSnrDb, 21);
  EXPECT_GT(headset.segSnrDb, 16);
  EXPECT_GT(cancelled.segSnrDb, 11);
  std::printf("single talk: echo %.1f dB, after the canceller %.1f dB; double talk segSNR "
              "%.2f dB (%.2f without echo, %.2f without an echo path)\n",
              echoDb, leftDb, cancelled.segSnrDb, alone.segSnrDb, headset.segSnrDb);
}

// With nothing played the canceller's estimate is nil and its output is the
// microphone's signal through its input notch; NotchBypass must give the
// signal back as it came, which holds only while its notch is the library's
// (measured: 2 at most, the library's rounding raised at the lowest
// frequencies; 764 with a notch radius off by .003).
TEST(EchoCancelTest, NotchBypassGivesBackTheMicrophonesSignal) {
  const std::vector<int16_t> near = Repeat(test::LoadSpeech("speech-b.wav"));
  SpeexEchoState* echo = speex_echo_state_init(kFrameSamples, SamplesForMs(200));
  int rate = kSampleRateHz;
  speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  NotchBypass bypass;
  const int16_t silence[kFrameSamples] = {};
  int notched = 0, restored = 0;
  for (size_t at = 0; at + kFrameSamples <= near.size(); at += kFrameSamples) {
    int16_t out[kFrameSamples];
    speex_echo_cancellation(echo, &near[at], silence, out);
    for (int32_t i = 0; i < kFrameSamples; ++i) {
      notched = std::max(notched, std::abs(out[i] - near[at + i]));
    }
    bypass.Apply(&near[at], out);
    for (int32_t i = 0; i < kFrameSamples; ++i) {
      restored = std::max(restored, std::abs(out[i] - near[at + i]));
    }
  }
  speex_echo_state_destroy(echo);
  EXPECT_GT(notched, 100) << "the canceller's notch changes the signal";
  EXPECT_LE(restored, 4) << "the largest difference from the microphone's signal";
}

TEST(EchoCancelTest, SettingsChooseWhatRuns) {
  const struct {
    const char* options;
    bool valid;
    bool cancel;
  } cases[] = {
      {"capture=device", true, true},
      {"capture=file;capture_file=x.wav", true, false},
      {"capture=file;echo_cancel=on", true, true},
      {"capture=device;echo_cancel=off", true, false},
      {"capture_room=40,-10,100", true, false},
      {"capture_room=off", true, false},
      {"echo_cancel=maybe", false, false},
      {"echo_tail_ms=20", false, false},
      {"capture_room=40,-10", false, false},
      {"capture_room=40,5,100", false, false},
      {"capture_room=400,-10,100", false, false},
      {"capture_room=40,-10,100,1", false, false},
  };
  for (const auto& c : cases) {
    AudioSettings settings;
    bool reset = false;
    std::string error;
    EXPECT_EQ(c.valid, ParseSettings(c.options, &settings, &reset, &error)) << c.options;
    if (c.valid) {
      EXPECT_EQ(c.cancel, EchoCancelOn(settings.capture)) << c.options;
    }
  }
}

}  // namespace
}  // namespace veq::audio_components
