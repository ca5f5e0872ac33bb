// The render queue with the test as its clock: prefill, running dry, the cap
// and the shrink back to the target, and a sender whose clock runs fast or
// slow.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "apps/audio_components/pcm_format.h"
#include "apps/audio_components/render_queue.h"

namespace veq::audio_components {
namespace {

constexpr int32_t kPrefill = SamplesForMs(20);
constexpr int32_t kCap = SamplesForMs(120);
constexpr int32_t kFramesPerWindow = kShrinkWindowSamples / kFrameSamples;  // 100

// Pushes frames of a running count, so that every sample tells where it came
// from, and pulls frames as the output clock would.
class RenderQueueTest : public ::testing::Test {
 protected:
  RenderQueueTest() : queue_(RenderQueueShape{kPrefill, kCap}) {}

  void PushSamples(int32_t count) {
    std::vector<int16_t> samples(static_cast<size_t>(count));
    for (int16_t& sample : samples) sample = static_cast<int16_t>(pushed_++ % 30000 + 1);
    queue_.Push(samples.data(), count);
  }
  void PushFrames(int32_t frames) { PushSamples(frames * kFrameSamples); }

  // One clock tick; the frame pulled.
  std::vector<int16_t> Tick() {
    std::vector<int16_t> frame(kFrameSamples, -1);
    lastPulled_ = queue_.Pull(frame.data(), kFrameSamples);
    return frame;
  }

  static bool AllSilent(const std::vector<int16_t>& frame) {
    for (int16_t s : frame) {
      if (s != 0) return false;
    }
    return true;
  }

