#include "channel/call_lock.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/catch_all.h"

namespace veq {
namespace {

// The lock is an owner and a depth under a plain mutex, which is held only
// for a moment; holding the call lock means being its owner.
// Made on first use and never destroyed: P2P and capture threads may still
// reach it while the process exits.
struct CallLockState {
  std::mutex mutex;
  std::condition_variable released;  // the lock became free, or a waiter must look again
  std::thread::id owner;             // guarded by mutex
  int depth = 0;                     // guarded by mutex
  std::vector<CallTask> outbox;      // guarded by mutex
};

CallLockState& State() {
  static CallLockState* state = new CallLockState;
  return *state;
}

bool FreeFor(const CallLockState& state, std::thread::id self) {
  return state.depth == 0 || state.owner == self;
}

}  // namespace

void CallLock::Enter() {
  CallLockState& state = State();
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> hold(state.mutex);
  state.released.wait(hold, [&] { return FreeFor(state, self); });
  state.owner = self;
  ++state.depth;
}

bool CallLock::EnterUnless(const std::atomic<bool>& abandon) {
  CallLockState& state = State();
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> hold(state.mutex);
  state.released.wait(hold, [&] { return FreeFor(state, self) || abandon.load(); });
  if (!FreeFor(state, self)) return false;
  state.owner = self;
  ++state.depth;
  return true;
}

void CallLock::WakeWaiters() {
  CallLockState& state = State();
  { std::lock_guard<std::mutex> hold(state.mutex); }
  state.released.notify_all();
}

void CallLock::Leave() {
  CallLockState& state = State();
  std::vector<CallTask> due;
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    if (--state.depth > 0) return;
    state.owner = std::thread::id();
    due.swap(state.outbox);
  }
  state.released.notify_all();
  // The tasks call the host and release clients: an exception from one of
  // them (a host's callback that throws, memory running out) must neither end
  // the calling thread nor keep the later tasks from running.
  for (CallTask& task : due) CatchAll(task);
}

bool CallLock::HeldByCurrentThread() {
  CallLockState& state = State();
  std::lock_guard<std::mutex> hold(state.mutex);
  return state.depth > 0 && state.owner == std::this_thread::get_id();
}

void CallLock::Post(CallTask task) {
  CallLockState& state = State();
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    if (state.depth > 0 && state.owner == std::this_thread::get_id()) {
      state.outbox.push_back(std::move(task));
      return;
    }
  }
  CatchAll(task);
}

int CallLock::ReleaseAll() {
  CallLockState& state = State();
  int depth = 0;
  {
    std::lock_guard<std::mutex> hold(state.mutex);
    if (state.depth == 0 || state.owner != std::this_thread::get_id()) return 0;
    depth = state.depth;
  }
  for (int level = 0; level < depth; ++level) Leave();  // the last one runs the outbox
  return depth;
}

void CallLock::Reacquire(int depth) {
  for (int level = 0; level < depth; ++level) Enter();
}

}  // namespace veq
