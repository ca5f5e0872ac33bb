// Time, pauses, process identity and secure randomness.
//
// Threads: all functions may be called from any thread.
#pragma once

#include "platform/export.h"

#include <cstddef>
#include <cstdint>

namespace veq::platform {

// Milliseconds since an arbitrary start, monotonic, wrapping at 2^32.
// Differences are taken as unsigned 32-bit values so that they survive the wrap.
// Exact to the millisecond: built on the monotonic clock (POSIX) or the
// performance counter (Windows), never on a tick that advances in steps of
// the system timer.
VEQ_PLATFORM_API uint32_t TickCount();

// Calendar time in whole seconds (the C runtime's time()).
VEQ_PLATFORM_API int64_t WallSeconds();

// Pauses the calling thread for at least `ms` milliseconds.
VEQ_PLATFORM_API void SleepMs(uint32_t ms);

// The id of the calling process.
VEQ_PLATFORM_API uint32_t ProcessId();

// Fills `length` bytes from the operating system's cryptographically secure
// random source. False when the source could not be read in full.
VEQ_PLATFORM_API bool SecureRandom(void* out, size_t length);

}  // namespace veq::platform