  RenderQueue queue_;
  int64_t pushed_ = 0;
  int32_t lastPulled_ = 0;
};

TEST_F(RenderQueueTest, PlaysOnlyOncePrefilledThenInOrder) {
  EXPECT_TRUE(AllSilent(Tick()));  // nothing yet
  PushFrames(1);
  EXPECT_TRUE(AllSilent(Tick()));  // 10 ms is not enough
  EXPECT_EQ(0, lastPulled_);
  PushFrames(1);
  const std::vector<int16_t> first = Tick();
  EXPECT_EQ(kFrameSamples, lastPulled_);
  for (int32_t i = 0; i < kFrameSamples; ++i) ASSERT_EQ(i + 1, first[i]);
  const RenderQueueStats stats = queue_.Stats();
  EXPECT_TRUE(stats.playing);
  EXPECT_EQ(kFrameSamples, stats.depthSamples);
  EXPECT_EQ(2 * kFrameSamples, stats.silenceSamples);
  EXPECT_EQ(0, stats.underruns);
}

TEST_F(RenderQueueTest, RunningDryGivesWhatIsLeftThenSilenceAndPrefillsAgain) {
  PushSamples(kPrefill + 40);
  Tick();
  Tick();
  const std::vector<int16_t> partial = Tick();  // 40 samples left
  EXPECT_EQ(40, lastPulled_);
  EXPECT_EQ(kPrefill + 40, partial[39]);
  for (int32_t i = 40; i < kFrameSamples; ++i) ASSERT_EQ(0, partial[i]);
  RenderQueueStats stats = queue_.Stats();
  EXPECT_EQ(1, stats.underruns);
  EXPECT_FALSE(stats.playing);

  PushFrames(1);                   // below the prefill again: still silent
  EXPECT_TRUE(AllSilent(Tick()));
  EXPECT_EQ(1, queue_.Stats().underruns);  // waiting for the prefill is no underrun
  PushFrames(1);
  EXPECT_EQ(kPrefill + 41, Tick()[0]);
  stats = queue_.Stats();
  EXPECT_EQ(kPrefill + 40 + kFrameSamples, stats.samplesPlayed);
}

TEST_F(RenderQueueTest, CapKeepsTheNewestAudio) {
  PushFrames(20);  // 200 ms into a queue of 120
  RenderQueueStats stats = queue_.Stats();
  EXPECT_EQ(kCap, stats.depthSamples);
  EXPECT_EQ(20 * kFrameSamples - kCap, stats.overflowSamples);
  // The head is the oldest kept sample, faded in from the dropped ones; from
  // the end of the fade on it runs on to the newest one pushed.
  const std::vector<int16_t> head = Tick();
  EXPECT_EQ(20 * kFrameSamples - kCap + kCrossfadeSamples + 1, head[kCrossfadeSamples]);
  std::vector<int16_t> last;
  for (int32_t i = 0; i < kCap / kFrameSamples - 1; ++i) last = Tick();
  EXPECT_EQ(20 * kFrameSamples, last.back());
}

// The shrink fires only when the least depth seen before a pull stayed a
// whole step above the target for a whole window.
TEST_F(RenderQueueTest, ShrinksTowardsTheTargetWindowByWindow) {
  const struct {
    int32_t extraFrames;    // held above the prefill in steady state
    int32_t windows;
    int32_t shrinkFrames;   // expected dropped, in frames
  } cases[] = {
      {0, 3, 0},  // at the target
      {1, 3, 1},  // 30 ms before each pull: one step, then at the target
      {4, 3, 3},  // 60 ms: one step per window
      {4, 8, 4},  // ... and no further than the target
  };
  for (const auto& c : cases) {
    RenderQueue queue(RenderQueueShape{kPrefill, kCap});
    std::vector<int16_t> frame(kFrameSamples, 1);
    for (int32_t i = 0; i < kPrefill / kFrameSamples + c.extraFrames; ++i) {
      queue.Push(frame.data(), kFrameSamples);
    }
    for (int32_t tick = 0; tick < c.windows * kFramesPerWindow; ++tick) {
      ASSERT_EQ(kFrameSamples, queue.Pull(frame.data(), kFrameSamples));
      queue.Push(frame.data(), kFrameSamples);
    }
    const RenderQueueStats stats = queue.Stats();
    EXPECT_EQ(c.shrinkFrames * kShrinkStepSamples, stats.shrinkSamples)
        << c.extraFrames << " extra frames, " << c.windows << " windows";
    EXPECT_EQ(0, stats.underruns);
  }
}

TEST_F(RenderQueueTest, NoShrinkInAWindowThatDippedToTheTarget) {
  PushFrames(5);  // 50 ms
  for (int32_t tick = 0; tick < 3 * kFramesPerWindow; ++tick) {
    Tick();
    // One late packet per window: the queue dips by a frame, then catches up.
    if (tick % kFramesPerWindow != 50) PushFrames(1);
    if (tick % kFramesPerWindow == 51) PushFrames(1);
  }
  // 50 ms minus one dip leaves 40: a step above 30 (20 + 10), shrinks twice
  // to 30, where the dip touches the target and it stops.
  EXPECT_EQ(2 * kShrinkStepSamples, queue_.Stats().shrinkSamples);
}

TEST_F(RenderQueueTest, DroppingSamplesDoesNotClick) {
  // A slow ramp: the fade keeps each step to a fraction of the cut.
  std::vector<int16_t> ramp(kCap + kShrinkStepSamples);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(i * 10);
  queue_.Push(ramp.data(), kCap);
  queue_.Push(ramp.data() + kCap, kShrinkStepSamples);  // over the cap by one step
  EXPECT_EQ(kShrinkStepSamples, queue_.Stats().overflowSamples);
  int32_t previous = -1;
  int32_t largestStep = 0;
  for (int32_t t = 0; t < kCap / kFrameSamples; ++t) {
    const std::vector<int16_t> frame = Tick();
    for (int16_t s : frame) {
      if (previous >= 0) largestStep = std::max(largestStep, std::abs(s - previous));
      previous = s;
    }
  }
  // The cut jumps 1600 at once; faded over 32 samples it is about 50 a sample.
  EXPECT_LT(largestStep, 10 * kShrinkStepSamples / kCrossfadeSamples + 20);
}

// A sender whose clock runs 0.6 % fast or slow against the output clock
// (far more than real clocks drift): the queue stays bounded, by shrinking or
// by running dry now and then.
TEST(RenderQueueDrift, StaysBoundedEitherWay) {
  const struct {
    int32_t samplesPerTick;
    bool expectShrink;
    bool expectUnderrun;
  } cases[] = {{kFrameSamples + 1, true, false}, {kFrameSamples - 1, false, true}};
  for (const auto& c : cases) {
    RenderQueue queue(RenderQueueShape{kPrefill, kCap});
    std::vector<int16_t> in(static_cast<size_t>(c.samplesPerTick), 5);
    std::vector<int16_t> out(kFrameSamples);
    int32_t deepest = 0;
    for (int32_t tick = 0; tick < 60 * kFramesPerWindow; ++tick) {  // a minute
      queue.Push(in.data(), c.samplesPerTick);
      deepest = std::max(deepest, queue.Stats().depthSamples);
      queue.Pull(out.data(), kFrameSamples);
    }
    const RenderQueueStats stats = queue.Stats();
    EXPECT_EQ(c.expectShrink, stats.shrinkSamples > 0) << c.samplesPerTick;
    EXPECT_EQ(c.expectUnderrun, stats.underruns > 0) << c.samplesPerTick;
    EXPECT_EQ(0, stats.overflowSamples) << c.samplesPerTick;
    EXPECT_LE(deepest, kPrefill + 2 * kShrinkStepSamples + c.samplesPerTick) << c.samplesPerTick;
  }
}

}  // namespace
}  // namespace veq::audio_components

