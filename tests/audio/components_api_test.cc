// The generic steering entries of the test components module, and the audio
// loop through its components: capture, encode, packet, decode, render.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "apps/components_api.h"
#include "audio/audio_capture.h"
#include "audio/audio_codec.h"
#include "audio/audio_packet.h"
#include "audio/audio_renderer.h"
#include "tests/audio/components.h"
#include "tests/support/load_module.h"

namespace veq::test {
namespace {

// Reaches the module through its exported functions, looked up by name, and compares their effect
// with the control object that the other audio tests use directly.
class ComponentsApiTest : public ComponentsTest {
 protected:
  void SetUp() override {
    // The base class resets the module first; hiding its SetUp without this call would let knobs
    // and counters leak in from the test before.
    ComponentsTest::SetUp();
    configure_ = reinterpret_cast<VeqComponentsConfigureFunction>(
        veq::test::ModuleSymbol(ComponentsModule(), kVeqComponentsConfigureName));
    report_ = reinterpret_cast<VeqComponentsReportFunction>(
        veq::test::ModuleSymbol(ComponentsModule(), kVeqComponentsReportName));
    ASSERT_NE(nullptr, configure_);
    ASSERT_NE(nullptr, report_);
  }

  // The whole report has to fit into the buffer, because the function answers -1 instead of
  // cutting it short. On failure the result is an empty text, so the searches of the caller fail
  // too and no negative length is turned into a string size.
  std::string Report() {
    char buffer[2048];
    const int32_t length = report_(buffer, sizeof(buffer));
    EXPECT_GT(length, 0);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
  }

