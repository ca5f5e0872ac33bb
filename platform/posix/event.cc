// POSIX implementation of platform/event.h: a mutex, a condition variable and
// a per-process table of named events.
//
// Threads: any. Each event's state is guarded by its own mutex; the name table
// and every event's handle count by the table's mutex. The table's mutex is
// never held while waiting on an event.
#include "platform/event.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "platform/mutex.h"

namespace veq::platform {

struct EventObject;

namespace {

// Named events of this process. The names are resolved here and nowhere else:
// the table lives in the process's own memory, so a name never reaches another
// process, and two phones on one machine (two processes) never share an event.
// Made once and never destroyed, so that closing an event from a static
// destructor of another module still finds it.
struct NameTable {
  Mutex mutex;
  std::map<std::string, EventObject*> byName GUARDED_BY(mutex);
};

NameTable& Names() {
  static NameTable* table = new NameTable;
  return *table;
}

}  // namespace

struct EventObject {
  EventObject(bool manual, bool initiallySet, std::string eventName)
      : manualReset(manual), name(std::move(eventName)), signaled(initiallySet) {}

  const bool manualReset;
  const std::string name;  // empty for an unnamed event
  int handles GUARDED_BY(Names().mutex) = 1;

  Mutex mutex;
  CondVar changed;
  bool signaled GUARDED_BY(mutex);
  uint64_t generation GUARDED_BY(mutex) = 0;  // counts sets of a manual-reset event
};

EventHandle MakeEvent(bool manualReset, bool initiallySet, const char* name) {
  if (name == nullptr || *name == '\0') {
    return new (std::nothrow) EventObject(manualReset, initiallySet, std::string());
  }
  MutexLock hold(&Names().mutex);
  auto found = Names().byName.find(name);
  if (found != Names().byName.end()) {
    ++found->second->handles;
    return found->second;
  }
  auto* event = new (std::nothrow) EventObject(manualReset, initiallySet, name);
  if (event != nullptr) Names().byName.emplace(event->name, event);
  return event;
}

bool SetEvent(EventHandle event) {
  if (event == nullptr) return false;
  // Notifying under the lock: a released waiter may close the event the
  // moment it runs, and this thread must be done with it by then.
  MutexLock hold(&event->mutex);
  event->signaled = true;
  ++event->generation;
  if (event->manualReset) {
    event->changed.NotifyAll();
  } else {
    event->changed.NotifyOne();
  }
  return true;
}

bool ResetEvent(EventHandle event) {
  if (event == nullptr) return false;
  MutexLock hold(&event->mutex);
  event->signaled = false;
  return true;
}

WaitResult WaitForEvent(EventHandle event, uint32_t timeoutMs) {
  if (event == nullptr) return WaitResult::kFailed;
  MutexLock hold(&event->mutex);
  // A manual-reset event set while we wait releases us even if it is reset
  // again before we run, as every waiter of that set is released.
  const uint64_t startGeneration = event->generation;
  auto released = [event, startGeneration]() REQUIRES(event->mutex) {
    return event->signaled || (event->manualReset && event->generation != startGeneration);
  };
  bool ok;
  if (timeoutMs == 0) {
    // A test without waiting: no timed wait at all, since callers poll this
    // once per received datagram.
    ok = released();
  } else if (timeoutMs == kWaitForever) {
    event->changed.Wait(&event->mutex, released);
    ok = true;
  } else {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    ok = event->changed.WaitUntil(&event->mutex, deadline, released);
  }
  if (!ok) return WaitResult::kTimeout;
  if (!event->manualReset) event->signaled = false;
  return WaitResult::kSignaled;
}

void CloseEvent(EventHandle event) {
  if (event == nullptr) return;
  if (event->name.empty()) {
    delete event;
    return;
  }
  {
    MutexLock hold(&Names().mutex);
    if (--event->handles > 0) return;
    Names().byName.erase(event->name);
  }
  delete event;
}

}  // namespace veq::platform
