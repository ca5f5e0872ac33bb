/*
 * A ring of frames under one lock carries played audio from Put to Take. The write slot is derived
 * from first_ and count_, so there is no second index to keep in step.
 */
#include "apps/audio_components/echo_reference.h"

#include <cstring>

namespace veq::audio_components {

EchoReference& EchoReference::Instance() {
  static EchoReference* const instance = new EchoReference;  // lives as long as the process
  return *instance;
}

void EchoReference::Listen(bool listening) {
  if (listening) {
    listeners_++;
    return;
  }
  if (--listeners_ > 0) return;
  platform::MutexLock hold(&lock_);
  first_ = 0;
  count_ = 0;
}

void EchoReference::Put(const int16_t* frame) {
  if (listeners_.load() <= 0) return;
  platform::MutexLock hold(&lock_);
  // When full, the oldest frame's slot is freed and written next: with first_ 3, first_ becomes 4,
  // count_ 15, and the write lands in (4 + 15) % 16 = 3.
  if (count_ == kMaxHeldFrames) {
    first_ = (first_ + 1) % kMaxHeldFrames;
    --count_;
    stats_.dropped++;
  }
  std::memcpy(frames_[(first_ + count_) % kMaxHeldFrames], frame, sizeof(int16_t) * kFrameSamples);
  ++count_;
  stats_.put++;
}

bool EchoReference::Take(int16_t* out) {
  platform::MutexLock hold(&lock_);
  if (count_ == 0) {
    std::memset(out, 0, sizeof(int16_t) * kFrameSamples);
    stats_.missing++;
    return false;
  }
  std::memcpy(out, frames_[first_], sizeof(int16_t) * kFrameSamples);
  first_ = (first_ + 1) % kMaxHeldFrames;
  --count_;
  stats_.taken++;
  return true;
}

EchoReferenceStats EchoReference::Stats() const {
  platform::MutexLock hold(&lock_);
  return stats_;
}

}  // namespace veq::audio_components
