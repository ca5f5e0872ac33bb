// CallLock: the one process-wide lock that serialises the phone, its pending
// table, the channel manager's tables and every connector's fields, and the
// outbox of calls that must not run while it is held.
//
// Threads: any. The host's thread (IPhone operations, the tick), the P2P
// dispatcher and punch workers (connector events) and the capture thread
// (captured frames) all take it. It is recursive: a holder may take it again.
//
// The outbox. Whatever calls out of the library and may call back into it or
// wait for a thread that needs this lock (host notifications, chat texts,
// releasing a P2P client) is posted while the lock is held and runs after the
// outermost holder has let go, on that holder's thread, in the order posted.
// The releasing thread first moves the whole outbox into a local list and
// unlocks, so a posted call may take the lock again (its own posts then run
// before the rest of the list), and nothing it frees is touched by the list.
//
// Posted calls of one thread run in order; calls posted by two threads are
// ordered only by the order in which the threads release the lock.
//
// The compiler's lock analysis (platform/thread_annotations.h) knows the lock
// as theCallLock: what it guards is GUARDED_BY(theCallLock), and a function
// that expects its caller to hold it is REQUIRES(theCallLock) and checks that
// with AssertHeld. The analysis does not know that the lock is recursive, so
// code that already holds it calls such functions instead of taking it again.
#pragma once

#include <atomic>
#include <functional>

#include "platform/thread_annotations.h"

namespace veq {

using CallTask = std::function<void()>;

// The call lock's name for the lock analysis; no object of it exists.
class CAPABILITY("mutex") CallLockCapability {
 public:
  CallLockCapability() = delete;
};
extern CallLockCapability theCallLock;

class CallLock {
 public:
  CallLock() = delete;

  // Takes the lock, waiting as long as it takes.
  static void Enter() ACQUIRE(theCallLock);
  // Takes the lock unless `abandon` is or becomes true while this waits; the
  // thread that sets it calls WakeWaiters. True when the lock was taken.
  static bool EnterUnless(const std::atomic<bool>& abandon) TRY_ACQUIRE(true, theCallLock);
  // Makes every waiting EnterUnless look at its flag again.
  static void WakeWaiters();
  // Lets go of one level; the outermost level then runs the outbox.
  static void Leave() RELEASE(theCallLock);

  static bool HeldByCurrentThread();
  // Ends the process with a message unless this thread holds the lock (in a
  // build with assertions): for functions that expect their caller to.
  static void AssertHeld() ASSERT_CAPABILITY(theCallLock);

  // Queues `task` for the outermost release. The caller must hold the lock;
  // a caller that does not (a misuse) gets the task run at once.
  static void Post(CallTask task);

  // Lets go of every level this thread holds, running the outbox, and returns
  // how many it held; Reacquire takes that many again. Whatever was looked up
  // under the lock must be looked up again afterwards.
  static int ReleaseAll() RELEASE(theCallLock);
  static void Reacquire(int depth) ACQUIRE(theCallLock);
};

// Holds the call lock for a scope.
class SCOPED_CAPABILITY CallGuard {
 public:
  CallGuard() ACQUIRE(theCallLock) { CallLock::Enter(); }
  ~CallGuard() RELEASE() { CallLock::Leave(); }
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
};

// Lets go of the call lock for a scope (running the outbox) and takes it again
// to the same depth at the end.
class SCOPED_CAPABILITY CallUnlock {
 public:
  CallUnlock() RELEASE(theCallLock) : depth_(CallLock::ReleaseAll()) {}
  ~CallUnlock() RELEASE() { CallLock::Reacquire(depth_); }
  CallUnlock(const CallUnlock&) = delete;
  CallUnlock& operator=(const CallUnlock&) = delete;

 private:
  int depth_;
};

}  // namespace veq
