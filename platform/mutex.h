// Mutex: a plain (not recursive) lock the compiler's lock analysis knows
// (platform/thread_annotations.h), and MutexLock, which holds one for a scope.
// A condition variable waits on the Mutex itself (std::condition_variable_any)
// inside a MutexLock's scope.
//
// Threads: any. The thread that locks a Mutex unlocks it.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace veq::platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

  // For std::condition_variable_any, which unlocks and locks again around
  // its wait; the analysis counts the lock as held throughout.
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }

 private:
  std::mutex mutex_;
};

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
