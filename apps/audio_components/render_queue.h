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
// - Playing on the clock: with a concealer (the stream's decoder), a frame
//   that is due while the queue has none is made up by concealment at once,
//   instead of running dry and prefilling again: a lost or late frame costs
//   no delay. A frame that arrives after its time is then dropped by the
//   decoder. After kMaxClockConcealFrames made up in a row the stream is
//   taken to have stopped, and the queue runs dry as without a concealer.
// - Target following the jitter: pushes that carry their frame's sequence
//   number and arrival time feed an estimate of the arrival jitter (the
//   spread of arrival time minus sequence time over the last
//   kJitterWindowFrames frames, its 99th percentile). The target depth is one
//   frame plus that spread in whole frames, at least the prefill: one frame on
//   a clean link, more with jitter. Frames that came after their time (told
//   with a push) raise the target by a frame each, however small the measured
//   spread (arrivals right at the edge of the output's period); that raise
//   falls back by a frame for every kLateHoldFrames pushes without one. The
//   queue prefills to the target; while
//   playing, a window whose depth before every pull stayed below the target
//   is met by one frame of concealment without consuming (a stretch), and the
//   shrink above drops back towards it.
// - Redundancy: while the pushes say that the stream's packets carry in-band
//   redundancy for the frame before, the target holds one frame more, so that
//   the packet after a lost one is there before the lost one is due and the
//   decoder brings it back from that redundancy instead of the clock
//   concealing it. A clean stream keeps its depth.
//
// The queue knows no time of its own: its only clock is the count of pulled
// samples and the arrival times given with pushes, so a test drives it by
// calling Push and Pull.
//
// Threads: Push on the producer's thread, Pull on the clock's; every
// operation takes `lock_`, which guards all state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "apps/audio_components/pcm_format.h"
#include "platform/mutex.h"

namespace veq::audio_components {

constexpr int32_t kShrinkStepSamples = SamplesForMs(10);
constexpr int32_t kShrinkWindowSamples = SamplesForMs(1000);
constexpr int32_t kCrossfadeSamples = SamplesForMs(2);
constexpr int32_t kMaxClockConcealFrames = 5;      // 50 ms made up in a row, then silence
constexpr int32_t kJitterWindowFrames = 200;       // 2 s of arrivals
constexpr int32_t kStretchWindowSamples = SamplesForMs(50);
constexpr double kJitterMarginMs = 2;              // added to the spread before it counts in frames
constexpr int32_t kLateHoldFrames = 3000;          // 30 s of pushes without a late frame
constexpr int32_t kMaxLateFrames = 4;              // the most a run of late frames adds

struct RenderQueueShape {
  int32_t prefillSamples = SamplesForMs(10);  // the least target
  int32_t capSamples = SamplesForMs(120);
};

// When and which frame a push brought: the sequence number of its last frame
// (frames counted in 10 ms steps, wrapping at 16 bits) and its arrival time.
struct PushArrival {
  uint16_t lastSequence = 0;
  double arrivalMs = 0;
  int32_t lateBefore = 0;  // frames of the stream that came after their time since the last push
  bool redundancy = false; // its packets carry in-band redundancy for the frame before
};

// Makes up one frame (kFrameSamples) of the stream into `out`. `advance`:
// in place of the next frame, which will then count as late; otherwise in
// addition to it (a stretch). False when it cannot.
class IFrameConcealer {
 public:
  virtual bool ConcealFrame(bool advance, int16_t* out) = 0;

 protected:
  ~IFrameConcealer() = default;
};

struct RenderQueueStats {
  int64_t samplesIn = 0;
  int64_t samplesPlayed = 0;     // queued samples the clock took
  int64_t silenceSamples = 0;    // silence put out, prefill included
  int64_t underruns = 0;
  int64_t overflowSamples = 0;   // dropped at the cap
  int64_t shrinkSamples = 0;     // dropped to come back to the target
  int64_t clockConcealed = 0;    // frames made up when due and missing
  int64_t stretches = 0;         // frames made up to grow towards the target
  int32_t depthSamples = 0;      // held now
  int32_t targetSamples = 0;     // the depth aimed at now
  double jitterMs = 0;           // the arrival spread measured
  bool playing = false;
};

// The spread of `offsets` from the least to the 99th percentile (the entry at
// (n - 1) * 99 / 100 of them in ascending order); 0 for none. At most
// kJitterWindowFrames offsets.
double PercentileSpread(const std::vector<double>& offsets);

class RenderQueue {
 public:
  explicit RenderQueue(const RenderQueueShape& shape);

