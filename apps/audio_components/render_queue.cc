#include "apps/audio_components/render_queue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace veq::audio_components {

RenderQueue::RenderQueue(const RenderQueueShape& shape)
    : shape_(shape), capacity_(std::max(shape.capSamples, 1)), ring_(capacity_, 0) {}

void RenderQueue::Push(const int16_t* samples, int32_t count, const PushArrival* arrival) {
  if (samples == nullptr || count <= 0) return;
  platform::MutexLock hold(&lock_);
  stats_.samplesIn += count;
  clockConcealRun_ = 0;
  if (arrival != nullptr) NoteArrival(*arrival);
  if (count > capacity_) {
    // More than the whole queue holds: only the newest part can be kept.
    stats_.overflowSamples += count - capacity_;
    samples += count - capacity_;
    count = capacity_;
  }
  const int32_t excess = depth_ + count - capacity_;
  if (excess > 0) {
    Discard(excess);
    stats_.overflowSamples += excess;
  }
  // At most two runs: up to the ring's end, and the rest from its start.
  const int32_t tail = (head_ + depth_) % capacity_;
  const int32_t first = std::min(count, capacity_ - tail);
  std::memcpy(&ring_[tail], samples, sizeof(int16_t) * static_cast<size_t>(first));
  std::memcpy(&ring_[0], samples + first, sizeof(int16_t) * static_cast<size_t>(count - first));
  depth_ += count;
}

int32_t RenderQueue::Pull(int16_t* out, int32_t count, IFrameConcealer* concealer) {
  if (out == nullptr || count <= 0) return 0;
  platform::MutexLock hold(&lock_);
  if (!playing_) {
    if (depth_ < Target()) {
      std::memset(out, 0, sizeof(int16_t) * static_cast<size_t>(count));
      stats_.silenceSamples += count;
      return 0;
    }
    playing_ = true;
    StartWindow();
  }
  const int32_t depthBefore = depth_;
  stretchMaximum_ = std::max(stretchMaximum_, depthBefore);
  stretchPulled_ += count;
  if (stretchPulled_ >= kStretchWindowSamples) {
    const bool below = stretchMaximum_ < Target();
    stretchPulled_ = 0;
    stretchMaximum_ = 0;
    // Behind the target for a whole window: play one made-up frame and keep
    // the queued ones, so the queue gains a frame of depth.
    if (below && concealer != nullptr && count == kFrameSamples && depth_ > 0 &&
        concealer->ConcealFrame(false, out)) {
      stats_.stretches++;
      return 0;
    }
  }
  if (depth_ >= count) {
    Take(out, count);
    stats_.samplesPlayed += count;
    WatchDepth(depthBefore, count);
    return count;
  }
  const int32_t left = depth_;
  if (concealer != nullptr && left == 0 && count == kFrameSamples &&
      clockConcealRun_ < kMaxClockConcealFrames && concealer->ConcealFrame(true, out)) {
    // Due and missing: made up now; the frame itself, should it still come,
    // is late and dropped.
    ++clockConcealRun_;
    stats_.clockConcealed++;
    WatchDepth(depthBefore, count);
    return 0;
  }
  // Run dry: what is left, then silence until the queue has prefilled again.
  Take(out, left);
  std::memset(out + left, 0, sizeof(int16_t) * static_cast<size_t>(count - left));
  stats_.samplesPlayed += left;
  stats_.silenceSamples += count - left;
  stats_.underruns++;
  playing_ = false;
  return left;
}

namespace {

// The offsets above the 99th percentile of a full window, plus the percentile
// itself: the largest ones a single pass needs to keep.
constexpr size_t kKeptLargest = (kJitterWindowFrames + 98) / 100 + 1;

}  // namespace

double PercentileSpread(const std::vector<double>& offsets) {
  if (offsets.empty()) return 0;
  // The 99th percentile is the entry at (n - 1) * 99 / 100 in ascending
  // order, that is the `rank`-th largest (from 0). One pass keeps the least
  // value and the rank + 1 largest ones, in descending order, instead of
  // sorting the window on every arrival.
  const size_t count = offsets.size();
  const size_t rank = count - 1 - (count - 1) * 99 / 100;
  const size_t kept = std::min(rank + 1, kKeptLargest);
  double largest[kKeptLargest];
  size_t held = 0;
  double least = offsets.front();
  for (const double offset : offsets) {
    least = std::min(least, offset);
    if (held == kept && offset <= largest[held - 1]) continue;
    size_t at = held < kept ? held++ : held - 1;
    while (at > 0 && largest[at - 1] < offset) {
      largest[at] = largest[at - 1];
      --at;
    }
    largest[at] = offset;
  }
  return largest[kept - 1] - least;
}

