// Where captured frames come from: silence, a WAV file (once, then silence,
// or looped) or the default sound input device.
//
// Threads: Begin runs on the thread that starts capture, Read on the capture
// thread, End on the capture thread as it ends; never two at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apps/audio_components/audio_counters.h"
#include "apps/audio_components/audio_settings.h"

namespace veq::audio_components {

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  // Ready to deliver from the first frame again: a file from its start, a
  // device stream opened. False with `error` set when it cannot.
  virtual bool Begin(std::string* error) = 0;
  // Fills one frame of kFrameSamples samples and names what it was (one of
  // kFileFrames, kSilenceFrames, kDeviceFrames). False when the source failed.
  virtual bool Read(int16_t* samples, CaptureCounter* kind) = 0;
  virtual void End() = 0;
  // Whether Read waits for the source's own clock, so the loop must not.
  virtual bool PacesItself() const = 0;
};

// Checks that `settings` can work here (the file reads as 16 kHz mono, a
// sound input device exists). False with `error` set otherwise.
bool CheckCaptureSettings(const CaptureSettings& settings, std::string* error);

// The source `settings` name, or null with `error` set.
std::unique_ptr<CaptureSource> MakeCaptureSource(const CaptureSettings& settings,
                                                 std::string* error);

}  // namespace veq::audio_components
