#include "phone/tick_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/message_loop.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace veq {
namespace {

class CountingHandler : public ITickHandler {
 public:
  void OnTick() override { ++ticks; }
  std::atomic<int> ticks{0};
};

// Ticks driven by the test through the timer procedure: no waiting.
TEST(TickTimerTest, TheTimerProcedureTicksTheRegisteredHandlerOnly) {
  CountingHandler handler;
  TickTimer timer;
  ASSERT_TRUE(timer.Start(&handler));
  ASSERT_TRUE(timer.IsRunning());
  const uint32_t id = timer.TimerId();
  TickTimer::Fire(id);
  TickTimer::Fire(id);
  TickTimer::Fire(id + 12345);  // unknown ids are ignored
  TickTimer::Fire(0);
  EXPECT_EQ(handler.ticks, 2);

  EXPECT_TRUE(timer.Stop());
  EXPECT_FALSE(timer.IsRunning());
  TickTimer::Fire(id);
  EXPECT_EQ(handler.ticks, 2);
  EXPECT_FALSE(platform::KillThreadTimer(id));  // the system timer is gone too
  EXPECT_FALSE(timer.Stop());
}

TEST(TickTimerTest, EachTimerHasItsOwnIdAndHandler) {
  CountingHandler first;
  CountingHandler second;
  TickTimer a;
  TickTimer b;
  ASSERT_TRUE(a.Start(&first));
  EXPECT_FALSE(a.Start(&second));  // already running
  ASSERT_TRUE(b.Start(&second));
  EXPECT_NE(a.TimerId(), b.TimerId());
  TickTimer::Fire(b.TimerId());
  EXPECT_EQ(first.ticks, 0);
  EXPECT_EQ(second.ticks, 1);

  const uint32_t old = a.TimerId();
  a.Stop();
  ASSERT_TRUE(a.Start(&first));  // a restarted timer starts its own system timer
  EXPECT_NE(a.TimerId(), old);
  TickTimer::Fire(old);
  TickTimer::Fire(a.TimerId());
  EXPECT_EQ(first.ticks, 1);

  TickTimer none;
  EXPECT_FALSE(none.Start(nullptr));
  EXPECT_FALSE(none.IsRunning());
}

// A handler that releases itself, timer included, on its first tick, as a
// phone destroyed from inside a host callback does. ASan reports any touch of
// the released handler by the timer procedure.
class SelfReleasingHandler : public ITickHandler {
 public:
  explicit SelfReleasingHandler(int* ticks) : ticks_(ticks) { timer_.Start(this); }
  uint32_t Id() const { return timer_.TimerId(); }
  void OnTick() override {
    ++*ticks_;
    delete this;
  }

