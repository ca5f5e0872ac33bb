// Internal to the Win32 back end: the system handle behind a thread, so that
// the message loop can wait for threads and messages at once.
#pragma once

#include <windows.h>

#include "platform/thread.h"

namespace veq::platform::internal {

// The thread's system handle; valid until the thread is joined or detached.
HANDLE NativeThread(ThreadHandle thread);

}  // namespace veq::platform::internal