  VeqComponentsConfigureFunction configure_ = nullptr;
  VeqComponentsReportFunction report_ = nullptr;
};

TEST_F(ComponentsApiTest, ConfigureAppliesEveryKnownKey) {
  ASSERT_TRUE(configure_("codecs=2,3;capture_open=fail;render_write=fail;frame_ms=5;"
                         "frame_bytes=100;source=B-1"));
  auto& c = Components();
  // "codecs" lists the codecs to keep, counted from 1: "2,3" makes only codecs[0] unobtainable.
  EXPECT_TRUE(c.codecs[0].life.factoryFails);
  EXPECT_FALSE(c.codecs[1].life.factoryFails);
  EXPECT_FALSE(c.codecs[2].life.factoryFails);
  EXPECT_TRUE(c.capture.openFails);
  EXPECT_TRUE(c.render.writeFails);
  EXPECT_EQ(5, c.capture.frameMs);
  EXPECT_EQ(100, c.capture.frameBytes);
  {
    // The source text is guarded by the control object's lock, so it is read under it.
    platform::MutexLock hold(&c.lock);
    EXPECT_STREQ("B-1", c.source);
  }

  ASSERT_TRUE(configure_("capture_open=ok;codecs=none"));
  EXPECT_FALSE(c.capture.openFails);
  for (const auto& codec : c.codecs) EXPECT_TRUE(codec.life.factoryFails);
  // Despite its value this clears more than counters: the codecs are obtainable again and the
  // render failure is gone.
  ASSERT_TRUE(configure_("reset=counters"));
  EXPECT_FALSE(c.codecs[0].life.factoryFails);
  EXPECT_FALSE(c.render.writeFails);
  EXPECT_TRUE(configure_(""));
}

TEST_F(ComponentsApiTest, ConfigureRefusesUnknownKeysAndValuesWholly) {
  // Covers numbers out of range or not numeric, a source that is empty, has nine characters or
  // holds a blank or a quote, a key without a value, and unknown keys.
  static const char* const cases[] = {
      "codecs=4",           "codecs=",        "frame_ms=0",      "frame_ms=1001",
      "frame_bytes=15",     "frame_bytes=529", "frame_ms=ten",   "source=",
      "source=ninechars",   "source=a b",     "source=a\"b",     "capture_open=maybe",
      "volume=3",           "capture_open",   "reset=all",
      "frame_ms=20;volume=3",  // a good pair before a bad one is not applied either
  };
  for (const char* options : cases) {
    EXPECT_FALSE(configure_(options)) << options;
  }
  EXPECT_FALSE(configure_(nullptr));
  // Checked once after all cases: a value that any refused text had left behind would still be in
  // place here.
  EXPECT_EQ(test_components::kDefaultFrameMs, Components().capture.frameMs);
  EXPECT_EQ(test_components::kDefaultFrameBytes, Components().capture.frameBytes);
}

TEST_F(ComponentsApiTest, ReportCountsFramesPerSourceWithGaps) {
  AudioRenderer renderer;
  uint8_t frame[64];
  // Number 2 is missing, which gives the source "X" 3 frames, last number 3 and one gap.
  for (uint32_t sequence : {0u, 1u, 3u}) {
    test_components::WriteFrame(frame, sizeof(frame), "X", sequence);
    ASSERT_TRUE(renderer.Write(frame, sizeof(frame)));
  }
  // The first frame of a source may carry any number: starting at 7 is not counted as a gap.
  test_components::WriteFrame(frame, sizeof(frame), "Y", 7);
  // One flipped bit leaves the frame recognisable, so it counts as rendered and as damaged.
  frame[40] ^= 1;  // damaged filler
  ASSERT_TRUE(renderer.Write(frame, sizeof(frame)));
  const uint8_t noise[8] = {1, 2, 3};
  ASSERT_TRUE(renderer.Write(noise, sizeof(noise)));

  const std::string report = Report();
  EXPECT_NE(std::string::npos, report.find("\"frames_rendered\":4,")) << report;
  EXPECT_NE(std::string::npos, report.find("\"unrecognised_writes\":1,")) << report;
  // Unrecognised bytes are included: 4 frames of 64 bytes and 8 bytes of noise make 264.
  EXPECT_NE(std::string::npos, report.find("\"bytes_rendered\":264,")) << report;
  EXPECT_NE(std::string::npos,
            report.find("\"X\":{\"frames\":3,\"last_seq\":3,\"gaps\":1,\"damaged\":0}"))
      << report;
  EXPECT_NE(std::string::npos,
            report.find("\"Y\":{\"frames\":1,\"last_seq\":7,\"gaps\":0,\"damaged\":1}"))
      << report;
  EXPECT_EQ('{', report.front());
  EXPECT_EQ('}', report.back());

  char small[16] = "untouched";
  // A buffer that is too small is refused but still left as an empty text, so its old content
  // cannot be mistaken for a report.
  EXPECT_EQ(-1, report_(small, sizeof(small)));
  EXPECT_STREQ("", small);
  EXPECT_EQ(-1, report_(nullptr, 100));
}

// Plays every captured frame through the codec and a renderer, as two phones
// joined by a perfect channel would.
class LoopbackSink final : public ICaptureSink {
 public:
  // Borrows both objects; they have to outlive the capture that calls this sink.
  LoopbackSink(AudioCodec* codec, AudioRenderer* renderer) : codec_(codec), renderer_(renderer) {}
  void OnCaptureFrame(const uint8_t* frame, int32_t length) override {
    AudioPacketBuffer packet;
    const int32_t total = BuildAudioPacket(codec_, frame, length, packet);
    if (PlayAudioPacket(codec_, renderer_, packet, total) > 0) ++played;
  }
  // Raised on the capture thread and polled by the test thread, hence atomic.
  std::atomic<int> played{0};

 private:
  AudioCodec* codec_;
  AudioRenderer* renderer_;
};

TEST_F(ComponentsApiTest, CapturedFramesArriveWholeAndInOrder) {
  ASSERT_TRUE(configure_("source=loop;frame_ms=2"));
  AudioCodec codec;
  AudioRenderer renderer;
  LoopbackSink sink(&codec, &renderer);
  // Declared last and so destroyed first, before the sink, renderer and codec its frames pass
  // through.
  AudioCapture capture;
  ASSERT_TRUE(capture.Open());
  ASSERT_TRUE(capture.Start(&sink));
  // At 2 ms a frame, 20 frames need about 40 ms; the deadline only keeps a broken capture from
  // hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (sink.played < 20 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Capture has to end before the numbers are compared, since a frame played between reading
  // `played` and the statistics would make them differ.
  ASSERT_TRUE(capture.Stop());
  EXPECT_GE(sink.played, 20);

  test_components::SourceStats stats{};
  ASSERT_TRUE(Components().Source("loop", &stats));
  EXPECT_EQ(sink.played, stats.frames);
  EXPECT_EQ(0, stats.gaps);
  EXPECT_EQ(0, stats.damaged);
  // Numbering starts at 0, so 20 frames without loss end with number 19; a lost first frame, which
  // is no gap, would show here.
  EXPECT_EQ(stats.frames - 1, static_cast<int64_t>(stats.lastSequence));
}

}  // namespace
}  // namespace veq::test
