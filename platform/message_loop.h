// Per-thread message queues with timers, as the phone's one-second tick needs.
//
// Every thread has its own queue, created when it first uses one of these
// functions. A timer started on a thread fires only there: its callback runs
// inside that thread's TakeMessage/RunMessage loop, never on another thread.
// Posted messages are taken in the order they were posted; a due timer yields
// its message only when nothing is posted, and a late timer fires once, not
// once for every interval it missed.
//
// When its thread ends a queue is closed: messages still in it are dropped
// (their tasks never run) and later posts fail. A queue's memory is never
// freed, so a poster holding a queue of an ended thread is safe.
//
// Threads: StartThreadTimer, KillThreadTimer, TakeMessage, PollMessage,
// RunMessage, PostQuit and WaitForThreadsPumping act on the calling
// thread's queue. PostToThread may be called from any thread.
#pragma once

#include "platform/export.h"

#include <cstdint>

#include "platform/thread.h"

namespace veq::platform {

enum class MessageKind : uint32_t { kQuit = 1, kTimer = 2, kUser = 3 };

struct Message {
  MessageKind kind;
  uint32_t timerId;     // kTimer: the firing timer's system identifier
  int32_t exitCode;     // kQuit
  void (*task)(void*);  // kUser: run by RunMessage with `argument`
  void* argument;       // kUser: the task's; kTimer on Windows: the timer's system procedure
};

using TimerCallback = void (*)(uint32_t timerId);

// Starts a periodic timer without a window on the calling thread; the first
// tick is due one interval from now. Intervals below 10 ms count as 10 ms.
// On Windows this is the system's own thread timer: a host's own
// GetMessage/DispatchMessage loop delivers it as well, and any module's
// RunMessage reaches the module that started it.
// `requestedId` is a hint that the system may ignore (this one does: every
// timer gets an identifier unique in the process); the result is the
// identifier of the running timer, never 0, or 0 on failure.
VEQ_PLATFORM_API uint32_t StartThreadTimer(uint32_t requestedId, uint32_t intervalMs, TimerCallback callback);

// Stops a timer of the calling thread. After it returns the callback is not
// called again for that timer, not even for a tick already taken from the
// queue and not yet dispatched. False when no such timer runs on this thread.
VEQ_PLATFORM_API bool KillThreadTimer(uint32_t timerId);

// Waits for the next message (due timers count as messages). Returns false
// when the message is a quit, true otherwise. On Windows a message for a
// window, or another program's thread message, is dispatched on the way and
// not returned; a WM_QUIT counts as a quit.
VEQ_PLATFORM_API bool TakeMessage(Message* message);

// Looks for a message without waiting; with `remove` it is taken off the queue.
VEQ_PLATFORM_API bool PollMessage(Message* message, bool remove);

// Runs what the message stands for: a timer's callback (only when that timer
// still runs on the calling thread) or a user task.
VEQ_PLATFORM_API void RunMessage(const Message& message);

// Queues a quit message on the calling thread's queue.
VEQ_PLATFORM_API void PostQuit(int32_t exitCode);

// A thread's queue, to post to from other threads.
struct MessageQueue;
VEQ_PLATFORM_API MessageQueue* CurrentQueue();
// Queues `task(argument)` to be run by the queue's thread in RunMessage,
// and wakes that thread if it waits. False when the queue's thread has ended
// (the task will never run) or `task` is null; on Windows also when the
// thread's system queue is full (10,000 posted messages).
VEQ_PLATFORM_API bool PostToThread(MessageQueue* queue, void (*task)(void*), void* argument);

// Waits until every thread in `threads` has ended. Wakes at least every
// 1000 ms and whenever a message reaches the calling thread's queue; on each
// wake-up every queued message is dispatched (due timers included), and a quit
// met there is put back at the head of the queue and ends dispatching until
// the next wake-up, so it is never swallowed: the caller's TakeMessage meets
// it. Putting it back is not new input and does not wake the wait again. (On
// Windows the quit is never taken off the queue: dispatching stops in front
// of it for the rest of the wait.)
// Ended threads are dropped from the set; no thread is ended by force. Does not
// join or free the handles.
VEQ_PLATFORM_API void WaitForThreadsPumping(ThreadHandle* threads, int count);

}  // namespace veq::platform
