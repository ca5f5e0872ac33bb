// The audio components module as a host loads it: its options, its
// registrations, and its capture and render components taken from the
// process's component registry.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/audio_components/pcm_format.h"
#include "apps/audio_components/sound_device.h"
#include "apps/components_api.h"
#include "apps/demo/audio_metrics.h"
#include "apps/demo/signal_file.h"
#include "support/component_registry.h"
#include "tests/audio_components/speech_fixture.h"

namespace veq::audio_components {
namespace {

VeqComponentsConfigureFunction theConfigure = nullptr;
VeqComponentsReportFunction theReport = nullptr;

constexpr int32_t kReportBytes = 16 * 1024;
constexpr auto kFrameWait = std::chrono::seconds(30);  // generous for sanitizer builds

std::string Report() {
  std::string report(kReportBytes, '\0');
  const int32_t length = theReport(report.data(), kReportBytes);
  EXPECT_GT(length, 0);
  report.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return report;
}

bool Configure(const std::string& options) { return theConfigure(options.c_str()); }

// The first value named `name` in the report's render member, as its text.
std::string RenderValue(const std::string& name) {
  const std::string report = Report();
  const size_t render = report.find("\"render\":");
  const std::string key = "\"" + name + "\":";
  const size_t at = render == std::string::npos ? render : report.find(key, render);
  if (at == std::string::npos) return std::string();
  const size_t begin = at + key.size();
  return report.substr(begin, report.find_first_of(",}", begin) - begin);
}

// Milliseconds of audio the render queues still hold, from the report; -1
// when the report does not say.
double RenderDepthMs() {
  const std::string depth = RenderValue("depth_ms");
  return depth.empty() ? -1.0 : std::strtod(depth.c_str(), nullptr);
}

// Waits (up to kFrameWait) until `done` holds.
template <typename Predicate>
bool WaitUntil(Predicate done) {
  const auto limit = std::chrono::steady_clock::now() + kFrameWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int64_t FramesOut() { return std::stoll(RenderValue("frames_out")); }
int64_t FramesSkipped() { return std::stoll(RenderValue("frames_skipped")); }

std::string SpeechPath(const char* name = "speech-a.wav") {
  return std::string(VEQ_SPEECH_FOLDER) + "/" + name;
}

template <typename Interface>
Interface* Get(ComponentId id) {
  return static_cast<Interface*>(GetComponent(id, true));
}

// Collects the frames a capture component reports.
class FrameCollector : public ICaptureSink {
 public:
  virtual ~FrameCollector() = default;

  void OnCaptureFrame(const uint8_t* frame, int32_t length) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (length != kFrameBytes) badLengths_++;
    if (frame < blockBegin || frame + length > blockEnd) outsideBlock_++;
    std::vector<int16_t> samples(static_cast<size_t>(length) / kBytesPerSample);
    std::memcpy(samples.data(), frame, samples.size() * kBytesPerSample);
    frames_.push_back(std::move(samples));
    arrived_.notify_all();
  }

  bool WaitFor(size_t frames) {
    std::unique_lock<std::mutex> hold(lock_);
    return arrived_.wait_for(hold, kFrameWait, [&] { return frames_.size() >= frames; });
  }

  // The samples of the first `frames` frames, one after another.
  std::vector<int16_t> Samples(size_t frames) {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<int16_t> all;
    for (size_t i = 0; i < frames && i < frames_.size(); ++i) {
      all.insert(all.end(), frames_[i].begin(), frames_[i].end());
    }
    return all;
  }

  int32_t BadLengths() {
    std::lock_guard<std::mutex> hold(lock_);
    return badLengths_;
  }
  int32_t OutsideBlock() {
    std::lock_guard<std::mutex> hold(lock_);
    return outsideBlock_;
  }

  const uint8_t* blockBegin = nullptr;
  const uint8_t* blockEnd = nullptr;

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<std::vector<int16_t>> frames_;
  int32_t badLengths_ = 0;
  int32_t outsideBlock_ = 0;
};

class AudioModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Configure("capture=silence;capture_pacing=realtime;capture_loop=off;"
                          "render=null;render_split=off;reset=counters"));
  }
};

