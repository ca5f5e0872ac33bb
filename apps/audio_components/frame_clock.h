// FrameClock: the due times of a loop that handles one frame per period on
// absolute time. Frame n is due at epoch + (n + 1) periods, so the loop's
// sleeps never add up to drift: a frame handled late is followed by the next
// ones at once until the loop is back on time. A loop that has fallen more
// than kMaxClockLag behind (a stopped process, an overloaded machine) starts
// afresh from now instead of sending a burst of stale frames.
//
// Threads: one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>

namespace veq::audio_components {

using SteadyClock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kMaxClockLag{1000};

class FrameClock {
 public:
  explicit FrameClock(SteadyClock::duration period) : period_(period) {}

  // Frame 0 covers the period that begins at `now`.
  void Start(SteadyClock::time_point now);
  // When the next frame is due.
  SteadyClock::time_point Due() const { return epoch_ + period_ * (frames_ + 1); }
  // The next frame has been handled at `now`; true when the clock had fallen
  // too far behind and started afresh.
  bool Advance(SteadyClock::time_point now);
  // The frames due by `now` that were not handled (the loop was parked):
  // they count as handled, and the next frame is due after `now`.
  int64_t SkipTo(SteadyClock::time_point now);

  SteadyClock::time_point Epoch() const { return epoch_; }
  int64_t Frames() const { return frames_; }

 private:
  const SteadyClock::duration period_;
  SteadyClock::time_point epoch_{};
  int64_t frames_ = 0;
};

}  // namespace veq::audio_components
