#include "phone/tick_timer.h"

#include <map>

#include "platform/message_loop.h"
#include "platform/mutex.h"

namespace veq {
namespace {

// The process-wide registration map, and the ticks in progress per id so
// that a Stop on another thread can wait for them to end.
struct Registry {
  platform::Mutex mutex;
  platform::CondVar tickEnded;
  std::map<uint32_t, ITickHandler*> handlers GUARDED_BY(mutex);
  std::map<uint32_t, int> ticksInProgress GUARDED_BY(mutex);
};

Registry& TheRegistry() {
  // Never destroyed: a tick may still be delivered while the process ends.
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

bool TickTimer::Start(ITickHandler* handler) {
  if (handler == nullptr || timerId_ != 0) return false;
  const uint32_t id = platform::StartThreadTimer(kTickTimerRequestedId, kTickTimerIntervalMs, &Fire);
  if (id == 0) return false;
  Registry& registry = TheRegistry();
  {
    platform::MutexLock lock(&registry.mutex);
    if (registry.handlers.emplace(id, handler).second) {
      timerId_ = id;
      ownerThread_ = std::this_thread::get_id();
      return true;
    }
  }
  // The id is taken by a running timer of another thread: ours cannot be told
  // apart from it.
  platform::KillThreadTimer(id);
  return false;
}

bool TickTimer::Stop() {
  if (timerId_ == 0) return false;
  const uint32_t id = timerId_;
  timerId_ = 0;
  const bool onOwnerThread = std::this_thread::get_id() == ownerThread_;
  Registry& registry = TheRegistry();
  {
    platform::MutexLock lock(&registry.mutex);
    registry.handlers.erase(id);
    // Ticks run only on the owner thread; there a tick in progress is the
    // caller's own.
    if (!onOwnerThread) {
      registry.tickEnded.Wait(&registry.mutex, [&]() REQUIRES(registry.mutex) {
        return registry.ticksInProgress.count(id) == 0;
      });
    }
  }
  // A system timer is killed on its own thread only. From another thread it
  // is left to its next tick, which finds no handler and kills it there: any
  // loop that delivers the tick (a host's plain GetMessage/DispatchMessage
  // loop too) delivers the kill, and the id stays taken until then, so no
  // later timer of that thread can be given it and be killed in its place.
  if (onOwnerThread) platform::KillThreadTimer(id);
  return true;
}

void TickTimer::Fire(uint32_t timerId) {
  Registry& registry = TheRegistry();
  ITickHandler* handler = nullptr;
  {
    platform::MutexLock lock(&registry.mutex);
    const auto entry = registry.handlers.find(timerId);
    if (entry != registry.handlers.end()) {
      handler = entry->second;
      ++registry.ticksInProgress[timerId];
    }
  }
  if (handler == nullptr) {
    // A timer stopped on another thread: this is its tick, on its own thread,
    // where it can be killed. (KillThreadTimer finds no timer of that id on
    // any other thread and does nothing there.)
    platform::KillThreadTimer(timerId);
    return;
  }
  handler->OnTick();
  // The handler may have stopped its timer and released itself: only the
  // registry is touched from here on.
  {
    platform::MutexLock lock(&registry.mutex);
    const auto count = registry.ticksInProgress.find(timerId);
    if (--count->second == 0) {
      registry.ticksInProgress.erase(count);
      registry.tickEnded.NotifyAll();
    }
  }
}

}  // namespace veq
