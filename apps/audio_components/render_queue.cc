#include "apps/audio_components/render_queue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace veq::audio_components {

RenderQueue::RenderQueue(const RenderQueueShape& shape)
    : shape_(shape), capacity_(std::max(shape.capSamples, 1)), ring_(capacity_, 0) {}

void RenderQueue::Push(const int16_t* samples, int32_t count) {
  if (samples == nullptr || count <= 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  stats_.samplesIn += count;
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
  int32_t tail = (head_ + depth_) % capacity_;
  for (int32_t i = 0; i < count; ++i) {
    ring_[tail] = samples[i];
    tail = tail + 1 == capacity_ ? 0 : tail + 1;
  }
  depth_ += count;
}

int32_t RenderQueue::Pull(int16_t* out, int32_t count) {
  if (out == nullptr || count <= 0) return 0;
  std::lock_guard<std::mutex> hold(lock_);
  if (!playing_) {
    if (depth_ < shape_.prefillSamples) {
      std::memset(out, 0, sizeof(int16_t) * static_cast<size_t>(count));
      stats_.silenceSamples += count;
      return 0;
    }
    playing_ = true;
    StartWindow();
  }
  const int32_t depthBefore = depth_;
  if (depth_ >= count) {
    Take(out, count);
    stats_.samplesPlayed += count;
    WatchDepth(depthBefore, count);
    return count;
  }
  // Run dry: what is left, then silence until the queue has prefilled again.
  const int32_t left = depth_;
  Take(out, left);
  std::memset(out + left, 0, sizeof(int16_t) * static_cast<size_t>(count - left));
  stats_.samplesPlayed += left;
  stats_.silenceSamples += count - left;
  stats_.underruns++;
  playing_ = false;
  return left;
}

void RenderQueue::Clear() {
  std::lock_guard<std::mutex> hold(lock_);
  head_ = 0;
  depth_ = 0;
  playing_ = false;
}

RenderQueueStats RenderQueue::Stats() const {
  std::lock_guard<std::mutex> hold(lock_);
  RenderQueueStats stats = stats_;
  stats.depthSamples = depth_;
  stats.playing = playing_;
  return stats;
}

void RenderQueue::Take(int16_t* out, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    out[i] = ring_[head_];
    head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
  }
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
  if (windowMinimum_ - kShrinkStepSamples >= shape_.prefillSamples &&
      depth_ >= kShrinkStepSamples) {
    Discard(kShrinkStepSamples);
    stats_.shrinkSamples += kShrinkStepSamples;
  }
  StartWindow();
}

}  // namespace veq::audio_components
