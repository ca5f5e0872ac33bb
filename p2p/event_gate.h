// EventGate: lets a client's event calls run until the client is released,
// and lets Release wait for the calls in progress on other threads.
//
// An event is called only between a successful Enter and the matching Leave.
// Close shuts the gate: no Enter succeeds afterwards, and Close returns once
// every call that entered on another thread has left. Calls that entered on
// the closing thread itself are not waited for, so a client may be released
// from inside one of its own events.
//
// Threads: any. `mutex_` guards `closed_` and `inside_`; the event itself
// runs without it.
#pragma once

#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace veq {

class EventGate {
 public:
  EventGate() = default;
  EventGate(const EventGate&) = delete;
  EventGate& operator=(const EventGate&) = delete;

  bool Enter();
  void Leave();
  void Close();
  bool closed();

  // Runs `call` between Enter and Leave; false (and nothing run) once closed.
  template <typename Call>
  bool Run(Call&& call) {
    if (!Enter()) return false;
    call();
    Leave();
    return true;
  }

 private:
  bool OnlyCallerInside() const REQUIRES(mutex_);

  platform::Mutex mutex_;
  platform::CondVar left_;
  bool closed_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread::id> inside_ GUARDED_BY(mutex_);  // one entry per call in progress
};

}  // namespace veq
