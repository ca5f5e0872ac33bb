// Locks the compiler's lock analysis knows (platform/thread_annotations.h):
// Mutex, a plain lock; RecursiveLock, which a thread that holds it may take
// again (the analysis does not know that: code that holds it calls what
// assumes it instead of taking it twice); MutexLock and RecursiveMutexLock,
// which hold one for a scope (or, given kAdoptLock, let go at the end of the
// scope of one the caller already took); and CondVar, a condition variable
// whose waits require the Mutex they wait on.
//
// Threads: any. The thread that takes a lock lets go of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/thread_annotations.h"

namespace veq::platform {

class CondVar;

template <typename Native>
class CAPABILITY("mutex") BasicMutex {
 public:
  BasicMutex() = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  void Lock() ACQUIRE() { native_.lock(); }
  bool TryLock() TRY_ACQUIRE(true) { return native_.try_lock(); }
  void Unlock() RELEASE() { native_.unlock(); }

  // For the standard library's lock helpers (the analysis does not follow
  // them: code it checks uses MutexLock and CondVar).
  void lock() ACQUIRE() { Lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return TryLock(); }
  void unlock() RELEASE() { Unlock(); }

 private:
  friend class CondVar;
  Native native_;
};

using Mutex = BasicMutex<std::mutex>;
using RecursiveLock = BasicMutex<std::recursive_mutex>;

// Passed to a scoped lock for a lock its caller already holds.
struct AdoptLock {};
constexpr AdoptLock kAdoptLock{};

template <typename Lockable>
class SCOPED_CAPABILITY BasicMutexLock {
 public:
  explicit BasicMutexLock(Lockable* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  BasicMutexLock(Lockable* mutex, AdoptLock) REQUIRES(mutex) : mutex_(mutex) {}
  ~BasicMutexLock() RELEASE() { mutex_->Unlock(); }
  BasicMutexLock(const BasicMutexLock&) = delete;
  BasicMutexLock& operator=(const BasicMutexLock&) = delete;

 private:
  Lockable* const mutex_;
};

using MutexLock = BasicMutexLock<Mutex>;
using RecursiveMutexLock = BasicMutexLock<RecursiveLock>;

// A condition variable on a Mutex the waiter holds. A wait lets go of the
// mutex while it sleeps and holds it again when it returns (the analysis
// counts it as held throughout). A predicate that reads guarded fields says
// so: [&]() REQUIRES(mutex) { ... }.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mutex) REQUIRES(mutex) {
    Adopted held(mutex);
    changed_.wait(held.native);
  }
  template <typename Predicate>
  void Wait(Mutex* mutex, Predicate done) REQUIRES(mutex) {
    Adopted held(mutex);
    changed_.wait(held.native, std::move(done));
  }
  // Wait until `done` or the deadline: what `done` says at the end.
  template <typename Clock, typename Duration, typename Predicate>
  bool WaitUntil(Mutex* mutex, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate done) REQUIRES(mutex) {
    Adopted held(mutex);
    return changed_.wait_until(held.native, deadline, std::move(done));
  }
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(Mutex* mutex, const std::chrono::duration<Rep, Period>& timeout, Predicate done)
      REQUIRES(mutex) {
    Adopted held(mutex);
    return changed_.wait_for(held.native, timeout, std::move(done));
  }

  void NotifyOne() { changed_.notify_one(); }
  void NotifyAll() { changed_.notify_all(); }

 private:
  // The caller's mutex as the standard wait needs it, for the wait only: the
  // caller's own lock lets go of it afterwards, even when a predicate throws
  // (the wait holds the mutex again before anything leaves it).
  struct Adopted {
    explicit Adopted(Mutex* mutex) : native(mutex->native_, std::adopt_lock) {}
    ~Adopted() { native.release(); }
    std::unique_lock<std::mutex> native;
  };

  std::condition_variable changed_;
};

}  // namespace veq::platform
