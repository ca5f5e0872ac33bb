// How the platform layer is linked.
//
// On POSIX it is one shared runtime, libVEQPlatform.so, used by the library,
// the host programs and the components modules alike. It stands in for
// services that are process-wide by nature (a thread's message queue, named
// objects), so every module of a process must reach the same copy: a host
// pumps the same message queue on which the library starts its timer.
//
// On Windows those services are the system's own (the thread's message queue,
// named kernel objects), so every module links its own static copy of the
// layer and nothing of it is exported.
#pragma once

#if defined(_WIN32)
#define VEQ_PLATFORM_API
#elif defined(VEQ_BUILDING_PLATFORM)
#define VEQ_PLATFORM_API __attribute__((visibility("default")))
#else
#define VEQ_PLATFORM_API
#endif