TEST_F(AudioModuleTest, RegistersTheOpusCodecCaptureAndRender) {
  for (ComponentId id : {kCodec1ComponentId, kCaptureComponentId, kRenderComponentId}) {
    EXPECT_NE(nullptr, FindComponent(id)) << id;
  }
  EXPECT_EQ(nullptr, FindComponent(kCodec2ComponentId));
  EXPECT_EQ(nullptr, FindComponent(kCodec3ComponentId));
}

TEST_F(AudioModuleTest, BadOptionsChangeNothing) {
  const char* const bad[] = {
      "capture=file;bogus=1",          // an unknown key after a good pair
      "capture=tape",                  // an unknown value
      "capture_loop=yes",
      "bitrate=100",                   // out of range
      "complexity=11",
      "render_prefill_ms=60;render_cap_ms=60",  // the cap must exceed the prefill
      "render",                        // no value
      "render_file=",                  // an empty path
  };
  for (const char* options : bad) {
    EXPECT_FALSE(Configure(options)) << options;
    EXPECT_NE(std::string::npos, Report().find("\"capture\":{\"backend\":\"silence\""))
        << options;
  }
  EXPECT_TRUE(Configure(";capture=file;;capture_file=" + SpeechPath() + ";"));
  EXPECT_NE(std::string::npos, Report().find("\"capture\":{\"backend\":\"file\""));
}

// A capture that cannot work here yields no instance, so that the phone
// learns of it (event 20).
TEST_F(AudioModuleTest, CaptureThatCannotWorkYieldsNoInstance) {
  ASSERT_TRUE(Configure("capture=file;capture_file=/nonexistent/speech.wav"));
  EXPECT_EQ(nullptr, GetComponent(kCaptureComponentId, true));
  ASSERT_TRUE(Configure("capture=file;capture_file=" + std::string(VEQ_SPEECH_FOLDER) +
                        "/speech-a-22k.wav"));  // 22.05 kHz
  EXPECT_EQ(nullptr, GetComponent(kCaptureComponentId, true));

  std::string why;
  if (SoundDeviceAvailable(DeviceDirection::kInput, &why)) {
    GTEST_SKIP() << "this machine has a sound input device";
  }
  ASSERT_TRUE(Configure("capture=device"));
  EXPECT_EQ(nullptr, GetComponent(kCaptureComponentId, true));
  EXPECT_NE(std::string::npos, Report().find("\"open_failures\":3"));
}

TEST_F(AudioModuleTest, RenderWithoutADeviceDoesNotOpen) {
  std::string why;
  if (SoundDeviceAvailable(DeviceDirection::kOutput, &why)) {
    GTEST_SKIP() << "this machine has a sound output device";
  }
  ASSERT_TRUE(Configure("render=device"));
  auto* render = Get<IRenderComponent>(kRenderComponentId);
  ASSERT_NE(nullptr, render);
  EXPECT_FALSE(render->Open(0, 0, 1, 0));
  EXPECT_FALSE(render->Start());
  const uint8_t samples[kFrameBytes] = {};
  EXPECT_FALSE(render->Write(samples, kFrameBytes));
  render->Release();
}

// Unpaced, a file capture hands over the recording frame by frame, each in
// the library's frame block; then silence, or the file again when looping.
TEST_F(AudioModuleTest, FileCaptureDeliversTheRecordingInFrames) {
  const std::vector<int16_t> speech = test::LoadSpeech();
  ASSERT_FALSE(speech.empty());
  const size_t fileFrames = speech.size() / kFrameSamples;
  for (const bool loop : {false, true}) {
    ASSERT_TRUE(Configure("capture=file;capture_pacing=none;capture_file=" + SpeechPath() +
                          (loop ? ";capture_loop=on" : ";capture_loop=off")));
    auto* capture = Get<ICaptureComponent>(kCaptureComponentId);
    ASSERT_NE(nullptr, capture);
    std::vector<uint8_t> block(kCaptureBlockBytes, 0);
    FrameCollector sink;
    sink.blockBegin = block.data();
    sink.blockEnd = block.data() + block.size();
    capture->SetBuffers(block.data());
    ASSERT_TRUE(capture->Open(0, block.data()));
    ASSERT_TRUE(capture->Start(&sink));
    const size_t wanted = fileFrames + 20;
    EXPECT_TRUE(sink.WaitFor(wanted));
    EXPECT_TRUE(capture->Stop());
    capture->Release();

    const std::vector<int16_t> got = sink.Samples(wanted);
    ASSERT_EQ(wanted * kFrameSamples, got.size());
    EXPECT_TRUE(std::equal(speech.begin(), speech.end(), got.begin())) << "loop " << loop;
    // The file's last partial frame (if any) and then silence, or the file
    // again from its start.
    const std::vector<int16_t> tail(got.end() - 10 * kFrameSamples, got.end());
    bool silent = true;
    for (int16_t s : tail) silent = silent && s == 0;
    EXPECT_EQ(!loop, silent) << "loop " << loop;
    EXPECT_EQ(0, sink.BadLengths());
    EXPECT_EQ(0, sink.OutsideBlock());
  }
}

