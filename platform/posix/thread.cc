// POSIX implementation of platform/thread.h on pthreads.
//
// Threads: a ThreadObject is shared by its thread and the handle's owner; it is
// freed by whichever of the two lets go of it last (two references).
#include "platform/thread.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <new>

#include "platform/posix/thread_end.h"

namespace veq::platform {

struct ThreadObject {
  ThreadFunction function;
  void* argument;
  pthread_t id{};
  std::atomic<bool> ended{false};
  std::atomic<int> references{2};  // the running thread and the handle
};

namespace {

std::atomic<internal::ThreadEndListener> g_endListener{nullptr};

// The handle of the thread that runs this code, null outside our threads.
thread_local ThreadObject* t_self = nullptr;

void Release(ThreadObject* thread) {
  if (thread->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete thread;
}

// Runs also when the function leaves through pthread_exit, which unwinds.
struct EndOfThread {
  ThreadObject* thread;
  ~EndOfThread() {
    thread->ended.store(true, std::memory_order_release);
    if (auto listener = g_endListener.load(std::memory_order_acquire)) listener();
    t_self = nullptr;
    Release(thread);
  }
};

void* Run(void* raw) {
  auto* thread = static_cast<ThreadObject*>(raw);
  t_self = thread;
  EndOfThread end{thread};
  // The last guard of every library thread: an exception that its main let
  // through ends the thread, never the host's process. Thread cancellation
  // unwinds with an exception of its own, which must go on.
  try {
    thread->function(thread->argument);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
  }
  return nullptr;
}

size_t StackSizeFor(size_t requested) {
  size_t size = requested > kMinimumThreadStack ? requested : kMinimumThreadStack;
  if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
  const long page = sysconf(_SC_PAGESIZE);
  if (page > 0) {
    const size_t pageSize = static_cast<size_t>(page);
    size = (size + pageSize - 1) / pageSize * pageSize;
  }
  return size;
}

}  // namespace

namespace internal {
void SetThreadEndListener(ThreadEndListener listener) {
  g_endListener.store(listener, std::memory_order_release);
}
}  // namespace internal

ThreadHandle StartThread(ThreadFunction function, void* argument, size_t requestedStack) {
  if (function == nullptr) return nullptr;
  auto* thread = new (std::nothrow) ThreadObject{function, argument};
  if (thread == nullptr) return nullptr;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete thread;
    return nullptr;
  }
  bool started = pthread_attr_setstacksize(&attributes, StackSizeFor(requestedStack)) == 0 &&
                 pthread_create(&thread->id, &attributes, Run, thread) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) {
    delete thread;
    return nullptr;
  }
  return thread;
}

bool JoinThread(ThreadHandle thread) {
  if (thread == nullptr || thread == t_self) return false;
  if (pthread_join(thread->id, nullptr) != 0) return false;
  Release(thread);
  return true;
}

void DetachThread(ThreadHandle thread) {
  if (thread == nullptr) return;
  pthread_detach(thread->id);
  Release(thread);
}

bool ThreadHasEnded(ThreadHandle thread) {
  return thread != nullptr && thread->ended.load(std::memory_order_acquire);
}

bool IsCurrentThread(ThreadHandle thread) { return thread != nullptr && thread == t_self; }

}  // namespace veq::platform
