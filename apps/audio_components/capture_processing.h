// What the capture does to a frame between its source and the sink:
//
// - A simulated room (capture_room=DELAY,GAIN,TAIL; off by default): the
//   module's own output comes back into the capture the way a loudspeaker
//   is heard by the microphone beside it: DELAY ms later, GAIN dB in all,
//   with a decaying tail of TAIL ms (reflections, 60 dB down at its end),
//   added to what the source gave. For the lab, whose captures are files.
// - Echo cancellation (echo_cancel=on, or auto with a sound device):
//   speexdsp's acoustic echo canceller with the module's output as its
//   reference and a filter of echo_tail_ms, then its preprocessor, which
//   suppresses the echo left over and noise.
//
// Both take the output as the frames EchoReference hands out, one per
// captured frame, so that the room and the canceller see the same stream.
//
// Threads: the capture's frame thread only, between Open and the end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/audio_components/audio_settings.h"
#include "apps/audio_components/pcm_format.h"

struct SpeexEchoState_;
struct SpeexPreprocessState_;

namespace veq::audio_components {

// A loudspeaker's sound at the microphone: a delayed, attenuated copy of
// what was played with a decaying tail of reflections.
class SimulatedRoom {
 public:
  explicit SimulatedRoom(const RoomSettings& room);
  // Adds the echo of the frame `played` (kFrameSamples) to `captured`.
  void Echo(const int16_t* played, int16_t* captured);
  int32_t ResponseSamples() const { return static_cast<int32_t>(response_.size()); }

 private:
  std::vector<float> response_;  // from the direct path on, `delay_` samples after playing
  int32_t delay_ = 0;
  std::vector<float> history_;   // what was played, a ring of delay + response samples
  int32_t next_ = 0;
};

class CaptureProcessor {
 public:
  CaptureProcessor() = default;
  ~CaptureProcessor();
  CaptureProcessor(const CaptureProcessor&) = delete;
  CaptureProcessor& operator=(const CaptureProcessor&) = delete;

  // Sets up what `settings` ask for; false with `error` when speexdsp
  // cannot.
  bool Open(const CaptureSettings& settings, std::string* error);
  bool Active() const { return room_ != nullptr || echo_ != nullptr; }
  bool Cancelling() const { return echo_ != nullptr; }
  // One captured frame (kFrameSamples), in place.
  void Process(int16_t* frame);

 private:
  std::unique_ptr<SimulatedRoom> room_;
  SpeexEchoState_* echo_ = nullptr;
  SpeexPreprocessState_* preprocess_ = nullptr;
  bool listening_ = false;
};

// Whether `settings` have the canceller on: echo_cancel=on, or auto with a
// sound device.
bool EchoCancelOn(const CaptureSettings& settings);

}  // namespace veq::audio_components