std::vector<std::string> FilesIn(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// Two render instances share the output: the one that plays is heard in the
// mixed file and in a file of its own; the one that never started has none.
// The file is paced by the output clock, so the test feeds it in real time,
// ahead of the clock by a deep queue so that a busy machine does not make it
// run dry, and checks only what does not depend on how exactly the machine
// keeps time.
TEST_F(AudioModuleTest, RenderWritesWhatItPlaysIntoFiles) {
  char folder[] = "/tmp/veq-audio-test-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  const std::string out = std::string(folder) + "/out.wav";
  ASSERT_TRUE(Configure("render=file;render_split=on;render_prefill_ms=300;render_cap_ms=1000;"
                        "render_file=" + out));
  auto* playing = Get<IRenderComponent>(kRenderComponentId);
  auto* idle = Get<IRenderComponent>(kRenderComponentId);
  ASSERT_NE(nullptr, playing);
  ASSERT_NE(nullptr, idle);
  ASSERT_TRUE(playing->Open(0, 0, 1, 0));
  ASSERT_TRUE(idle->Open(0, 0, 1, 0));
  const uint8_t silence[kFrameBytes] = {};
  EXPECT_FALSE(playing->Write(silence, kFrameBytes));  // not started
  ASSERT_TRUE(playing->Start());

  const std::vector<int16_t> speech = test::LoadSpeech();
  const int32_t frames = 100;  // one second
  const int32_t ahead = 40;    // written at once, within the prefill
  ASSERT_GE(speech.size(), static_cast<size_t>(frames * kFrameSamples));
  auto due = std::chrono::steady_clock::now();
  for (int32_t f = 0; f < frames; ++f) {
    EXPECT_TRUE(playing->Write(reinterpret_cast<const uint8_t*>(&speech[f * kFrameSamples]),
                               kFrameBytes));
    if (f < ahead) continue;
    due += kFramePeriod;
    std::this_thread::sleep_until(due);
  }
  // Let the queue drain: the output clock plays it out, however late it runs.
  const auto drainLimit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (RenderDepthMs() > 0.0 && std::chrono::steady_clock::now() < drainLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(RenderDepthMs(), 0.0);
  EXPECT_FALSE(playing->Write(silence, 3));                     // not whole samples
  EXPECT_TRUE(playing->Stop());
  playing->Release();
  idle->Release();  // the last one: the run ends and the files are finished
  EXPECT_NE(std::string::npos, Report().find("\"running\":false"));

  const std::vector<int16_t> played(speech.begin(), speech.begin() + frames * kFrameSamples);
  const demo::Signal reference = test::ToSignal(played);
  const std::vector<std::string> splits = FilesIn(folder, "out.r");
  ASSERT_EQ(1u, splits.size());
  for (const std::string& name : {std::string("out.wav"), splits[0]}) {
    demo::Signal file;
    std::string error;
    ASSERT_TRUE(demo::LoadSignal(std::string(folder) + "/" + name, &file, &error)) << error;
    EXPECT_GE(file.size(), played.size()) << name;
    const demo::Alignment alignment =
        demo::FindLag(reference, file, 0, static_cast<int64_t>(file.size()));
    EXPECT_GT(alignment.correlation, 0.8) << name;
    std::remove((std::string(folder) + "/" + name).c_str());
  }
  rmdir(folder);
}

// Between calls the library keeps its renderers, stopped: the output thread
// parks instead of mixing silence, and goes on when one starts again. The
// files keep one timeline through the park: what plays after it lies in
// them where the output's epoch says it was played, not where the park
// began.
TEST_F(AudioModuleTest, OutputParksWhileNoRendererPlaysAndGoesOnWhenOneStarts) {
  char folder[] = "/tmp/veq-audio-test-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  const std::string out = std::string(folder) + "/out.wav";
  ASSERT_TRUE(Configure("render=file;render_split=on;render_prefill_ms=300;render_cap_ms=1000;"
                        "render_file=" + out));
  auto* render = Get<IRenderComponent>(kRenderComponentId);
  ASSERT_NE(nullptr, render);
  ASSERT_TRUE(render->Open(0, 0, 1, 0));
  ASSERT_TRUE(render->Start());
  EXPECT_EQ("false", RenderValue("parked"));
  ASSERT_TRUE(WaitUntil([] { return FramesOut() > 0; }));

  ASSERT_TRUE(render->Stop());
  ASSERT_TRUE(WaitUntil([] { return RenderValue("parked") == "true"; }));
  EXPECT_EQ("true", RenderValue("running"));
  const int64_t framesParked = FramesOut();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(framesParked, FramesOut()) << "a parked output mixed frames";

  const std::vector<int16_t> speech = test::LoadSpeech();
  const int32_t frames = 30;  // within the prefill, written at once
  const int32_t from = 100;   // a second in, where the talker is heard
  ASSERT_GE(speech.size(), static_cast<size_t>((from + frames) * kFrameSamples));
  const std::vector<int16_t> played(speech.begin() + from * kFrameSamples,
                                    speech.begin() + (from + frames) * kFrameSamples);
  const double startMs = std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count();
  ASSERT_TRUE(render->Start());
  EXPECT_TRUE(render->Write(reinterpret_cast<const uint8_t*>(played.data()),
                            frames * kFrameBytes));
  EXPECT_TRUE(WaitUntil([] { return RenderDepthMs() == 0.0; }));
  EXPECT_EQ("false", RenderValue("parked"));
  // Some silence after the speech, so that the whole of it lies inside the files.
  const int64_t drained = FramesOut();
  EXPECT_GT(drained, framesParked);
  EXPECT_TRUE(WaitUntil([&] { return FramesOut() >= drained + 20; }));
  // Output sample s was played s / 16 ms after the epoch, and the speech was
  // written only after `startMs`.
  const double epochMs = std::strtod(RenderValue("epoch_ms").c_str(), nullptr);
  const int64_t earliest = static_cast<int64_t>((startMs - epochMs) * (kSampleRateHz / 1000));
  EXPECT_TRUE(render->Stop());
  render->Release();  // the run ends and the files are finished
  EXPECT_EQ("false", RenderValue("running"));

  const demo::Signal reference = test::ToSignal(played);
  const std::vector<std::string> splits = FilesIn(folder, "out.r");
  ASSERT_EQ(1u, splits.size());
  for (const std::string& name : {std::string("out.wav"), splits[0]}) {
    demo::Signal file;
    std::string error;
    ASSERT_TRUE(demo::LoadSignal(std::string(folder) + "/" + name, &file, &error)) << error;
    // Nothing but silence was played before the speech, which was heard whole.
    const auto heard = std::find_if(file.begin(), file.end(), [](float s) { return s != 0.0f; });
    EXPECT_GE(heard - file.begin(), earliest) << name << ": the parked time is missing";
    const demo::Signal after(heard - std::min<int64_t>(heard - file.begin(), kFrameSamples),
                             file.end());
    const demo::Alignment alignment = demo::FindLag(reference, after, 0, 2 * kFrameSamples);
    EXPECT_GT(alignment.correlation, 0.8) << name;
    std::remove((std::string(folder) + "/" + name).c_str());
  }
  rmdir(folder);
}

constexpr int32_t kMarkerTick = 30;
constexpr int16_t kMarker = 1000;

// A capture on absolute time is the output's clock too: after a frame report
// it ticks the sink's frame clock on the same thread, and what the sink hands
// the renderer there is played in the very next output frame. Before the
// capture starts and after it stops, the output thread plays on its own.
TEST_F(AudioModuleTest, ACaptureOnTimeTicksTheFrameClockAndPlaysWhatItWasHandedAtOnce) {
  char folder[] = "/tmp/veq-audio-test-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  const std::string out = std::string(folder) + "/out.wav";
  ASSERT_TRUE(Configure("render=file;render_prefill_ms=10;render_file=" + out));
  auto* render = Get<IRenderComponent>(kRenderComponentId);
  ASSERT_NE(nullptr, render);
  ASSERT_TRUE(render->Open(0, 0, 1, 0));
  ASSERT_TRUE(render->Start());
  ASSERT_TRUE(WaitUntil([] { return FramesOut() > 0; }));

  class Sink final : public ICaptureSink {
   public:
    explicit Sink(IRenderComponent* renderer) : renderer_(renderer) {}
    void OnCaptureFrame(const uint8_t*, int32_t) override {
      std::lock_guard<std::mutex> hold(lock);
      reportThread = std::this_thread::get_id();
      ++reports;
    }
    void OnFrameClock() override {
      std::lock_guard<std::mutex> hold(lock);
      clockThread = std::this_thread::get_id();
      clockAfterReport = clockAfterReport && ticks < reports;
      ++ticks;
      if (ticks == kMarkerTick) {
        const std::vector<int16_t> marker(kFrameSamples, kMarker);
        renderer_->Write(reinterpret_cast<const uint8_t*>(marker.data()), kFrameBytes);
      } else if (ticks == kMarkerTick + 1) {
        // The output's timeline so far: the frames mixed and those written
        // as silence for a late or parked output. The marker's frame is the
        // last of them.
        timelineAfterMarker = FramesOut() + FramesSkipped();
      }
    }
    std::mutex lock;
    int32_t reports = 0;
    int32_t ticks = 0;
    bool clockAfterReport = true;
    int64_t timelineAfterMarker = -1;
    std::thread::id reportThread;
    std::thread::id clockThread;

   private:
    IRenderComponent* const renderer_;
  } sink(render);
  auto* capture = Get<ICaptureComponent>(kCaptureComponentId);
  ASSERT_NE(nullptr, capture);
  std::vector<uint8_t> block(kCaptureBlockBytes, 0);
  ASSERT_TRUE(capture->Open(0, block.data()));
  ASSERT_TRUE(capture->Start(&sink));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> hold(sink.lock);
    return sink.ticks > kMarkerTick;
  }));
  EXPECT_TRUE(capture->Stop());
  capture->Release();
  // The output thread goes on by itself.
  const int64_t afterCapture = FramesOut();
  EXPECT_TRUE(WaitUntil([&] { return FramesOut() >= afterCapture + 5; }));
  EXPECT_TRUE(render->Stop());
  render->Release();  // the run ends and the file is finished

  EXPECT_TRUE(sink.clockAfterReport);
  EXPECT_EQ(sink.clockThread, sink.reportThread);
  ASSERT_GE(sink.timelineAfterMarker, 1);
  demo::Signal file;
  std::string error;
  ASSERT_TRUE(demo::LoadSignal(out, &file, &error)) << error;
  const auto first = std::find_if(file.begin(), file.end(), [](float s) { return s != 0.0f; });
  ASSERT_NE(first, file.end());
  EXPECT_EQ((first - file.begin()), (sink.timelineAfterMarker - 1) * kFrameSamples)
      << "the frame handed over at a tick was not played in the output frame that followed";
  std::remove(out.c_str());
  rmdir(folder);
}

}  // namespace
}  // namespace veq::audio_components

int main(int argc, char** argv) {
  void* module = dlopen(VEQ_AUDIO_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load the audio components: %s\n", dlerror());
    return 1;
  }
  veq::audio_components::theConfigure = reinterpret_cast<VeqComponentsConfigureFunction>(
      dlsym(module, kVeqComponentsConfigureName));
  veq::audio_components::theReport =
      reinterpret_cast<VeqComponentsReportFunction>(dlsym(module, kVeqComponentsReportName));
  if (veq::audio_components::theConfigure == nullptr ||
      veq::audio_components::theReport == nullptr) {
    std::fprintf(stderr, "the audio components export no steering entries\n");
    return 1;
  }
  veq::RegisterComponent(0, nullptr);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
