#include "channel/call_lock.h"

#include <cassert>
#include <thread>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "support/catch_all.h"

namespace veq {
namespace {

// The lock is an owner and a depth under a plain mutex, which is held only
// for a moment; holding the call lock means being its owner.
// Made on first use and never destroyed: P2P and capture threads may still
// reach it while the process exits.
struct CallLockState {
  platform::Mutex mutex;
  platform::CondVar released;  // the lock became free, or a waiter must look again
  std::thread::id owner GUARDED_BY(mutex);
  int depth GUARDED_BY(mutex) = 0;
  std::vector<CallTask> outbox GUARDED_BY(mutex);
};

CallLockState& State() {
  static CallLockState* state = new CallLockState;
  return *state;
}

bool FreeFor(const CallLockState& state, std::thread::id self) REQUIRES(state.mutex) {
  return state.depth == 0 || state.owner == self;
}

bool HeldBy(const CallLockState& state, std::thread::id self) REQUIRES(state.mutex) {
  return state.depth > 0 && state.owner == self;
}

// Takes one level for this thread, waiting while another thread holds the
// lock; gives up when `abandon` (if any) becomes true first.
bool TakeLevel(const std::atomic<bool>* abandon) {
  CallLockState& state = State();
  const std::thread::id self = std::this_thread::get_id();
  platform::MutexLock hold(&state.mutex);
  state.released.Wait(&state.mutex, [&]() REQUIRES(state.mutex) {
    return FreeFor(state, self) || (abandon != nullptr && abandon->load());
  });
  if (!FreeFor(state, self)) return false;
  state.owner = self;
  ++state.depth;
  return true;
}

// Drops one level. True when that was the last: the outbox is then in `due`.
bool DropLevel(std::vector<CallTask>* due) {
  CallLockState& state = State();
  platform::MutexLock hold(&state.mutex);
  if (--state.depth > 0) return false;
  state.owner = std::thread::id();
  due->swap(state.outbox);
  return true;
}

// This thread's depth: 0 when it does not hold the lock.
int DepthHere() {
  CallLockState& state = State();
  platform::MutexLock hold(&state.mutex);
  return HeldBy(state, std::this_thread::get_id()) ? state.depth : 0;
}

}  // namespace

// The public operations change what the analysis knows through their
// declarations; their bodies work on the state above, which it checks.
void CallLock::Enter() NO_THREAD_SAFETY_ANALYSIS { TakeLevel(nullptr); }

bool CallLock::EnterUnless(const std::atomic<bool>& abandon) NO_THREAD_SAFETY_ANALYSIS {
  return TakeLevel(&abandon);
}

void CallLock::WakeWaiters() {
  CallLockState& state = State();
  { platform::MutexLock hold(&state.mutex); }
  state.released.NotifyAll();
}

void CallLock::Leave() NO_THREAD_SAFETY_ANALYSIS {
  std::vector<CallTask> due;
  if (!DropLevel(&due)) return;
  State().released.NotifyAll();
  // The tasks call the host and release clients: an exception from one of
  // them (a host's callback that throws, memory running out) must neither end
  // the calling thread nor keep the later tasks from running.
  for (CallTask& task : due) CatchAll(task);
}

bool CallLock::HeldByCurrentThread() { return DepthHere() > 0; }

void CallLock::AssertHeld() NO_THREAD_SAFETY_ANALYSIS {
  assert(HeldByCurrentThread() && "the call lock must be held here");
}

void CallLock::Post(CallTask task) {
  CallLockState& state = State();
  {
    platform::MutexLock hold(&state.mutex);
    if (HeldBy(state, std::this_thread::get_id())) {
      state.outbox.push_back(std::move(task));
      return;
    }
  }
  CatchAll(task);
}

int CallLock::ReleaseAll() NO_THREAD_SAFETY_ANALYSIS {
  const int depth = DepthHere();
  for (int level = 0; level < depth; ++level) Leave();  // the last one runs the outbox
  return depth;
}

void CallLock::Reacquire(int depth) NO_THREAD_SAFETY_ANALYSIS {
  for (int level = 0; level < depth; ++level) Enter();
}

}  // namespace veq
