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
// bytes), but these threads run host callbacks, the audio decoder and, in
// sanitizer builds, much more; an overflow would be a crash.
constexpr size_t kMinimumThreadStack = 512 * 1024;  // bytes

// Starts `function(argument)` on a new thread whose stack is the larger of
// `requestedStack` and kMinimumThreadStack. Null on failure.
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