void RenderQueue::NoteArrival(const PushArrival& arrival) {
  redundancy_ = arrival.redundancy;
  if (arrival.lateBefore > 0) {
    lateFrames_ = std::min(lateFrames_ + arrival.lateBefore, kMaxLateFrames);
    sinceLate_ = 0;
  } else if (lateFrames_ > 0 && ++sinceLate_ >= kLateHoldFrames) {
    --lateFrames_;
    sinceLate_ = 0;
  }
  if (!haveSequence_) {
    haveSequence_ = true;
    sequence_ = 0;
  } else {
    const auto step = static_cast<int16_t>(static_cast<uint16_t>(arrival.lastSequence - lastSequence_));
    // A stream that jumps far (a new one, or a long silence) starts afresh.
    if (step > kJitterWindowFrames || step < -kJitterWindowFrames) {
      offsets_.clear();
      offsetNext_ = 0;
      sequence_ = 0;
    } else {
      sequence_ += step;
    }
  }
  lastSequence_ = arrival.lastSequence;
  const double offset = arrival.arrivalMs - static_cast<double>(sequence_) * kFrameMs;
  if (static_cast<int32_t>(offsets_.size()) < kJitterWindowFrames) {
    offsets_.push_back(offset);
  } else {
    offsets_[static_cast<size_t>(offsetNext_)] = offset;
    offsetNext_ = (offsetNext_ + 1) % kJitterWindowFrames;
  }
  jitterStale_ = true;
}

void RenderQueue::RefreshJitter() const {
  if (!jitterStale_) return;
  jitterStale_ = false;
  // The spread between the earliest arrival and the 99th percentile: what a
  // frame may come later than the earliest ones, but for one in a hundred.
  jitterMs_ = PercentileSpread(offsets_);
  const auto spreadFrames = static_cast<int32_t>((jitterMs_ + kJitterMarginMs) / kFrameMs);
  jitterTarget_ = std::min((1 + spreadFrames) * kFrameSamples, capacity_ / 2);
}

void RenderQueue::Clear() {
  platform::MutexLock hold(&lock_);
  head_ = 0;
  depth_ = 0;
  playing_ = false;
  clockConcealRun_ = 0;
  stretchPulled_ = 0;
  stretchMaximum_ = 0;
}

RenderQueueStats RenderQueue::Stats() const {
  platform::MutexLock hold(&lock_);
  RenderQueueStats stats = stats_;
  stats.depthSamples = depth_;
  stats.playing = playing_;
  stats.targetSamples = Target();
  stats.jitterMs = jitterMs_;
  return stats;
}

void RenderQueue::Take(int16_t* out, int32_t count) {
  const int32_t first = std::min(count, capacity_ - head_);
  std::memcpy(out, &ring_[head_], sizeof(int16_t) * static_cast<size_t>(first));
  std::memcpy(out + first, &ring_[0], sizeof(int16_t) * static_cast<size_t>(count - first));
  head_ = (head_ + count) % capacity_;
  depth_ -= count;
}

void RenderQueue::Discard(int32_t count) {
  count = std::min(count, depth_);
  // The listener last heard the sample before the head: fade from the dropped
  // samples into the first kept ones. Walking down reads every dropped sample
  // before any write can reach it, also when fewer are dropped than faded.
  const int32_t fade = std::min(kCrossfadeSamples, depth_ - count);
  for (int32_t i = fade - 1; i >= 0; --i) {
    const float weight = static_cast<float>(i + 1) / static_cast<float>(fade + 1);
    const int32_t kept = (head_ + count + i) % capacity_;
    const float mixed = static_cast<float>(At(i)) * (1.0f - weight) +
                        static_cast<float>(ring_[kept]) * weight;
    ring_[kept] = static_cast<int16_t>(std::lround(mixed));
  }
  head_ = (head_ + count) % capacity_;
  depth_ -= count;
}

void RenderQueue::StartWindow() {
  windowPulled_ = 0;
  windowMinimum_ = std::numeric_limits<int32_t>::max();
}

void RenderQueue::WatchDepth(int32_t depthBeforePull, int32_t pulled) {
  windowMinimum_ = std::min(windowMinimum_, depthBeforePull);
  windowPulled_ += pulled;
  if (windowPulled_ < kShrinkWindowSamples) return;
  if (windowMinimum_ - kShrinkStepSamples >= Target() &&
      depth_ >= kShrinkStepSamples) {
    Discard(kShrinkStepSamples);
    stats_.shrinkSamples += kShrinkStepSamples;
  }
  StartWindow();
}

}  // namespace veq::audio_components
