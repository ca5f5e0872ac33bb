// Win32 implementation of platform/event.h on the system's event objects.
//
// A named event is given to the system under a name that carries the process
// id, so every module of the process that asks for the name reaches the same
// kernel object and no other process ever does (two phones on one machine
// stay apart). The object lives as long as one of its handles is open, so a
// dead process's event is never met.
//
// Threads: any; the system serialises every operation on an event.
#include "platform/event.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace veq::platform {
namespace {

HANDLE Native(EventHandle event) { return reinterpret_cast<HANDLE>(event); }

// "Local\VEQ <pid> <name>": the session's namespace, and a back slash in the
// name (which the system would take as a namespace separator) as a slash.
std::string SystemName(const char* name) {
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, "Local\\VEQ %lu ", static_cast<unsigned long>(GetCurrentProcessId()));
  std::string full = prefix;
  for (const char* c = name; *c != '\0'; ++c) full += *c == '\\' ? '/' : *c;
  return full;
}

}  // namespace

EventHandle MakeEvent(bool manualReset, bool initiallySet, const char* name) {
  const bool named = name != nullptr && *name != '\0';
  const std::string systemName = named ? SystemName(name) : std::string();
  HANDLE event = CreateEventA(nullptr, manualReset ? TRUE : FALSE, initiallySet ? TRUE : FALSE,
                              named ? systemName.c_str() : nullptr);
  return reinterpret_cast<EventHandle>(event);
}

bool SetEvent(EventHandle event) { return event != nullptr && ::SetEvent(Native(event)) != 0; }

bool ResetEvent(EventHandle event) { return event != nullptr && ::ResetEvent(Native(event)) != 0; }

WaitResult WaitForEvent(EventHandle event, uint32_t timeoutMs) {
  if (event == nullptr) return WaitResult::kFailed;
  static_assert(kWaitForever == INFINITE, "the contract's endless wait is the system's");
  switch (WaitForSingleObject(Native(event), timeoutMs)) {
    case WAIT_OBJECT_0:
      return WaitResult::kSignaled;
    case WAIT_TIMEOUT:
      return WaitResult::kTimeout;
    default:
      return WaitResult::kFailed;
  }
}

void CloseEvent(EventHandle event) {
  if (event != nullptr) CloseHandle(Native(event));
}

}  // namespace veq::platform