 private:
  ~SelfReleasingHandler() override = default;
  int* ticks_;
  TickTimer timer_;
};

TEST(TickTimerTest, AHandlerMayStopAndReleaseItsTimerInsideItsTick) {
  int ticks = 0;
  auto* handler = new SelfReleasingHandler(&ticks);
  const uint32_t id = handler->Id();
  ASSERT_NE(id, 0u);
  TickTimer::Fire(id);
  TickTimer::Fire(id);
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(platform::KillThreadTimer(id));
}

// A tick that blocks until released, to hold a tick in progress.
class BlockingHandler : public ITickHandler {
 public:
  void OnTick() override {
    std::unique_lock<std::mutex> lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    finished_ = true;
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool Finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
  bool finished_ = false;
};

TEST(TickTimerTest, StopOnAnotherThreadWaitsForATickInProgress) {
  BlockingHandler handler;
  TickTimer timer;
  ASSERT_TRUE(timer.Start(&handler));
  const uint32_t id = timer.TimerId();

  std::thread ticking([id] { TickTimer::Fire(id); });
  ASSERT_TRUE(handler.WaitEntered());
  std::atomic<bool> stopped{false};
  bool finishedWhenStopped = false;
  std::thread stopping([&] {
    timer.Stop();
    finishedWhenStopped = handler.Finished();
    stopped = true;
  });
  // Give a Stop that does not wait the chance to return early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped);
  handler.Release();
  stopping.join();
  ticking.join();
  EXPECT_TRUE(finishedWhenStopped);

  // The system timer belongs to this thread: a tick elsewhere leaves it
  // running, its next tick here reaches no handler and kills it.
  std::thread elsewhere([id] { TickTimer::Fire(id); });
  elsewhere.join();
  TickTimer::Fire(id);
  EXPECT_FALSE(platform::KillThreadTimer(id));
}

#ifdef _WIN32
// A host's own plain Win32 loop, which dispatches WM_TIMER to the timer's
// procedure and nothing else of this runtime's: a timer stopped from another
// thread is gone once its next tick has been dispatched there.
TEST(TickTimerTest, AStopFromAnotherThreadReachesAPlainWin32Loop) {
  CountingHandler handler;
  TickTimer timer;
  ASSERT_TRUE(timer.Start(&handler));
  const uint32_t id = timer.TimerId();
  std::thread stopping([&timer] { timer.Stop(); });
  stopping.join();

  const UINT_PTR deadline = SetTimer(nullptr, 0, 30000, nullptr);  // only reached when broken
  bool ticked = false;
  MSG msg;
  while (!ticked && GetMessageA(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER && msg.wParam == deadline) break;
    ticked = msg.message == WM_TIMER && msg.wParam == id;
    DispatchMessageA(&msg);
  }
  KillTimer(nullptr, deadline);
  ASSERT_TRUE(ticked);
  EXPECT_EQ(handler.ticks, 0);
  EXPECT_FALSE(KillTimer(nullptr, id));  // the dispatched tick killed the system timer
  EXPECT_FALSE(platform::KillThreadTimer(id));
}
#endif

// The real timer on a thread that runs a message loop: the first handler
// stops its timer on its second tick and starts a second timer, which quits
// the loop on its own second tick. The first handler sees no tick after its
// stop although its timer would have fired again before the second one's
// second tick.
class LoopHandler : public ITickHandler {
 public:
  LoopHandler(TickTimer* timer, int stopAfter, LoopHandler* next, TickTimer* nextTimer)
      : timer_(timer), stopAfter_(stopAfter), next_(next), nextTimer_(nextTimer) {}
  void OnTick() override {
    if (++ticks != stopAfter_) return;
    timer_->Stop();
    if (next_ != nullptr) {
      nextStarted = nextTimer_->Start(next_);
    } else {
      platform::PostQuit(0);
    }
  }
  int ticks = 0;
  bool nextStarted = false;

 private:
  TickTimer* timer_;
  int stopAfter_;
  LoopHandler* next_;
  TickTimer* nextTimer_;
};

TEST(TickTimerTest, RealTicksArriveThroughTheMessageLoopOfTheStartingThread) {
  int firstTicks = 0;
  int secondTicks = 0;
  bool secondStarted = false;
  bool loopEnded = false;
  std::thread loop([&] {
    TickTimer firstTimer;
    TickTimer secondTimer;
    LoopHandler second(&secondTimer, 2, nullptr, nullptr);
    LoopHandler first(&firstTimer, 2, &second, &secondTimer);
    if (!firstTimer.Start(&first)) return;
    platform::Message message;
    while (platform::TakeMessage(&message)) platform::RunMessage(message);
    firstTicks = first.ticks;
    secondTicks = second.ticks;
    secondStarted = first.nextStarted;
    loopEnded = !firstTimer.IsRunning() && !secondTimer.IsRunning();
  });
  loop.join();
  EXPECT_TRUE(secondStarted);
  EXPECT_EQ(firstTicks, 2);
  EXPECT_EQ(secondTicks, 2);
  EXPECT_TRUE(loopEnded);
}

}  // namespace
}  // namespace veq
