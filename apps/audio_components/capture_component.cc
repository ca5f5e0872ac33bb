// The capture component: a thread of its own reads one frame every 10 ms from
// the source the settings name and reports it to the sink, written into the
// frame block the library gave. A file or silence is paced on absolute time
// (or not at all, for tests); a device paces the thread itself. A capture on
// absolute time is also the output's clock while the output has none of its
// own: half a period after each report it lets the library receive for the
// call (ICaptureSink::OnFrameClock) and mixes the output frame (OutputMixer).
//
// Initialize checks that the source can work here (a readable 16 kHz mono
// file, a sound input device), so that a capture that cannot work yields no
// instance and the phone reports it; Start opens it (a device stream) and
// restarts a file from its beginning.
//
// Threads: the component's operations come from the library's threads one at
// a time; the frame thread runs between Start and Stop. `lock_` guards
// `thread_`, `stopping_` and `destroyOnExit_`; the sink is called without it.
#include <cstring>
#include <memory>
#include <thread>

#include "apps/audio_components/audio_components.h"
#include "apps/audio_components/capture_processing.h"
#include "apps/audio_components/capture_source.h"
#include "apps/audio_components/component_base.h"
#include "apps/audio_components/frame_clock.h"
#include "apps/audio_components/output_mixer.h"
#include "apps/audio_components/pcm_format.h"
#include "platform/mutex.h"

namespace veq::audio_components {

namespace {

constexpr char kRole[] = "capture";

// How long after each capture the output frame of the same clock is played.
// Phones that joined a call together capture in step, so a peer's frame
// arrives just after this phone's own capture; half a period later is the
// farthest from that edge, so ordinary jitter never makes it miss the frame
// it is meant for. It costs no delay beside an output on a clock of its own,
// whose frames wait for their pull half a period on average too.
constexpr SteadyClock::duration kPullDelay = kFramePeriod / 2;

class CaptureComponent final : public Component<ICaptureComponent> {
 public:
  CaptureComponent() { Counters().capture[kCaptureInstances]++; }

  bool Initialize() override {
    settings_ = CurrentSettings().capture;
    std::string error;
    if (CheckCaptureSettings(settings_, &error)) return true;
    Counters().capture[kCaptureOpenFailures]++;
    TellProblem(kRole, error);
    return false;
  }

  bool SetBuffers(uint8_t* frameBlock) override {
    if (frameBlock != nullptr) block_ = frameBlock;
    return frameBlock != nullptr;
  }

  bool Open(int32_t, uint8_t* frameBlock) override {
    if (frameBlock != nullptr) block_ = frameBlock;
    if (block_ == nullptr) return false;
    if (source_ == nullptr) {
      std::string error;
      source_ = MakeCaptureSource(settings_, &error);
      if (source_ == nullptr) {
        Counters().capture[kCaptureOpenFailures]++;
        TellProblem(kRole, error);
        return false;
      }
    }
    return true;
  }

  bool Start(ICaptureSink* sink) override {
    if (source_ == nullptr || sink == nullptr) return false;
    JoinStoppedThread();
    std::string error;
    {
      platform::MutexLock hold(&lock_);
      if (thread_.joinable()) return true;  // running already
      // A fresh room and canceller for every start: what they learnt of
      // the echo before a stop need not hold now.
      processor_ = std::make_unique<CaptureProcessor>();
      if (!processor_->Open(settings_, &error)) {
        processor_.reset();
      } else if (source_->Begin(&error)) {
        sink_ = sink;
        stopping_ = false;
        thread_ = std::thread([this] { Run(); });
        Counters().capture[kCaptureStarts]++;
        return true;
      }
    }
    TellProblem(kRole, error);
    return false;
  }

  bool Stop() override {
    Counters().capture[kCaptureStops]++;
    EndThread();
    return true;
  }

 protected:
  ~CaptureComponent() override { EndThread(); }

  void Destroy() override {
    if (std::this_thread::get_id() == FrameThreadId()) {
      // Released from inside a frame report: the frame thread ends the
      // instance once that report has returned.
      platform::MutexLock hold(&lock_);
      stopping_ = true;
      destroyOnExit_ = true;
      return;
    }
    delete this;
  }

