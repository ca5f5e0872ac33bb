// Threads with a requested stack size.
//
// Threads: any thread may start, join or detach a thread; each thread handle is
// joined or detached exactly once.
#pragma once

#include "platform/export.h"

#include <cstddef>
#include <cstdint>

namespace veq::platform {

struct ThreadObject;
using ThreadHandle = ThreadObject*;
using ThreadFunction = void (*)(void* argument);

// The smallest stack any thread gets. Callers ask for tiny stacks (1024
// bytes), but these threads run host callbacks, the audio decoder, name
// look-ups and the trace connection; an overflow would be a crash. The floor is
// 1 MiB, the stack that code written for a desktop system can count on, with
// room for a decoder's frame buffers on the stack. Sanitizer builds grow every
// frame and run their own bookkeeping on the thread's stack, and get four
// times as much: name look-ups and a connect take about 12 KiB plain, 14 KiB
// under AddressSanitizer and 780 KiB under ThreadSanitizer (measured by
// platform_figures). A stack costs address space; only the pages a thread
// touches take memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VEQ_PLATFORM_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VEQ_PLATFORM_SANITIZED_STACKS 1
#endif
#endif
#if defined(VEQ_PLATFORM_SANITIZED_STACKS)
constexpr size_t kMinimumThreadStack = 4 * 1024 * 1024;  // bytes
#else
constexpr size_t kMinimumThreadStack = 1024 * 1024;  // bytes
#endif

// Starts `function(argument)` on a new thread whose stack is the larger of
// `requestedStack` and kMinimumThreadStack (rounded up to whole pages). The
// thread ends when the function returns, or when an exception leaves it: the
// exception is caught there and never ends the process. Null on failure.
VEQ_PLATFORM_API ThreadHandle StartThread(ThreadFunction function, void* argument, size_t requestedStack);

// Waits for the thread to end and frees the handle. A thread joining itself
// fails (false) and frees nothing.
VEQ_PLATFORM_API bool JoinThread(ThreadHandle thread);

// Lets the thread end on its own; the handle is freed.
VEQ_PLATFORM_API void DetachThread(ThreadHandle thread);

// Whether the thread has returned from its function (the handle stays valid).
VEQ_PLATFORM_API bool ThreadHasEnded(ThreadHandle thread);

// Whether the calling thread is the one behind `thread`.
VEQ_PLATFORM_API bool IsCurrentThread(ThreadHandle thread);

}  // namespace veq::platform
