// SoundDeviceStream: a blocking stream on the default sound input or output
// device through PortAudio, in the module's sample format, one frame at a
// time. Reading waits until the device has captured a frame; writing waits
// until the device has room for one, so the device's clock paces the caller.
//
// On a machine without a sound device, Open fails with a message that says
// so; nothing else is touched.
//
// Threads: one thread at a time per stream. PortAudio's initialisation is
// counted under a lock of the module's, since PortAudio's own count is not
// safe against concurrent callers.
#pragma once

#include <cstdint>
#include <string>

namespace veq::audio_components {

enum class DeviceDirection { kInput, kOutput };

class SoundDeviceStream {
 public:
  SoundDeviceStream() = default;
  ~SoundDeviceStream();
  SoundDeviceStream(const SoundDeviceStream&) = delete;
  SoundDeviceStream& operator=(const SoundDeviceStream&) = delete;

  // Opens and starts a stream on the default device of `direction`.
  bool Open(DeviceDirection direction, std::string* error);
  void Close();
  bool IsOpen() const { return stream_ != nullptr; }
  // Stops an open stream once what it holds has played, and starts it
  // again; a stopped output device plays nothing and calls for nothing.
  void Stop();
  bool Start(std::string* error);

  // One frame of kFrameSamples samples.
  bool ReadFrame(int16_t* samples);
  bool WriteFrame(const int16_t* samples);

 private:
  void* stream_ = nullptr;  // PaStream
  bool initialized_ = false;
};

// Whether a default device of `direction` exists; `error` says why not. The
// answer is reused for a few seconds (kProbeReuse).
bool SoundDeviceAvailable(DeviceDirection direction, std::string* error);

}  // namespace veq::audio_components