  // Appends `count` samples, dropping the oldest when the cap is reached.
  // With `arrival`, the push also feeds the jitter estimate.
  void Push(const int16_t* samples, int32_t count, const PushArrival* arrival = nullptr);

  // Fills `out` with `count` samples (at most one frame, kFrameSamples):
  // queued audio, a frame made up by `concealer` when one is due and missing
  // (see above), or silence while prefilling or after running dry. Returns
  // how many of them came from the queue.
  int32_t Pull(int16_t* out, int32_t count, IFrameConcealer* concealer = nullptr);

  // Empties the queue; it prefills again. The statistics stay.
  void Clear();

  RenderQueueStats Stats() const;
  const RenderQueueShape& Shape() const { return shape_; }

 private:
  int16_t At(int32_t index) const REQUIRES(lock_) {
    return ring_[(head_ + index) % capacity_];
  }
  void Take(int16_t* out, int32_t count) REQUIRES(lock_);
  // Drops the `count` oldest samples with a cross-fade into the kept ones.
  void Discard(int32_t count) REQUIRES(lock_);
  void WatchDepth(int32_t depthBeforePull, int32_t pulled) REQUIRES(lock_);
  void StartWindow() REQUIRES(lock_);
  void NoteArrival(const PushArrival& arrival) REQUIRES(lock_);
  // The spread and its target from the offsets, when a push changed them
  // since the last look: the clock needs the target only now and then (while
  // prefilling, at the end of a stretch or shrink window), so it is not
  // worked out for every arrival.
  void RefreshJitter() const REQUIRES(lock_);
  int32_t Target() const REQUIRES(lock_) {
    RefreshJitter();
    return std::min(std::max({shape_.prefillSamples, jitterTarget_,
                              (1 + lateFrames_) * kFrameSamples}) +
                        (redundancy_ ? kFrameSamples : 0),
                    capacity_ / 2);
  }

  const RenderQueueShape shape_;
  const int32_t capacity_;

  mutable platform::Mutex lock_;
  std::vector<int16_t> ring_ GUARDED_BY(lock_);  // `capacity_` samples
  int32_t head_ GUARDED_BY(lock_) = 0;           // index of the oldest sample
  int32_t depth_ GUARDED_BY(lock_) = 0;
  bool playing_ GUARDED_BY(lock_) = false;
  int32_t windowPulled_ GUARDED_BY(lock_) = 0;   // samples pulled in the window
  int32_t windowMinimum_ GUARDED_BY(lock_) = 0;  // least depth before a pull
  RenderQueueStats stats_ GUARDED_BY(lock_);
  int32_t clockConcealRun_ GUARDED_BY(lock_) = 0;  // frames made up since the last push
  int32_t stretchPulled_ GUARDED_BY(lock_) = 0;    // samples pulled in the stretch window
  int32_t stretchMaximum_ GUARDED_BY(lock_) = 0;   // most depth before a pull in it
  // Jitter estimate: arrival minus sequence time of the last frames, in a
  // ring; the sequence unwrapped from 16 bits.
  std::vector<double> offsets_ GUARDED_BY(lock_);
  int32_t offsetNext_ GUARDED_BY(lock_) = 0;
  bool haveSequence_ GUARDED_BY(lock_) = false;
  uint16_t lastSequence_ GUARDED_BY(lock_) = 0;
  int64_t sequence_ GUARDED_BY(lock_) = 0;
  mutable bool jitterStale_ GUARDED_BY(lock_) = false;  // offsets changed since RefreshJitter
  mutable int32_t jitterTarget_ GUARDED_BY(lock_) = 0;
  mutable double jitterMs_ GUARDED_BY(lock_) = 0;
  int32_t lateFrames_ GUARDED_BY(lock_) = 0;  // frames added to the target for late arrivals
  int32_t sinceLate_ GUARDED_BY(lock_) = 0;   // pushes since the last late frame
  bool redundancy_ GUARDED_BY(lock_) = false; // as the latest push with an arrival said
};

}  // namespace veq::audio_components
