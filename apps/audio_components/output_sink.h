// Where the mixed output goes: nowhere (counted), a WAV file, or the default
// sound output device.
//
// Threads: Begin on the thread that starts an output run, Write, Pause,
// Resume, Skip and End on the output thread; never two at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "apps/audio_components/audio_settings.h"

namespace veq::audio_components {

class OutputSink {
 public:
  virtual ~OutputSink() = default;

  virtual bool Begin(std::string* error) = 0;
  // One frame of kFrameSamples samples.
  virtual bool Write(const int16_t* samples) = 0;
  virtual void End() = 0;
  // The output thread parks while no channel plays (Pause) and goes on when
  // one starts (Resume, false with `error` set when the output cannot go on).
  // A device is stopped meanwhile: left running with nothing written, it
  // would run dry over and over, and keep the sound system busy for nothing.
  virtual void Pause() {}
  virtual bool Resume(std::string*) { return true; }
  // The run was parked for `frames` frames: a sink that keeps the run's
  // timeline (a file) writes that much silence.
  virtual bool Skip(int64_t) { return true; }
  // Whether Write waits for the sink's own clock, so the loop must not.
  virtual bool PacesItself() const = 0;
};

// Checks that `settings` can work here (a file name whose folder exists, a
// sound output device). False with `error` set otherwise.
bool CheckRenderSettings(const RenderSettings& settings, std::string* error);

// The sink `settings` name, or null with `error` set.
std::unique_ptr<OutputSink> MakeOutputSink(const RenderSettings& settings, std::string* error);

// The name of render instance `number`'s own file, for render_split: "out.wav"
// gives "out.r3.wav" for instance 3, and "out" gives "out.r3".
std::string SplitFileName(const std::string& path, int32_t number);

}  // namespace veq::audio_components
