#include "channel/call_lock.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace veq {
namespace {

// Made on first use and never destroyed: P2P and capture threads may still
// reach it while the process exits.
struct CallLockState {
  std::recursive_timed_mutex mutex;
  std::atomic<std::thread::id> owner{};
  int depth = 0;                  // levels held by `owner`; guarded by mutex
  std::vector<CallTask> outbox;   // guarded by mutex
};

CallLockState& State() {
  static CallLockState* state = new CallLockState;
  return *state;
}

void Entered(CallLockState& state) {
  if (state.depth++ == 0) state.owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void RunAll(std::vector<CallTask>& tasks) {
  for (CallTask& task : tasks) task();
}

}  // namespace

void CallLock::Enter() {
  CallLockState& state = State();
  state.mutex.lock();
  Entered(state);
}

bool CallLock::TryEnterFor(uint32_t timeoutMs) {
  CallLockState& state = State();
  if (!state.mutex.try_lock_for(std::chrono::milliseconds(timeoutMs))) return false;
  Entered(state);
  return true;
}

void CallLock::Leave() {
  CallLockState& state = State();
  if (--state.depth > 0) {
    state.mutex.unlock();
    return;
  }
  std::vector<CallTask> due;
  due.swap(state.outbox);
  state.owner.store(std::thread::id(), std::memory_order_relaxed);
  state.mutex.unlock();
  RunAll(due);
}

bool CallLock::HeldByCurrentThread() {
  return State().owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void CallLock::Post(CallTask task) {
  if (!HeldByCurrentThread()) {
    task();
    return;
  }
  State().outbox.push_back(std::move(task));
}

int CallLock::ReleaseAll() {
  if (!HeldByCurrentThread()) return 0;
  CallLockState& state = State();
  const int depth = state.depth;
  for (int level = 0; level < depth; ++level) Leave();  // the last one runs the outbox
  return depth;
}

void CallLock::Reacquire(int depth) {
  for (int level = 0; level < depth; ++level) Enter();
}

}  // namespace veq
