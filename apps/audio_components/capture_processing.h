// What the capture does to a frame between its source and the sink:
//
// - A simulated room (capture_room=DELAY,GAIN,TAIL; off by default): the
//   module's own output comes back into the capture the way a loudspeaker
//   is heard by the microphone beside it: DELAY ms later, GAIN dB in all,
//   with a decaying tail of TAIL ms (reflections, 60 dB down at its end),
//   added to what the source gave. For the lab, whose captures are files.
// - Echo cancellation (echo_cancel=on, or auto with a sound device):
//   speexdsp's acoustic echo canceller with the module's output as its
//   reference and a filter of echo_tail_ms, its output given back the
//   microphone's signal unfiltered (NotchBypass), then speexdsp's
//   preprocessor, which suppresses the echo left over and noise, then
//   ResidualEchoGate, which takes the output down 30 dB while only the far
//   end talks.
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

// speexdsp's canceller high-passes the microphone's signal before it
// cancels (a DC notch, a second-order filter 3 dB down at 66 Hz at 16 kHz)
// and returns the filtered signal less its echo estimate. The
// notch's phase shift reaches into the speech band (27 degrees at 200 Hz):
// inaudible, but it changes the near speech's waveform about as much as an
// echo 12 dB below it would. NotchBypass gives back the microphone's own
// signal less the echo estimate instead, so the near speech passes as it
// came. The estimate is the same notch of the microphone's signal
// (computed alongside) less the library's output. It was learnt from the
// notched signal, so the notch is undone on it before it is taken away,
// down to a narrower one (kKeptNotchRadius: 3 dB down at 40 Hz): undoing it
// whole would take unbounded gain at DC and raise whatever the filter got
// wrong there. The echo's lowest band left in is the preprocessor's and
// the gate's to take.
class NotchBypass {
 public:
  NotchBypass();
  // `microphone` as the canceller took it, `cancelled` what it gave back;
  // `cancelled` is replaced in place.
  void Apply(const int16_t* microphone, int16_t* cancelled);

  // A second-order section in transposed direct form II.
  struct Section {
    double b0, b1, b2, a1, a2;
    double m1 = 0, m2 = 0;
    double Run(double x);
  };

 private:
  Section notch_;    // the canceller's notch
  Section restore_;  // from the canceller's notch to the narrow one
};

// Far-end-only talk, told per frame from the microphone, the canceller's
// output and the reference: the far end has played in the filter's span,
// and what the microphone hears is either mostly what the canceller removed
// (kFarOnlyCancelledDb, once it has learnt the room) or, while it is still
// learning, quiet for a room (kFarOnlyRoomDb below the mean of what was
// played over the span, so no near speech as loud as the far speech) with
// an echo found in it (the canceller removes within kEchoFoundDb of what
// the microphone hears; without an echo path, as with a headset, near
// speech is never taken for echo). While that holds for two frames the
// output is attenuated by kGateDb; any other frame opens it again at once.
// speexdsp alone leaves the echo 25 to 30 dB down in the first seconds of
// a call, its preprocessor's suppression barely acting on it (it estimates
// the residual from the canceller's own learnt state); the gate takes it
// below what a listener hears and costs the near speech in double talk
// about 0.1 dB of segmental SNR with a room's echo, 0.6 dB without one.
class ResidualEchoGate {
 public:
  explicit ResidualEchoGate(int32_t spanFrames);
  // `microphone` before the canceller, `cleaned` after it, `played` its
  // reference; `out` is attenuated in place.
  bool FarOnly(const int16_t* microphone, const int16_t* cleaned, const int16_t* played);
  void Apply(bool farOnly, int16_t* out);

 private:
  std::vector<double> playedEnergy_;  // per frame over the filter's span
  size_t next_ = 0;
  double playedSum_ = 0;
  bool lastFarOnly_ = false;
  float gain_ = 1.0f;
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
  std::unique_ptr<NotchBypass> bypass_;
  std::unique_ptr<ResidualEchoGate> gate_;
  bool listening_ = false;
};

// Whether `settings` have the canceller on: echo_cancel=on, or auto with a
// sound device.
bool EchoCancelOn(const CaptureSettings& settings);

}  // namespace veq::audio_components
