// Locks the compiler's lock analysis knows (platform/thread_annotations.h):
// Mutex, a plain lock; RecursiveLock, which a thread that holds it may take
// again (the analysis does not know that: code that holds it calls what
// assumes it instead of taking it twice); and MutexLock, which holds a Mutex
// for a scope. A condition variable waits on a Mutex itself
// (std::condition_variable_any) inside a MutexLock's scope.
//
// Threads: any. The thread that takes a lock lets go of it.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace veq::platform {

template <typename Native>
class CAPABILITY("mutex") BasicMutex {
 public:
  BasicMutex() = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  void Lock() ACQUIRE() { native_.lock(); }
  bool TryLock() TRY_ACQUIRE(true) { return native_.try_lock(); }
  void Unlock() RELEASE() { native_.unlock(); }

  // For std::lock_guard, std::unique_lock and std::condition_variable_any
  // (which lets go and takes the lock again around its wait; the analysis
  // counts it as held throughout).
  void lock() ACQUIRE() { Lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return TryLock(); }
  void unlock() RELEASE() { Unlock(); }

 private:
  Native native_;
};

using Mutex = BasicMutex<std::mutex>;
using RecursiveLock = BasicMutex<std::recursive_mutex>;

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_->Lock(); }
  ~MutexLock() RELEASE() { mutex_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mutex_;
};

}  // namespace veq::platform
