// The test capture component: a thread of its own reports test frames to the
// sink at a steady cadence, paced on absolute time, and ticks the sink's
// frame clock after each (unless frame_clock=off).
//
// Threads: the component's operations come from the library's threads one at a
// time; the frame thread runs between Start and Stop. `lock_` guards
// `stopping_` and the thread's start and end; the sink is called without it.
#include <chrono>
#include <cstring>
#include <thread>

#include "apps/test_components/test_component_base.h"
#include "platform/mutex.h"

namespace veq::test_components {

namespace {

// A frame thread that has fallen this many frames behind skips ahead instead
// of sending a burst.
constexpr int32_t kMaxFramesBehind = kCaptureFrameCount;

class TestCapture final : public TestComponent<ICaptureComponent> {
 public:
  TestCapture() : TestComponent(Control().capture.life) {}

  bool SetBuffers(uint8_t* frameBlock) override {
    CaptureControl& control = Control().capture;
    control.setBuffersCalls++;
    bool zeroed = frameBlock != nullptr;
    for (int32_t i = 0; zeroed && i < kCaptureBlockBytes; ++i) zeroed = frameBlock[i] == 0;
    control.blockWasZeroed = zeroed;
    block_ = frameBlock;
    return true;
  }

  bool Open(int32_t unused, uint8_t* frameBlock) override {
    CaptureControl& control = Control().capture;
    control.openCalls++;
    control.openGotBlock = frameBlock != nullptr && frameBlock == block_;
    if (frameBlock != nullptr) block_ = frameBlock;
    opened_ = !control.openFails && block_ != nullptr;
    return opened_;
  }

  bool Start(ICaptureSink* sink) override {
    CaptureControl& control = Control().capture;
    control.startCalls++;
    if (!opened_ || sink == nullptr || control.startFails) return false;
    JoinStoppedThread();
    platform::MutexLock hold(&lock_);
    if (thread_.joinable()) return true;  // running already
    sink_ = sink;
    stopping_ = false;
    frameMs_ = control.frameMs;
    frameBytes_ = control.frameBytes;
    frameClock_ = control.frameClock;
    {
      TestComponentsControl& all = Control();
      platform::MutexLock holdSource(&all.lock);
      std::memcpy(tag_, all.source, sizeof(tag_));
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  bool Stop() override {
    CaptureControl& control = Control().capture;
    control.stopCalls++;
    EndThread();
    return !control.stopFails;
  }

 protected:
  ~TestCapture() override { EndThread(); }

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

  // Joins a frame thread that was stopped from inside a report and has not
  // been joined since.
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
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(frameMs_);
    auto due = Clock::now() + period;
    uint32_t slot = 0;
    lock_.Lock();
    while (!stopping_) {
      if (wake_.WaitUntil(&lock_, due, [this]() REQUIRES(lock_) { return stopping_; })) break;
      lock_.Unlock();
      uint8_t* frame = block_ + (slot % kCaptureFrameCount) * kCaptureFrameBytes;
      ++slot;
      const uint32_t sequence = Control().capture.nextSequence++;
      WriteFrame(frame, frameBytes_, tag_, sequence);
      Control().capture.framesCaptured++;
      sink_->OnCaptureFrame(frame, frameBytes_);
      if (frameClock_) sink_->OnFrameClock();
      lock_.Lock();
      due += period;
      const auto now = Clock::now();
      if (now - due > period * kMaxFramesBehind) due = now + period;
    }
    const bool destroy = destroyOnExit_;
    if (destroy) thread_.detach();
    lock_.Unlock();
    if (destroy) delete this;
  }

  uint8_t* block_ = nullptr;
  bool opened_ = false;
  ICaptureSink* sink_ = nullptr;
  int32_t frameMs_ = kDefaultFrameMs;
  int32_t frameBytes_ = kDefaultFrameBytes;
  bool frameClock_ = true;
  char tag_[kFrameTagBytes + 1] = {};

  platform::Mutex lock_;
  platform::CondVar wake_;
  std::thread thread_ GUARDED_BY(lock_);
  bool stopping_ GUARDED_BY(lock_) = false;
  bool destroyOnExit_ GUARDED_BY(lock_) = false;
};

}  // namespace

void* MakeCapture() { return MakeComponent<TestCapture>(Control().capture.life); }

}  // namespace veq::test_components
