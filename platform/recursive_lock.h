// A recursive lock: a thread that holds it may take it again. The compiler's
// lock analysis (platform/thread_annotations.h) knows it as a lock, though
// not that it is recursive: code that holds it annotates what it guards.
//
// Threads: any. Each Lock() must be paired with an Unlock() on the same thread.
#pragma once

#include <mutex>

#include "platform/thread_annotations.h"

namespace veq::platform {

class CAPABILITY("mutex") RecursiveLock {
 public:
  RecursiveLock() = default;
  RecursiveLock(const RecursiveLock&) = delete;
  RecursiveLock& operator=(const RecursiveLock&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

  // For std::lock_guard / std::unique_lock.
  void lock() ACQUIRE() { Lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return TryLock(); }
  void unlock() RELEASE() { Unlock(); }

 private:
  std::recursive_mutex mutex_;
};

}  // namespace veq::platform
