// Win32 implementation of platform/clock.h.
//
// The tick is built on QueryPerformanceCounter, not on GetTickCount: the
// system's millisecond tick advances in steps of the timer interrupt (about
// 16 ms), too coarse for pacing at 10 ms. The performance counter is
// monotonic and finer than a microsecond on every supported system.
#include "platform/clock.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdint>
#include <ctime>

namespace veq::platform {

uint32_t TickCount() {
  static const int64_t frequency = [] {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);  // never fails from Windows XP on
    return static_cast<int64_t>(value.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const int64_t counts = now.QuadPart;
  // Split so that counts * 1000 cannot overflow however long the system runs.
  const int64_t ms = counts / frequency * 1000 + counts % frequency * 1000 / frequency;
  return static_cast<uint32_t>(ms);  // wraps at 2^32 by design
}

int64_t WallSeconds() { return static_cast<int64_t>(time(nullptr)); }

// Sleep's granularity is the system timer's: a pause may last up to one timer
// interval longer than asked, never shorter.
void SleepMs(uint32_t ms) { Sleep(static_cast<DWORD>(ms)); }

uint32_t ProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

bool SecureRandom(void* out, size_t length) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (length > 0) {
    const ULONG chunk = length > 0x10000000u ? 0x10000000u : static_cast<ULONG>(length);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    bytes += chunk;
    length -= chunk;
  }
  return true;
}

}  // namespace veq::platform