 private:
  std::thread::id FrameThreadId() {
    platform::MutexLock hold(&lock_);
    return thread_.get_id();
  }

  // Stops the frame thread and waits for it, unless called on it.
  void EndThread() {
    std::thread ending;
    {
      platform::MutexLock hold(&lock_);
      stopping_ = true;
      wake_.NotifyAll();
      if (!thread_.joinable()) return;
      if (thread_.get_id() == std::this_thread::get_id()) return;  // it ends by itself
      ending = std::move(thread_);
    }
    ending.join();
  }

  // Joins a frame thread that was stopped from inside a report.
  void JoinStoppedThread() {
    std::thread ended;
    {
      platform::MutexLock hold(&lock_);
      if (!stopping_ || !thread_.joinable()) return;
      if (thread_.get_id() == std::this_thread::get_id()) return;
      ended = std::move(thread_);
    }
    ended.join();
  }

  void Run() {
    const bool paced = settings_.paced && !source_->PacesItself();
    // A capture on absolute time also plays the output, on the same clock
    // (output_mixer.h): kPullDelay after each frame it lets the library take
    // what arrived for the call, then mixes the frame that is heard now.
    OutputMixer& output = OutputMixer::Instance();
    SteadyClock::time_point epoch = SteadyClock::now();
    const bool drives = paced && output.BeginDrive(&epoch);
    if (drives) epoch -= kPullDelay;
    FrameClock clock(kFramePeriod);
    clock.Start(epoch);
    Counters().captureEpochMs = MonotonicMs(clock.Epoch());
    uint32_t slot = 0;
    int16_t samples[kFrameSamples];
    const auto stopping = [this]() REQUIRES(lock_) { return stopping_; };
    lock_.Lock();
    while (!stopping_) {
      if (paced) {
        if (wake_.WaitUntil(&lock_, clock.Due(), stopping)) break;
      }
      lock_.Unlock();
      const SteadyClock::time_point due = clock.Due();
      CaptureCounter kind = kSilenceFrames;
      if (!source_->Read(samples, &kind)) {
        Counters().capture[kReadFailures]++;
        std::memset(samples, 0, sizeof(samples));
        kind = kSilenceFrames;
      }
      processor_->Process(samples);
      uint8_t* frame = block_ + (slot % kCaptureFrameCount) * kCaptureFrameBytes;
      ++slot;
      std::memcpy(frame, samples, kFrameBytes);
      Counters().capture[kFramesDelivered]++;
      Counters().capture[kind]++;
      sink_->OnCaptureFrame(frame, kFrameBytes);
      if (drives) {
        lock_.Lock();
        if (wake_.WaitUntil(&lock_, due + kPullDelay, stopping)) continue;  // the loop ends
        lock_.Unlock();
        if (output.Drives()) sink_->OnFrameClock();
        output.MixOnClock(due + kPullDelay);
      }
      if (paced && clock.Advance(SteadyClock::now())) {
        Counters().capture[kCaptureClockResyncs]++;
      }
      if (!paced) std::this_thread::yield();
      lock_.Lock();
    }
    const bool destroy = destroyOnExit_;
    if (destroy) thread_.detach();
    lock_.Unlock();
    if (drives) output.EndDrive();
    source_->End();
    if (destroy) delete this;
  }

  CaptureSettings settings_;
  uint8_t* block_ = nullptr;
  std::unique_ptr<CaptureSource> source_;
  // Made while no frame thread runs, then the frame thread's alone.
  std::unique_ptr<CaptureProcessor> processor_;
  ICaptureSink* sink_ = nullptr;

  platform::Mutex lock_;
  platform::CondVar wake_;
  std::thread thread_ GUARDED_BY(lock_);
  bool stopping_ GUARDED_BY(lock_) = false;
  bool destroyOnExit_ GUARDED_BY(lock_) = false;
};

}  // namespace

void* MakeCapture() { return MakeComponent<CaptureComponent>(); }

}  // namespace veq::audio_components