namespace veq::audio_components {
namespace {

// Makes up frames of a constant value and counts how it was asked.
class CountingConcealer final : public IFrameConcealer {
 public:
  bool ConcealFrame(bool advance, int16_t* out) override {
    (advance ? advanced : stretched)++;
    std::fill(out, out + kFrameSamples, kMadeUp);
    return true;
  }
  static constexpr int16_t kMadeUp = -7;
  int advanced = 0;
  int stretched = 0;
};

std::vector<int16_t> Frame(int16_t value) { return std::vector<int16_t>(kFrameSamples, value); }

TEST(RenderQueueClock, AMissingFrameIsMadeUpWhenDueAndTheQueueKeepsPlaying) {
  RenderQueue queue(RenderQueueShape{kFrameSamples, SamplesForMs(120)});
  CountingConcealer concealer;
  std::vector<int16_t> out(kFrameSamples);
  queue.Push(Frame(1).data(), kFrameSamples);
  EXPECT_EQ(queue.Pull(out.data(), kFrameSamples, &concealer), kFrameSamples);
  EXPECT_EQ(out[0], 1);
  // Due and missing: made up at once, no underrun, no prefill afterwards.
  EXPECT_EQ(queue.Pull(out.data(), kFrameSamples, &concealer), 0);
  EXPECT_EQ(out[0], CountingConcealer::kMadeUp);
  queue.Push(Frame(3).data(), kFrameSamples);
  EXPECT_EQ(queue.Pull(out.data(), kFrameSamples, &concealer), kFrameSamples);
  EXPECT_EQ(out[0], 3);
  RenderQueueStats stats = queue.Stats();
  EXPECT_EQ(stats.clockConcealed, 1);
  EXPECT_EQ(stats.underruns, 0);
  EXPECT_EQ(concealer.advanced, 1);

  // A stream that stopped: a few frames are made up, then it runs dry.
  for (int i = 0; i < kMaxClockConcealFrames + 2; ++i) queue.Pull(out.data(), kFrameSamples, &concealer);
  stats = queue.Stats();
  EXPECT_EQ(stats.clockConcealed, 1 + kMaxClockConcealFrames);
  EXPECT_EQ(stats.underruns, 1);
  EXPECT_FALSE(stats.playing);
}

TEST(RenderQueueClock, TargetFollowsTheArrivalSpreadAndTheQueueStretchesToIt) {
  const struct {
    const char* name;
    double spreadMs;        // arrivals late by up to this, evenly
    int32_t targetFrames;
  } cases[] = {{"clean", 0.5, 1}, {"7 ms", 7, 1}, {"20 ms", 20, 3}, {"35 ms", 35, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderQueue queue(RenderQueueShape{kFrameSamples, SamplesForMs(120)});
    CountingConcealer concealer;
    std::vector<int16_t> out(kFrameSamples);
    for (int32_t i = 0; i < kJitterWindowFrames; ++i) {
      PushArrival arrival;
      arrival.lastSequence = static_cast<uint16_t>(65500 + i);  // wraps on the way
      arrival.arrivalMs = 1000.0 + i * kFrameMs + c.spreadMs * ((i * 37) % 101) / 100.0;
      queue.Push(Frame(1).data(), kFrameSamples, &arrival);
      queue.Pull(out.data(), kFrameSamples, &concealer);
    }
    const RenderQueueStats stats = queue.Stats();
    EXPECT_NEAR(stats.jitterMs, c.spreadMs, c.spreadMs * 0.05 + 0.01);
    EXPECT_EQ(stats.targetSamples, c.targetFrames * kFrameSamples);
    // Playing one in one out sits at a frame: the stretch makes up the rest,
    // one frame per window.
    EXPECT_EQ(concealer.stretched, c.targetFrames - 1);
    EXPECT_EQ(concealer.advanced, 0);
  }
}

// The percentile leaves out the one in a hundred latest arrivals and no more,
// wherever they sit in the window; the earliest arrival counts in full.
TEST(RenderQueueClock, SpreadRunsFromTheEarliestToThe99thPercentile) {
  const struct {
    const char* name;
    size_t count;                              // offsets in the window
    std::vector<std::pair<size_t, double>> set;  // index, offset; the others 0
    double spreadMs;
  } cases[] = {
      {"none", 0, {}, 0},
      {"one", 1, {{0, 30}}, 0},
      {"full window, two late", 200, {{0, 30}, {199, 40}}, 0},
      {"full window, three late", 200, {{0, 30}, {100, 40}, {199, 50}}, 30},
      {"full window, one early", 200, {{57, -4}}, 4},
      {"50 frames, one late", 50, {{10, 30}}, 0},
      {"50 frames, two late", 50, {{10, 30}, {11, 20}}, 20},
      {"100 frames, two late and one early", 100, {{3, 30}, {4, 25}, {5, -2}}, 27},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> offsets(c.count, 0.0);
    for (const auto& [index, offset] : c.set) offsets[index] = offset;
    EXPECT_DOUBLE_EQ(PercentileSpread(offsets), c.spreadMs);
  }
}

TEST(RenderQueueClock, LateFramesRaiseTheTargetForAWhile) {
  RenderQueue queue(RenderQueueShape{kFrameSamples, SamplesForMs(120)});
  PushArrival arrival;
  auto push = [&](int32_t lateBefore) {
    arrival.lastSequence++;
    arrival.arrivalMs += kFrameMs;  // on time: no spread
    arrival.lateBefore = lateBefore;
    queue.Push(Frame(1).data(), kFrameSamples, &arrival);
  };
  push(0);
  EXPECT_EQ(queue.Stats().targetSamples, kFrameSamples);
  push(2);  // two came after their time
  EXPECT_EQ(queue.Stats().targetSamples, 3 * kFrameSamples);
  for (int32_t i = 0; i < kLateHoldFrames; ++i) push(0);
  EXPECT_EQ(queue.Stats().targetSamples, 2 * kFrameSamples);
  for (int32_t i = 0; i < kLateHoldFrames; ++i) push(0);
  EXPECT_EQ(queue.Stats().targetSamples, kFrameSamples);
}

}  // namespace
}  // namespace veq::audio_components
