// Win32 implementation of platform/message_loop.h on the thread's own system
// message queue.
//
// Tasks and quits are thread messages in the application's range; timers are
// system timers without a window whose WM_TIMER carries the timer procedure of
// the module that started them. Any module's loop (or a host's own
// GetMessage/DispatchMessage loop) therefore delivers every module's timers,
// and a window message that reaches the loop is dispatched to its window.
//
// Threads: a MessageQueue belongs to the thread that first used it; its closed
// flag is guarded by its lock, since PostToThread reaches it from any thread.
// The timer table is per thread and touched only by its thread. No lock is
// held while a message is dispatched.
//
// A queue outlives its thread: when the thread ends the queue is closed (later
// posts fail; the system drops the messages still queued) but its memory is
// kept, so a poster that still holds the pointer never touches freed memory
// and never posts to a later thread that was given the same id.
#include "platform/message_loop.h"

#include <windows.h>

#include <algorithm>
#include <new>
#include <vector>

#include "platform/mutex.h"
#include "platform/win32/thread_native.h"

namespace veq::platform {
namespace {

// Thread messages of this runtime, in the application's private range.
constexpr UINT kTaskMessage = WM_APP + 0x5601;  // wParam: task, lParam: argument
constexpr UINT kQuitMessage = WM_APP + 0x5602;  // wParam: exit code

constexpr uint32_t kMinimumTimerIntervalMs = 10;
constexpr DWORD kPumpWakeIntervalMs = 1000;
// One wait watches at most this many threads besides the queue; a longer set
// is watched in turns.
constexpr DWORD kMaxWaitThreads = MAXIMUM_WAIT_OBJECTS - 1;

struct Timer {
  UINT_PTR id;
  TimerCallback callback;
};

// This module's running timers of the calling thread.
thread_local std::vector<Timer> t_timers;

}  // namespace

struct MessageQueue {
  explicit MessageQueue(DWORD thread) : threadId(thread) {}
  const DWORD threadId;
  Mutex lock;
  bool closed GUARDED_BY(lock) = false;  // set when the thread ends
};

namespace {

// Called by the system on every thread that ends and holds a queue.
void WINAPI CloseQueue(void* raw) {
  if (raw == nullptr) return;
  auto* queue = static_cast<MessageQueue*>(raw);
  MutexLock hold(&queue->lock);
  queue->closed = true;
}

DWORD QueueSlot() {
  static const DWORD slot = FlsAlloc(CloseQueue);
  return slot;
}

MessageQueue* Own() {
  const DWORD slot = QueueSlot();
  if (slot == FLS_OUT_OF_INDEXES) return nullptr;
  if (auto* queue = static_cast<MessageQueue*>(FlsGetValue(slot))) return queue;
  auto* queue = new (std::nothrow) MessageQueue(GetCurrentThreadId());
  if (queue == nullptr) return nullptr;
  // A thread has a system queue only once it has asked for a message; posts
  // to it fail before then.
  MSG probe;
  PeekMessageA(&probe, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  FlsSetValue(slot, queue);
  return queue;
}

const Timer* FindTimer(UINT_PTR id) {
  for (const Timer& timer : t_timers) {
    if (timer.id == id) return &timer;
  }
  return nullptr;
}

void CALLBACK OnSystemTimer(HWND, UINT, UINT_PTR id, DWORD) {
  // Only a timer that still runs on this thread is called: a killed timer's
  // tick that was already taken calls nothing.
  const Timer* timer = FindTimer(id);
  if (timer == nullptr) return;
  const TimerCallback callback = timer->callback;  // the callback may kill or start timers
  callback(static_cast<uint32_t>(id));
}

bool IsQuit(const MSG& msg) {
  return msg.message == WM_QUIT || (msg.hwnd == nullptr && msg.message == kQuitMessage);
}

bool IsOurs(const MSG& msg) {
  if (IsQuit(msg)) return true;
  if (msg.message == WM_TIMER) return msg.hwnd == nullptr;
  return msg.hwnd == nullptr && msg.message == kTaskMessage;
}

Message Translate(const MSG& msg) {
  if (IsQuit(msg)) {
    return Message{MessageKind::kQuit, 0, static_cast<int32_t>(msg.wParam), nullptr, nullptr};
  }
  if (msg.message == WM_TIMER) {
    return Message{MessageKind::kTimer, static_cast<uint32_t>(msg.wParam), 0, nullptr,
                   reinterpret_cast<void*>(msg.lParam)};
  }
  return Message{MessageKind::kUser, 0, 0, reinterpret_cast<void (*)(void*)>(msg.wParam),
                 reinterpret_cast<void*>(msg.lParam)};
}

// Takes the message that a look without removing has just shown: the first
// one of its kind for its window, or for the thread itself (a timer without a
// window is no posted message: the system makes it for any window filter).
void TakeShown(MSG* msg) {
  HWND owner = msg->hwnd;
  if (owner == nullptr && msg->message != WM_TIMER) owner = reinterpret_cast<HWND>(-1);
  PeekMessageA(msg, owner, msg->message, msg->message, PM_REMOVE);
}

// Takes (or with `remove` false only looks at) the next message of ours;
// messages for windows and other thread messages are dispatched on the way.
bool NextMessage(Message* message, bool remove) {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
    if (IsOurs(msg)) {
      if (remove) TakeShown(&msg);
      *message = Translate(msg);
      return true;
    }
    TakeShown(&msg);
    DispatchMessageA(&msg);
  }
  return false;
}

bool Dispatch(const MSG& msg) {
  if (!IsOurs(msg)) {
    DispatchMessageA(&msg);
  } else {
    RunMessage(Translate(msg));
  }
  return true;
}

}  // namespace

uint32_t StartThreadTimer(uint32_t requestedId, uint32_t intervalMs, TimerCallback callback) {
  if (callback == nullptr || Own() == nullptr) return 0;
  // Without a window the system ignores the requested identifier and gives
  // the timer one of its own.
  const UINT interval = std::max(intervalMs, kMinimumTimerIntervalMs);
  const UINT_PTR id = SetTimer(nullptr, 0, interval, OnSystemTimer);
  if (id == 0) return 0;
  t_timers.push_back(Timer{id, callback});
  return static_cast<uint32_t>(id);
}

bool KillThreadTimer(uint32_t timerId) {
  auto found = std::find_if(t_timers.begin(), t_timers.end(),
                            [timerId](const Timer& timer) { return timer.id == timerId; });
  if (found == t_timers.end()) return false;
  KillTimer(nullptr, found->id);
  t_timers.erase(found);
  return true;
}

bool TakeMessage(Message* message) {
  if (message == nullptr || Own() == nullptr) return false;
  for (;;) {
    if (NextMessage(message, true)) return message->kind != MessageKind::kQuit;
    // Waits for new input of any kind, timers included.
    WaitMessage();
  }
}

bool PollMessage(Message* message, bool remove) {
  if (message == nullptr || Own() == nullptr) return false;
  return NextMessage(message, remove);
}

void RunMessage(const Message& message) {
  if (message.kind == MessageKind::kUser) {
    if (message.task != nullptr) message.task(message.argument);
    return;
  }
  if (message.kind != MessageKind::kTimer) return;
  if (const Timer* timer = FindTimer(message.timerId)) {
    const TimerCallback callback = timer->callback;
    callback(message.timerId);
    return;
  }
  // Another module's timer: its procedure, which the system handed over with
  // the message, looks it up in that module's table of this thread.
  if (message.argument == nullptr) return;
  MSG msg{};
  msg.message = WM_TIMER;
  msg.wParam = message.timerId;
  msg.lParam = reinterpret_cast<LPARAM>(message.argument);
  DispatchMessageA(&msg);
}

void PostQuit(int32_t exitCode) {
  if (Own() != nullptr) PostThreadMessageA(GetCurrentThreadId(), kQuitMessage, static_cast<WPARAM>(exitCode), 0);
}

MessageQueue* CurrentQueue() { return Own(); }

bool PostToThread(MessageQueue* queue, void (*task)(void*), void* argument) {
  if (queue == nullptr || task == nullptr) return false;
  // The lock keeps the thread from ending (and its id from being given to a
  // new thread) between the check and the post.
  MutexLock hold(&queue->lock);
  if (queue->closed) return false;
  return PostThreadMessageA(queue->threadId, kTaskMessage, reinterpret_cast<WPARAM>(task),
                            reinterpret_cast<LPARAM>(argument)) != 0;
}

void WaitForThreadsPumping(ThreadHandle* threads, int count) {
  if (threads == nullptr || count <= 0) return;
  std::vector<ThreadHandle> waiting;
  for (int i = 0; i < count; ++i) {
    if (threads[i] != nullptr) waiting.push_back(threads[i]);
  }
  if (Own() == nullptr) return;  // cannot pump; still never end a thread by force
  bool quitMet = false;
  size_t turn = 0;
  for (;;) {
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(), ThreadHasEnded), waiting.end());
    if (waiting.empty()) return;
    if (!quitMet) {
      // Every message in the queue, also one that came before the wait.
      MSG msg;
      while (PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
        if (IsQuit(msg)) {
          // Left at the head of the queue for the caller's own loop; from
          // here on nothing more is dispatched and messages no longer wake
          // the wait.
          quitMet = true;
          break;
        }
        TakeShown(&msg);
        Dispatch(msg);
      }
      waiting.erase(std::remove_if(waiting.begin(), waiting.end(), ThreadHasEnded), waiting.end());
      if (waiting.empty()) return;
    }
    HANDLE handles[kMaxWaitThreads];
    const DWORD watched = static_cast<DWORD>(std::min<size_t>(waiting.size(), kMaxWaitThreads));
    if (turn >= waiting.size()) turn = 0;
    for (DWORD i = 0; i < watched; ++i) handles[i] = internal::NativeThread(waiting[(turn + i) % waiting.size()]);
    turn += watched;
    if (quitMet) {
      WaitForMultipleObjects(watched, handles, FALSE, kPumpWakeIntervalMs);
    } else {
      MsgWaitForMultipleObjectsEx(watched, handles, kPumpWakeIntervalMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
  }
}

}  // namespace veq::platform
