// Windows form of monotonic_clock.h: the performance counter, read as
// platform/win32/clock.cc reads it for TickCount.
#include "apps/host/monotonic_clock.h"

#include <windows.h>

#include <cstdint>

namespace veq::host {

double MonotonicMs() {
  static const int64_t frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);  // never fails from Windows XP on
    return static_cast<int64_t>(value.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const int64_t counts = now.QuadPart;
  // Whole seconds and the rest apart, so that no product overflows.
  return static_cast<double>(counts / frequency) * 1000.0 +
         static_cast<double>(counts % frequency) * 1000.0 / static_cast<double>(frequency);
}

}  // namespace veq::host
