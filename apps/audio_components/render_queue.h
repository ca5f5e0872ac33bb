// RenderQueue: the received audio of one render instance, waiting for the
// output clock. The producer pushes decoded samples as they arrive; the clock
// pulls one frame each period and always gets a whole frame.
//
// - Prefill: a queue that is empty (new, or after running dry) plays silence
//   until it holds `prefill` samples, so that ordinary arrival jitter does not
//   make it run dry at once.
// - Underrun: a playing queue that cannot give a whole frame gives what it
//   has followed by silence, counts an underrun and prefills again.
// - Cap: a push that would make the queue hold more than `cap` samples drops
//   the oldest ones first, bounding the delay after a burst.
// - Shrink: the clock watches the least the queue held before each pull over
//   a window (one second of pulls). When that minimum stayed at least one
//   shrink step above the prefill target for the whole window, the delay is
//   larger than the jitter needs (a burst, or a sender whose clock runs fast):
//   one step is dropped. A playing queue that runs dry, and a clock that runs
//   fast, are both met by the underrun path.
// Samples are dropped with a short cross-fade from the dropped ones into the
// kept ones, so that the cut does not click.
//
// The queue knows no time of its own: its only clock is the count of pulled
// samples, so a test drives it by calling Pull.
//
// Threads: Push on the producer's thread, Pull on the clock's; every
// operation takes `lock_`, which guards all state.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "apps/audio_components/pcm_format.h"

namespace veq::audio_components {

constexpr int32_t kShrinkStepSamples = SamplesForMs(10);
constexpr int32_t kShrinkWindowSamples = SamplesForMs(1000);
constexpr int32_t kCrossfadeSamples = SamplesForMs(2);

struct RenderQueueShape {
  int32_t prefillSamples = SamplesForMs(20);
  int32_t capSamples = SamplesForMs(120);
};

struct RenderQueueStats {
  int64_t samplesIn = 0;
  int64_t samplesPlayed = 0;     // queued samples the clock took
  int64_t silenceSamples = 0;    // silence put out, prefill included
  int64_t underruns = 0;
  int64_t overflowSamples = 0;   // dropped at the cap
  int64_t shrinkSamples = 0;     // dropped to come back to the target
  int32_t depthSamples = 0;      // held now
  bool playing = false;
};

class RenderQueue {
 public:
  explicit RenderQueue(const RenderQueueShape& shape);

  // Appends `count` samples, dropping the oldest when the cap is reached.
  void Push(const int16_t* samples, int32_t count);

  // Fills `out` with `count` samples (at most one frame, kFrameSamples):
  // queued audio, or silence while prefilling or after running dry. Returns
  // how many of them came from the queue.
  int32_t Pull(int16_t* out, int32_t count);

  // Empties the queue; it prefills again. The statistics stay.
  void Clear();

  RenderQueueStats Stats() const;
  const RenderQueueShape& Shape() const { return shape_; }

 private:
  int16_t At(int32_t index) const { return ring_[(head_ + index) % capacity_]; }
  void Take(int16_t* out, int32_t count);
  // Drops the `count` oldest samples with a cross-fade into the kept ones.
  void Discard(int32_t count);
  void WatchDepth(int32_t depthBeforePull, int32_t pulled);
  void StartWindow();

  const RenderQueueShape shape_;
  const int32_t capacity_;

  mutable std::mutex lock_;
  std::vector<int16_t> ring_;   // guarded by lock_, `capacity_` samples
  int32_t head_ = 0;            // guarded by lock_: index of the oldest sample
  int32_t depth_ = 0;           // guarded by lock_
  bool playing_ = false;        // guarded by lock_
  int32_t windowPulled_ = 0;    // guarded by lock_: samples pulled in the window
  int32_t windowMinimum_ = 0;   // guarded by lock_: least depth before a pull
  RenderQueueStats stats_;      // guarded by lock_
};

}  // namespace veq::audio_components
