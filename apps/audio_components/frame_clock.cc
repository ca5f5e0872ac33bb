/*
 * Derives due times from an epoch and a frame count.
 */
#include "apps/audio_components/frame_clock.h"

namespace veq::audio_components {

void FrameClock::Start(SteadyClock::time_point now) {
  epoch_ = now;
  frames_ = 0;
}

bool FrameClock::Advance(SteadyClock::time_point now) {
  ++frames_;
  if (now - Due() <= kMaxClockLag) return false;
  epoch_ = now;
  frames_ = 0;
  return true;
}

int64_t FrameClock::SkipTo(SteadyClock::time_point now) {
  if (now < Due()) return 0;
  // With a 10 ms period, 25 ms past due skips 2 + 1 frames, leaving the next 5 ms ahead.
  const int64_t skipped = (now - Due()) / period_ + 1;
  frames_ += skipped;
  return skipped;
}

}  // namespace veq::audio_components
