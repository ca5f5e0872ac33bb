/*
 * Drives AudioCapture against the loaded test component and checks both sides: what the wrapper
 * answers and what the component's control object counted. Frames reach a RecordingSink on the
 * component's thread and are stored under its lock, while the test thread waits on the sink before
 * judging them. Failure knobs on the control object have to be set before the call they are meant
 * to affect, since the fixture resets them only between tests.
 */
#include "audio/audio_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "apps/test_components/test_frame_pattern.h"
#include "tests/audio/components.h"

namespace veq::test {
namespace {

constexpr auto kFrameWait = std::chrono::seconds(10);  // generous on a busy machine

// Records the frames the capture component reports, on its thread.
class RecordingSink final : public ICaptureSink {
 public:
  // A frame that cannot be parsed is still recorded, as an empty view, so both vectors grow
  // together and index i means the same frame in each.
  void OnCaptureFrame(const uint8_t* frame, int32_t length) override {
    test_components::FrameView view{};
    const bool recognised = test_components::ReadFrame(frame, length, &view);
    std::lock_guard<std::mutex> hold(lock_);
    lengths_.push_back(length);
    views_.push_back(recognised ? view : test_components::FrameView{});
    arrived_.notify_all();
  }

  // `count` is the total since the sink was made, not since this call, so frames that came earlier
  // satisfy it at once. False when the total is not reached within kFrameWait.
  bool WaitForFrames(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    return arrived_.wait_for(hold, kFrameWait, [&] { return views_.size() >= count; });
  }

  // Hands out a copy, so the test can walk it without holding the lock the capture thread needs.
  std::vector<test_components::FrameView> Views() {
    std::lock_guard<std::mutex> hold(lock_);
    return views_;
  }
  std::vector<int32_t> Lengths() {
    std::lock_guard<std::mutex> hold(lock_);
    return lengths_;
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<int32_t> lengths_;
  std::vector<test_components::FrameView> views_;
};

using AudioCaptureTest = ComponentsTest;

TEST_F(AudioCaptureTest, OpenStartDeliversFramesStopAndStartAgain) {
  Components().SetSource("cap");
  RecordingSink sink;
  AudioCapture capture;
  ASSERT_TRUE(capture.Open());
  auto& control = Components().capture;
  EXPECT_EQ(1, control.setBuffersCalls);
  EXPECT_EQ(1, control.openCalls);
  EXPECT_TRUE(control.blockWasZeroed);
  EXPECT_TRUE(control.openGotBlock);
  EXPECT_FALSE(capture.IsStarted());

  ASSERT_TRUE(capture.Start(&sink));
  EXPECT_TRUE(capture.IsStarted());
  ASSERT_TRUE(sink.WaitForFrames(3));
  EXPECT_TRUE(capture.Stop());
  EXPECT_FALSE(capture.IsStarted());

  const auto views = sink.Views();
  for (size_t i = 0; i < views.size(); ++i) {
    EXPECT_STREQ("cap", views[i].tag) << i;
    EXPECT_EQ(i, views[i].sequence) << i;
    EXPECT_TRUE(views[i].intact) << i;
    EXPECT_EQ(test_components::kDefaultFrameBytes, sink.Lengths()[i]) << i;
  }

  // Stopped capture starts again, as the next connected call needs.
  const size_t before = views.size();
  // The sink keeps the first run's frames, hence the wait for before + 2: with 3 recorded so far,
  // it ends at 5.
  ASSERT_TRUE(capture.Start(&sink));
  EXPECT_TRUE(sink.WaitForFrames(before + 2));
  EXPECT_TRUE(capture.Stop());
  EXPECT_EQ(2, control.startCalls);
  EXPECT_TRUE(capture.Close());
  EXPECT_EQ(0, control.life.Live());
}

TEST_F(AudioCaptureTest, StartWithoutOpenedComponentNeverCallsIt) {
  RecordingSink sink;
  AudioCapture unopened;
  EXPECT_FALSE(unopened.Start(&sink));

  // Open still answers true here, so the failure only shows in Start; startCalls staying 0 proves
  // that Start refused by itself.
  Components().capture.openFails = true;
  AudioCapture failedOpen;
  EXPECT_TRUE(failedOpen.Open());  // the wrapper holds the component all the same
  EXPECT_FALSE(failedOpen.Start(&sink));
  EXPECT_FALSE(failedOpen.IsStarted());
  EXPECT_EQ(0, Components().capture.startCalls);
}

TEST_F(AudioCaptureTest, OpenFailsWithoutComponent) {
  static const struct {
    bool factoryFails;
    bool initializeFails;
  } cases[] = {{true, false}, {false, true}};
  // Either no component is made at all, or one is made and fails to initialise; in the second case
  // Live() == 0 shows that it was released again.
  for (const auto& c : cases) {
    Components().capture.life.factoryFails = c.factoryFails;
    Components().capture.life.initializeFails = c.initializeFails;
    AudioCapture capture;
    EXPECT_FALSE(capture.Open());
    EXPECT_FALSE(capture.Stop());
    EXPECT_EQ(0, Components().capture.life.Live());
  }
}

TEST_F(AudioCaptureTest, SecondOpenIsRefused) {
  AudioCapture capture;
  ASSERT_TRUE(capture.Open());
  EXPECT_FALSE(capture.Open());
  EXPECT_EQ(1, Components().capture.life.made);
}

TEST_F(AudioCaptureTest, ComponentResultsAreHandedBack) {
  RecordingSink sink;
  AudioCapture capture;
  ASSERT_TRUE(capture.Open());
  Components().capture.startFails = true;
  EXPECT_FALSE(capture.Start(&sink));
  EXPECT_FALSE(capture.IsStarted());

  Components().capture.startFails = false;
  ASSERT_TRUE(capture.Start(&sink));
  // The component's failure is reported, yet the wrapper no longer counts as started.
  Components().capture.stopFails = true;
  EXPECT_FALSE(capture.Stop());
  EXPECT_FALSE(capture.IsStarted());
}

TEST_F(AudioCaptureTest, DestroyingRunningCaptureReleasesTheComponent) {
  RecordingSink sink;
  {
    // Leaves scope with neither Stop nor Close while frames are still coming. The sink is declared
    // outside, so it outlives the capture that calls it.
    AudioCapture capture;
    ASSERT_TRUE(capture.Open());
    ASSERT_TRUE(capture.Start(&sink));
    ASSERT_TRUE(sink.WaitForFrames(1));
  }
  EXPECT_EQ(0, Components().capture.life.Live());
}

}  // namespace
}  // namespace veq::test
