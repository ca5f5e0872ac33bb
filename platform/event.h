// Events: manual-reset or auto-reset signals with a timed wait.
//
// A named event is scoped to the calling process: every MakeEvent with the
// same name in one process returns a handle to the same event (the handle
// values may differ), and no other process ever sees it. Two phones on one
// machine therefore never disturb each other's hand-over signal. On Windows
// the system holds the event, under a name that carries the process id.
//
// Threads: any. A handle stays valid until CloseEvent; closing the last handle
// of an event while another thread waits on it is a caller error.
#pragma once

#include "platform/export.h"

#include <cstdint>

namespace veq::platform {

struct EventObject;
using EventHandle = EventObject*;

constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

enum class WaitResult { kSignaled, kTimeout, kFailed };

// Creates an event (or, with a name already in use in this process, opens the
// existing one; `manualReset` and `initiallySet` then do not change it).
// `name` may be null. Returns null on failure.
VEQ_PLATFORM_API EventHandle MakeEvent(bool manualReset, bool initiallySet, const char* name);

// Sets the event. A manual-reset event stays set and releases every waiter;
// an auto-reset event releases one waiter (or the next one to wait) and
// clears itself.
VEQ_PLATFORM_API bool SetEvent(EventHandle event);
VEQ_PLATFORM_API bool ResetEvent(EventHandle event);

// Waits until the event is set or `timeoutMs` passes (0 only tests it).
VEQ_PLATFORM_API WaitResult WaitForEvent(EventHandle event, uint32_t timeoutMs);

// Closes this handle; the event is freed when its last handle is closed.
VEQ_PLATFORM_API void CloseEvent(EventHandle event);

}  // namespace veq::platform
