// EchoReference: what the module's output played, frame by frame, for the
// capture side: its echo canceller's reference, and the simulated room's
// source (capture_processing.h). The output thread puts every mixed frame in
// as it hands it to the sink; a capture that processes echo takes one frame
// per captured frame, the one played the longest ago that it has not taken.
//
// - Only while a capture listens (Listen): otherwise the output puts nothing
//   in and pays nothing.
// - A capture that finds nothing gets silence (no output running, or the
//   output clock behind); one that falls behind by more than kMaxHeldFrames
//   loses the oldest frames, so that the reference stays near what is heard
//   now. Both are counted: each moves the echo's delay, which the canceller
//   must learn again.
//
// Threads: Put on the output thread, Take, Listen and Stats on capture
// threads; `lock_` guards the frames and the counts; the listening count is
// atomic, read without the lock by Put.
#pragma once

#include <atomic>
#include <cstdint>

#include "apps/audio_components/pcm_format.h"
#include "platform/mutex.h"

namespace veq::audio_components {

constexpr int32_t kMaxHeldFrames = 16;  // 160 ms

struct EchoReferenceStats {
  int64_t put = 0;
  int64_t taken = 0;
  int64_t missing = 0;  // takes that found nothing: silence
  int64_t dropped = 0;  // frames lost to a capture that fell behind
};

class EchoReference {
 public:
  static EchoReference& Instance();

  // A capture starts or stops listening; the frames held are dropped when
  // the last one stops.
  void Listen(bool listening);
  void Put(const int16_t* frame);
  // The next frame (kFrameSamples) into `out`; false when there was none
  // and `out` holds silence.
  bool Take(int16_t* out);
  EchoReferenceStats Stats() const;

 private:
  std::atomic<int32_t> listeners_{0};
  mutable platform::Mutex lock_;
  int16_t frames_[kMaxHeldFrames][kFrameSamples] GUARDED_BY(lock_) = {};
  int32_t first_ GUARDED_BY(lock_) = 0;
  int32_t count_ GUARDED_BY(lock_) = 0;
  EchoReferenceStats stats_ GUARDED_BY(lock_);
};

}  // namespace veq::audio_components
