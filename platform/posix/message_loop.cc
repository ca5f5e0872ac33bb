// POSIX implementation of platform/message_loop.h.
//
// Threads: a MessageQueue belongs to the thread that first used it. Its posted
// messages and its closed flag are guarded by its mutex, since PostToThread
// reaches it from any thread; its timers are touched only by the owner and
// carry no lock. The set of pumping queues has a mutex of its own, taken before
// (never while holding) a queue's mutex. No lock is held while a message is
// dispatched.
//
// A queue outlives its thread: when the thread ends the queue is closed (its
// posted messages are dropped, later posts fail) but its memory is kept, so a
// poster that still holds the pointer never touches freed memory.
#include "platform/message_loop.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <new>
#include <vector>

#include "platform/mutex.h"
#include "platform/posix/thread_end.h"

namespace veq::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A timer asked to fire more often than this fires this often, so that a
// zero interval cannot spin the loop.
constexpr uint32_t kMinimumTimerIntervalMs = 10;
// WaitForThreadsPumping looks at its threads and queue at least this often.
constexpr uint32_t kPumpWakeIntervalMs = 1000;

struct Timer {
  uint32_t id;
  std::chrono::milliseconds interval;
  TimerCallback callback;
  Clock::time_point due;
};

}  // namespace

struct MessageQueue {
  Mutex mutex;
  CondVar wake;
  std::deque<Message> posted GUARDED_BY(mutex);
  uint64_t arrivals GUARDED_BY(mutex) = 0;  // posts that reached the queue
  bool closed GUARDED_BY(mutex) = false;    // set when the thread ends

  std::vector<Timer> timers;  // owner thread only
};

namespace {

// Every queue ever made, so that none is freed (see the top of the file).
struct Registry {
  Mutex mutex;
  std::vector<MessageQueue*> all GUARDED_BY(mutex);
  std::vector<MessageQueue*> pumping GUARDED_BY(mutex);  // queues inside WaitForThreadsPumping
};

Registry& Queues() {
  static Registry* registry = new Registry;
  return *registry;
}

std::atomic<uint32_t> g_nextTimerId{1};
thread_local MessageQueue* t_queue = nullptr;

void CloseQueue(void* raw) {
  auto* queue = static_cast<MessageQueue*>(raw);
  queue->timers.clear();
  MutexLock hold(&queue->mutex);
  queue->closed = true;
  queue->posted.clear();
}

pthread_key_t QueueKey() {
  // The key's destructor closes a thread's queue when the thread ends.
  static const pthread_key_t key = [] {
    pthread_key_t made{};
    pthread_key_create(&made, CloseQueue);
    return made;
  }();
  return key;
}

MessageQueue* Own() {
  if (t_queue != nullptr) return t_queue;
  auto* queue = new (std::nothrow) MessageQueue;
  if (queue == nullptr) return nullptr;
  {
    Registry& registry = Queues();
    MutexLock hold(&registry.mutex);
    registry.all.push_back(queue);
  }
  pthread_setspecific(QueueKey(), queue);
  t_queue = queue;
  return queue;
}

uint32_t NewTimerId() {
  uint32_t id = g_nextTimerId.fetch_add(1, std::memory_order_relaxed);
  if (id == 0) id = g_nextTimerId.fetch_add(1, std::memory_order_relaxed);
  return id;
}

Timer* FindTimer(MessageQueue& queue, uint32_t id) {
  for (Timer& timer : queue.timers) {
    if (timer.id == id) return &timer;
  }
  return nullptr;
}

Timer* EarliestTimer(MessageQueue& queue) {
  Timer* earliest = nullptr;
  for (Timer& timer : queue.timers) {
    if (earliest == nullptr || timer.due < earliest->due) earliest = &timer;
  }
  return earliest;
}

bool HasQuit(const MessageQueue& queue) REQUIRES(queue.mutex) {
  return std::any_of(queue.posted.begin(), queue.posted.end(),
                     [](const Message& m) { return m.kind == MessageKind::kQuit; });
}

// Posted messages come first, in order; a due timer yields a message only when
// nothing is posted. Taking a timer's message schedules its next tick one
// interval on, without a burst of catch-up ticks after a slow pass.
bool TakeNext(MessageQueue& queue, Message* message, bool remove) {
  {
    MutexLock hold(&queue.mutex);
    if (!queue.posted.empty()) {
      *message = queue.posted.front();
      if (remove) queue.posted.pop_front();
      return true;
    }
  }
  Timer* timer = EarliestTimer(queue);
  const Clock::time_point now = Clock::now();
  if (timer == nullptr || timer->due > now) return false;
  *message = Message{MessageKind::kTimer, timer->id, 0, nullptr, nullptr};
  if (remove) {
    timer->due += timer->interval;
    if (timer->due <= now) timer->due = now + timer->interval;
  }
  return true;
}

bool Post(MessageQueue& queue, const Message& message) {
  {
    MutexLock hold(&queue.mutex);
    if (queue.closed) return false;
    queue.posted.push_back(message);
    ++queue.arrivals;
  }
  queue.wake.NotifyAll();
  return true;
}

// Runs on a thread that has just ended: wakes every pump so that it can drop
// the thread from its set at once.
void WakePumps() {
  Registry& registry = Queues();
  MutexLock hold(&registry.mutex);
  for (MessageQueue* queue : registry.pumping) {
    // Taking the queue's mutex orders this wake-up after the pump's last look
    // at its threads, so the wake-up cannot be lost.
    { MutexLock queueHold(&queue->mutex); }
    queue->wake.NotifyAll();
  }
}

}  // namespace

