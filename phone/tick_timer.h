// TickTimer: the phone's one-second tick, a platform thread timer delivered
// through the message loop of the thread that started it.
//
// A process-wide registration map (system timer id -> handler) lets the one
// timer procedure find the handler whose timer fired. A tick of an id that is
// not registered reaches no handler; it kills that timer of the calling
// thread, which is how a timer stopped on another thread ends.
//
// Threads: Start runs on the thread whose message loop delivers the ticks (the
// host's thread); ticks run there too. Stop may run on any thread; one
// TickTimer is never started and stopped concurrently. The registration map
// is guarded by its own mutex, which is never held while a handler runs.
#pragma once

#include <cstdint>
#include <thread>

namespace veq {

constexpr uint32_t kTickTimerRequestedId = 1000;  // a hint; the system picks the id
constexpr uint32_t kTickTimerIntervalMs = 1000;   // ms

class ITickHandler {
 public:
  virtual void OnTick() = 0;

 protected:
  virtual ~ITickHandler() = default;
};

class TickTimer {
 public:
  TickTimer() = default;
  TickTimer(const TickTimer&) = delete;
  TickTimer& operator=(const TickTimer&) = delete;
  ~TickTimer() { Stop(); }

  // Starts the timer on the calling thread and registers `handler` under its
  // id. False, with nothing registered, when the handler is null, the timer
  // already runs, or the system timer cannot be started.
  bool Start(ITickHandler* handler);

  // Unregisters the handler and kills the timer. When it returns no tick
  // reaches the handler any more: on another thread than the timer's it waits
  // for a tick in progress to end (so it must not be called with a lock that
  // the handler takes), and from inside the handler it returns at once. From
  // another thread the system timer itself is killed by its next tick, on its
  // own thread (within one interval, by whatever loop delivers the tick, a
  // host's plain Win32 loop too); that tick reaches no handler. True when a
  // timer was running.
  bool Stop();

  bool IsRunning() const { return timerId_ != 0; }
  // The system's id of the running timer, 0 when none runs.
  uint32_t TimerId() const { return timerId_; }

  // The timer procedure: ticks the handler registered under `timerId`, or,
  // when none is, kills the calling thread's timer of that id. Called by the
  // message loop; tests call it to tick without waiting.
  static void Fire(uint32_t timerId);

 private:
  uint32_t timerId_ = 0;
  std::thread::id ownerThread_;
};

}  // namespace veq
