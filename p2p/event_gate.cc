/*
 * Records the thread id of each call in progress; every Leave wakes Close, which then tests the
 * list again.
 */
#include "p2p/event_gate.h"

#include <algorithm>

namespace veq {

bool EventGate::Enter() {
  platform::MutexLock guard(&mutex_);
  if (closed_) return false;
  inside_.push_back(std::this_thread::get_id());
  return true;
}

void EventGate::Leave() {
  {
    platform::MutexLock guard(&mutex_);
    // A thread inside two nested calls has two equal entries; erasing one keeps the outer call
    // recorded.
    auto it = std::find(inside_.begin(), inside_.end(), std::this_thread::get_id());
    if (it != inside_.end()) inside_.erase(it);
  }
  left_.NotifyAll();
}

void EventGate::Close() {
  platform::MutexLock guard(&mutex_);
  // Set before waiting, so the list can only shrink while Wait releases the mutex.
  closed_ = true;
  left_.Wait(&mutex_, [this]() REQUIRES(mutex_) { return OnlyCallerInside(); });
}

bool EventGate::closed() {
  platform::MutexLock guard(&mutex_);
  return closed_;
}

bool EventGate::OnlyCallerInside() const {
  const std::thread::id self = std::this_thread::get_id();
  return std::all_of(inside_.begin(), inside_.end(),
                     [self](std::thread::id id) { return id == self; });
}

}  // namespace veq
