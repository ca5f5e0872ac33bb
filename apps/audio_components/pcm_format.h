// The one sample format of the audio components: 16 kHz, mono, signed 16-bit
// little-endian samples, moved in frames of 10 ms.
#pragma once

#include <chrono>
#include <cstdint>

#include "audio/component_interfaces.h"

namespace veq::audio_components {

constexpr int32_t kSampleRateHz = 16000;
constexpr int32_t kChannels = 1;
constexpr int32_t kBytesPerSample = 2;
constexpr int32_t kFrameMs = 10;
constexpr int32_t kFrameSamples = kSampleRateHz / 1000 * kFrameMs;  // 160
constexpr int32_t kFrameBytes = kFrameSamples * kBytesPerSample;    // 320
constexpr std::chrono::milliseconds kFramePeriod{kFrameMs};

// A captured frame must fit the library's capture frame.
static_assert(kFrameBytes <= kCaptureFrameBytes, "a frame must fit a capture frame");

constexpr int32_t SamplesForMs(int32_t ms) { return kSampleRateHz / 1000 * ms; }
constexpr double MsForSamples(int64_t samples) {
  return static_cast<double>(samples) * 1000.0 / kSampleRateHz;
}

// Milliseconds of the monotonic clock, comparable between the processes of
// one machine (CLOCK_MONOTONIC).
inline double MonotonicMs(std::chrono::steady_clock::time_point when) {
  return std::chrono::duration<double, std::milli>(when.time_since_epoch()).count();
}

}  // namespace veq::audio_components