uint32_t StartThreadTimer(uint32_t requestedId, uint32_t intervalMs, TimerCallback callback) {
  MessageQueue* queue = Own();
  if (queue == nullptr || callback == nullptr) return 0;
  // The requested identifier is not used: identifiers are unique in the
  // process, so a map from identifier to handler never confuses two timers.
  const auto interval = std::chrono::milliseconds(std::max(intervalMs, kMinimumTimerIntervalMs));
  const uint32_t id = NewTimerId();
  queue->timers.push_back(Timer{id, interval, callback, Clock::now() + interval});
  return id;
}

bool KillThreadTimer(uint32_t timerId) {
  MessageQueue* queue = Own();
  if (queue == nullptr) return false;
  auto found = std::find_if(queue->timers.begin(), queue->timers.end(),
                            [timerId](const Timer& timer) { return timer.id == timerId; });
  if (found == queue->timers.end()) return false;
  queue->timers.erase(found);
  return true;
}

bool TakeMessage(Message* message) {
  MessageQueue* queue = Own();
  if (queue == nullptr || message == nullptr) return false;
  for (;;) {
    if (TakeNext(*queue, message, true)) return message->kind != MessageKind::kQuit;
    const Timer* timer = EarliestTimer(*queue);
    MutexLock hold(&queue->mutex);
    auto posted = [queue]() REQUIRES(queue->mutex) { return !queue->posted.empty(); };
    if (timer == nullptr) {
      queue->wake.Wait(&queue->mutex, posted);
    } else {
      queue->wake.WaitUntil(&queue->mutex, timer->due, posted);
    }
  }
}

bool PollMessage(Message* message, bool remove) {
  MessageQueue* queue = Own();
  if (queue == nullptr || message == nullptr) return false;
  return TakeNext(*queue, message, remove);
}

void RunMessage(const Message& message) {
  if (message.kind == MessageKind::kUser) {
    if (message.task != nullptr) message.task(message.argument);
    return;
  }
  if (message.kind != MessageKind::kTimer) return;
  // Only a timer that still runs on this thread is called: a killed timer's
  // tick that was already taken, or a message carried to another thread,
  // calls nothing.
  MessageQueue* queue = Own();
  if (queue == nullptr) return;
  const Timer* timer = FindTimer(*queue, message.timerId);
  if (timer == nullptr) return;
  const TimerCallback callback = timer->callback;  // the callback may kill or start timers
  callback(message.timerId);
}

void PostQuit(int32_t exitCode) {
  if (MessageQueue* queue = Own()) Post(*queue, Message{MessageKind::kQuit, 0, exitCode, nullptr, nullptr});
}

MessageQueue* CurrentQueue() { return Own(); }

bool PostToThread(MessageQueue* queue, void (*task)(void*), void* argument) {
  if (queue == nullptr || task == nullptr) return false;
  return Post(*queue, Message{MessageKind::kUser, 0, 0, task, argument});
}

void WaitForThreadsPumping(ThreadHandle* threads, int count) {
  if (threads == nullptr || count <= 0) return;
  std::vector<ThreadHandle> waiting;
  for (int i = 0; i < count; ++i) {
    if (threads[i] != nullptr) waiting.push_back(threads[i]);
  }
  MessageQueue* queue = Own();
  if (queue == nullptr) return;  // cannot pump; still never end a thread by force
  internal::SetThreadEndListener(WakePumps);
  Registry& registry = Queues();
  {
    MutexLock hold(&registry.mutex);
    registry.pumping.push_back(queue);
  }
  auto dropEnded = [&waiting] {
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(), ThreadHasEnded), waiting.end());
  };
  auto anyEnded = [&waiting] { return std::any_of(waiting.begin(), waiting.end(), ThreadHasEnded); };

  uint64_t seen;
  {
    MutexLock hold(&queue->mutex);
    // Messages queued before the wait count as input that has arrived.
    seen = queue->posted.empty() ? queue->arrivals : queue->arrivals - 1;
  }
  for (dropEnded(); !waiting.empty(); dropEnded()) {
    {
      auto deadline = Clock::now() + std::chrono::milliseconds(kPumpWakeIntervalMs);
      MutexLock hold(&queue->mutex);
      // A due timer is input too, unless a quit waits ahead of it.
      const Timer* timer = EarliestTimer(*queue);
      if (timer != nullptr && !HasQuit(*queue)) deadline = std::min(deadline, timer->due);
      queue->wake.WaitUntil(&queue->mutex, deadline, [&]() REQUIRES(queue->mutex) {
        return queue->arrivals != seen || anyEnded();
      });
      seen = queue->arrivals;
    }
    Message message;
    while (TakeNext(*queue, &message, true)) {
      if (message.kind == MessageKind::kQuit) {
        // Put the quit back where it was, so that the caller's own loop still
        // meets it; this is not new input and does not wake the next wait.
        MutexLock hold(&queue->mutex);
        queue->posted.push_front(message);
        break;
      }
      RunMessage(message);
    }
  }
  MutexLock hold(&registry.mutex);
  registry.pumping.erase(std::find(registry.pumping.begin(), registry.pumping.end(), queue));
}

}  // namespace veq::platform
