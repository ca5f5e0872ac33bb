// Win32 implementation of platform/thread.h on system threads.
//
// Threads: a ThreadObject is shared by its thread and the handle's owner; it is
// freed by whichever of the two lets go of it last (two references). The
// system handle is closed by JoinThread or DetachThread.
#include "platform/thread.h"

#include <windows.h>

#include <atomic>
#include <new>

#include "platform/win32/thread_native.h"

namespace veq::platform {

struct ThreadObject {
  ThreadFunction function;
  void* argument;
  HANDLE handle = nullptr;
  DWORD id = 0;
  std::atomic<int> references{2};  // the running thread and the handle
};

namespace {

void Release(ThreadObject* thread) {
  if (thread->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete thread;
}

DWORD WINAPI Run(void* raw) {
  auto* thread = static_cast<ThreadObject*>(raw);
  const ThreadFunction function = thread->function;
  void* const argument = thread->argument;
  Release(thread);  // nothing below touches the object
  // The last guard of every library thread: an exception that its main let
  // through ends the thread, never the host's process.
  try {
    function(argument);
  } catch (...) {
  }
  return 0;
}

// The system reserves whole allocation units (64 KiB) of address space; only
// the pages a thread touches are committed.
constexpr size_t kReservationUnit = 64 * 1024;

size_t StackSizeFor(size_t requested) {
  const size_t size = requested > kMinimumThreadStack ? requested : kMinimumThreadStack;
  return (size + kReservationUnit - 1) / kReservationUnit * kReservationUnit;
}

}  // namespace

namespace internal {
HANDLE NativeThread(ThreadHandle thread) { return thread != nullptr ? thread->handle : nullptr; }
}  // namespace internal

ThreadHandle StartThread(ThreadFunction function, void* argument, size_t requestedStack) {
  if (function == nullptr) return nullptr;
  auto* thread = new (std::nothrow) ThreadObject{function, argument};
  if (thread == nullptr) return nullptr;
  // The size is the stack's reservation, not its first commitment.
  thread->handle = CreateThread(nullptr, StackSizeFor(requestedStack), Run, thread,
                                STACK_SIZE_PARAM_IS_A_RESERVATION, &thread->id);
  if (thread->handle == nullptr) {
    delete thread;
    return nullptr;
  }
  return thread;
}

bool JoinThread(ThreadHandle thread) {
  if (thread == nullptr || thread->id == GetCurrentThreadId()) return false;
  if (WaitForSingleObject(thread->handle, INFINITE) != WAIT_OBJECT_0) return false;
  CloseHandle(thread->handle);
  Release(thread);
  return true;
}

void DetachThread(ThreadHandle thread) {
  if (thread == nullptr) return;
  CloseHandle(thread->handle);
  Release(thread);
}

bool ThreadHasEnded(ThreadHandle thread) {
  return thread != nullptr && WaitForSingleObject(thread->handle, 0) == WAIT_OBJECT_0;
}

bool IsCurrentThread(ThreadHandle thread) { return thread != nullptr && thread->id == GetCurrentThreadId(); }

}  // namespace veq::platform
