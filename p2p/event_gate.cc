#include "p2p/event_gate.h"

#include <algorithm>

namespace veq {

bool EventGate::Enter() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (closed_) return false;
  inside_.push_back(std::this_thread::get_id());
  return true;
}

void EventGate::Leave() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = std::find(inside_.begin(), inside_.end(), std::this_thread::get_id());
    if (it != inside_.end()) inside_.erase(it);
  }
  left_.notify_all();
}

void EventGate::Close() {
  std::unique_lock<std::mutex> guard(mutex_);
  closed_ = true;
  left_.wait(guard, [this] { return OnlyCallerInside(); });
}

bool EventGate::closed() {
  std::lock_guard<std::mutex> guard(mutex_);
  return closed_;
}

bool EventGate::OnlyCallerInside() const {
  const std::thread::id self = std::this_thread::get_id();
  return std::all_of(inside_.begin(), inside_.end(),
                     [self](std::thread::id id) { return id == self; });
}

}  // namespace veq
