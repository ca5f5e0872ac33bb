// POSIX implementation of platform/clock.h.
#include "platform/clock.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace veq::platform {

uint32_t TickCount() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);  // wraps at 2^32 by design
}

int64_t WallSeconds() { return static_cast<int64_t>(time(nullptr)); }

void SleepMs(uint32_t ms) {
  timespec remaining{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  // A signal cuts nanosleep short; sleep on for what is left.
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

bool SecureRandom(void* out, size_t length) {
  auto* bytes = static_cast<unsigned char*>(out);
  size_t filled = 0;
  // getrandom may return fewer bytes than asked (large requests, signals).
  while (filled < length) {
    const ssize_t got = getrandom(bytes + filled, length - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace veq::platform
