// The call analysis follows a delay that steps during the call, as a render
// queue's does when it runs dry once and later shrinks back.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "apps/demo/audio_metrics.h"
#include "tests/audio_components/speech_fixture.h"

namespace veq::audio_components {
namespace {

constexpr int64_t kSamplesPerMs = 16;

// The speech as heard with `baseMs` of delay that is `stepMs` longer from
// `stepAtMs` of the speech on: samples repeated (longer) or left out.
demo::Signal HeardWithStep(const demo::Signal& speech, int64_t baseMs, int64_t stepAtMs,
                           int64_t stepMs) {
  demo::Signal heard(static_cast<size_t>(baseMs * kSamplesPerMs), 0.0f);
  const size_t step = static_cast<size_t>(stepAtMs * kSamplesPerMs);
  heard.insert(heard.end(), speech.begin(), speech.begin() + step);
  if (stepMs >= 0) {
    heard.insert(heard.end(), static_cast<size_t>(stepMs * kSamplesPerMs), 0.0f);
    heard.insert(heard.end(), speech.begin() + step, speech.end());
  } else {
    heard.insert(heard.end(), speech.begin() + step - stepMs * kSamplesPerMs, speech.end());
  }
  return heard;
}

TEST(AudioMetricsTest, TrackedCorrelationFollowsAStepInTheDelay) {
  const std::vector<int16_t> samples = test::LoadSpeech();
  ASSERT_GE(samples.size(), 5u * 16000u);
  const demo::Signal speech =
      test::ToSignal(std::vector<int16_t>(samples.begin(), samples.begin() + 5 * 16000));
  struct Case {
    int64_t stepAtMs, stepMs;
  };
  for (const Case c : {Case{1400, 10}, Case{2600, -10}, Case{700, 20}}) {
    SCOPED_TRACE(::testing::Message() << "step of " << c.stepMs << " ms at " << c.stepAtMs);
    const demo::Signal heard = HeardWithStep(speech, 30, c.stepAtMs, c.stepMs);
    const demo::Alignment overall = demo::FindLag(speech, heard, 0, 200 * kSamplesPerMs);
    const demo::LagTrack track = demo::TrackLag(speech, heard, overall.lag);
    // One lag for the whole call sees the step as a mismatch; the track
    // finds both delays and the speech in full.
    const double tracked = demo::TrackedCorrelation(speech, heard, track);
    EXPECT_GT(tracked, 0.95);
    EXPECT_GT(tracked, overall.correlation + 0.1);
    bool before = false, after = false;
    for (size_t w = 0; w < track.lags.size(); ++w) {
      if (!track.measured[w]) continue;
      before |= track.lags[w] == 30 * kSamplesPerMs;
      after |= track.lags[w] == (30 + c.stepMs) * kSamplesPerMs;
    }
    EXPECT_TRUE(before && after);
  }
}

TEST(AudioMetricsTest, TrackedCorrelationOfUnrelatedSignalsIsLow) {
  const std::vector<int16_t> a = test::LoadSpeech("speech-a.wav");
  const std::vector<int16_t> b = test::LoadSpeech("speech-b.wav");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  const demo::Signal reference = test::ToSignal(a), other = test::ToSignal(b);
  const demo::Alignment overall = demo::FindLag(reference, other, 0, 200 * kSamplesPerMs);
  const demo::LagTrack track = demo::TrackLag(reference, other, overall.lag);
  EXPECT_LT(demo::TrackedCorrelation(reference, other, track), 0.3);
}

}  // namespace
}  // namespace veq::audio_components
