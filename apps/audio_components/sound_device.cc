/*
 * Moves audio frames to or from the default device with PortAudio's blocking calls, and answers
 * whether such a device exists. An open stream holds one PortAudio initialisation until Close
 * gives it back; a probe takes one and returns it before it leaves. Both change that count under
 * one lock shared by all streams. Open must succeed before frames can pass; Stop and Start then
 * pause and resume without closing the stream.
 */
#include "apps/audio_components/sound_device.h"

#include <portaudio.h>

#include <chrono>

#include "apps/audio_components/pcm_format.h"
#include "platform/mutex.h"

namespace veq::audio_components {

namespace {

// A probe's answer is reused for a while: the library opens a pool of
// renderers at once, and every probe makes PortAudio scan the system anew.
constexpr std::chrono::seconds kProbeReuse{5};

// A failed probe is kept and reused like a successful one, with its error text. Until done is set,
// when means nothing and the age test is skipped.
struct Probe {
  bool done = false;
  bool found = false;
  std::string error;
  std::chrono::steady_clock::time_point when;
};

// Guards PortAudio's initialisation count and the probes.
platform::Mutex thePortAudioLock;
Probe theProbes[2] GUARDED_BY(thePortAudioLock);  // by DeviceDirection

bool Initialize(std::string* error) {
  platform::MutexLock hold(&thePortAudioLock);
  const PaError result = Pa_Initialize();
  if (result == paNoError) return true;
  *error = std::string("sound system unavailable: ") + Pa_GetErrorText(result);
  return false;
}

void Terminate() {
  platform::MutexLock hold(&thePortAudioLock);
  Pa_Terminate();
}

const char* DirectionName(DeviceDirection direction) {
  return direction == DeviceDirection::kInput ? "input" : "output";
}

// The default device of `direction`, or paNoDevice. PortAudio initialised.
PaDeviceIndex DefaultDevice(DeviceDirection direction) {
  return direction == DeviceDirection::kInput ? Pa_GetDefaultInputDevice()
                                              : Pa_GetDefaultOutputDevice();
}

}  // namespace

SoundDeviceStream::~SoundDeviceStream() { Close(); }

// Ends with either a started stream or nothing held: failures after Initialize go through Close,
// which gives the initialisation back. The Close at the top lets an open object be opened again,
// even in the other direction.
bool SoundDeviceStream::Open(DeviceDirection direction, std::string* error) {
  Close();
  if (!Initialize(error)) return false;
  initialized_ = true;
  const PaDeviceIndex device = DefaultDevice(direction);
  // A null info stands for both no default device and one PortAudio cannot describe, so a single
  // test covers them.
  const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
  if (info == nullptr) {
    *error = std::string("no sound ") + DirectionName(direction) + " device";
    Close();
    return false;
  }
  PaStreamParameters parameters{};
  parameters.device = device;
  parameters.channelCount = kChannels;
  parameters.sampleFormat = paInt16;
  const bool input = direction == DeviceDirection::kInput;
  parameters.suggestedLatency =
      input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
  PaStream* stream = nullptr;
  // The null callback selects blocking reads and writes. One of the two parameter pointers is
  // null, which makes the stream one-way.
  PaError result = Pa_OpenStream(&stream, input ? &parameters : nullptr,
                                 input ? nullptr : &parameters, kSampleRateHz, kFrameSamples,
                                 paClipOff, nullptr, nullptr);
  if (result == paNoError) {
    result = Pa_StartStream(stream);
    // stream_ is not set yet, so the Close below cannot reach this stream.
    if (result != paNoError) Pa_CloseStream(stream);
  }
  // The message is built before Close, because info belongs to PortAudio and may be gone after the
  // last Pa_Terminate.
  if (result != paNoError) {
    *error = std::string("cannot open the sound ") + DirectionName(direction) + " device " +
             info->name + ": " + Pa_GetErrorText(result);
    Close();
    return false;
  }
  stream_ = stream;
  return true;
}

// May be called twice or after a failed Open, since each half checks and clears its own member.
// The stream goes first, as PortAudio's stream calls need an initialised library.
void SoundDeviceStream::Close() {
  if (stream_ != nullptr) {
    PaStream* stream = stream_;
    stream_ = nullptr;
    Pa_StopStream(stream);
    Pa_CloseStream(stream);
  }
  if (initialized_) {
    initialized_ = false;
    Terminate();
  }
}

// stream_ stays set, so IsOpen remains true; until Start, PortAudio refuses transfers and the
// frame calls return false.
void SoundDeviceStream::Stop() {
  if (stream_ != nullptr) Pa_StopStream(stream_);
}

bool SoundDeviceStream::Start(std::string* error) {
  if (stream_ == nullptr) {
    *error = "the sound stream is not open";
    return false;
  }
  const PaError result = Pa_StartStream(stream_);
  // A stream that is already running counts as started.
  if (result == paNoError || result == paStreamIsNotStopped) return true;
  *error = std::string("cannot start the sound stream again: ") + Pa_GetErrorText(result);
  return false;
}

bool SoundDeviceStream::ReadFrame(int16_t* samples) {
  if (stream_ == nullptr) return false;
  const PaError result = Pa_ReadStream(stream_, samples, kFrameSamples);
  // An overflow lost older input; this frame is still good.
  return result == paNoError || result == paInputOverflowed;
}

bool SoundDeviceStream::WriteFrame(const int16_t* samples) {
  if (stream_ == nullptr) return false;
  const PaError result = Pa_WriteStream(stream_, samples, kFrameSamples);
  // An underflow means a gap came before this frame; the frame itself was accepted.
  return result == paNoError || result == paOutputUnderflowed;
}

bool SoundDeviceAvailable(DeviceDirection direction, std::string* error) {
  const auto now = std::chrono::steady_clock::now();
  platform::MutexLock hold(&thePortAudioLock);
  Probe& probe = theProbes[direction == DeviceDirection::kInput ? 0 : 1];
  // An answer exactly 5 s old is still reused. A caller that waited for the lock during another's
  // probe finds a small or even negative age here and reuses that result.
  if (!probe.done || now - probe.when > kProbeReuse) {
    // The lock is already held, so PortAudio is called directly; Initialize and Terminate would
    // take it again.
    const PaError result = Pa_Initialize();
    if (result != paNoError) {
      probe.found = false;
      probe.error = std::string("sound system unavailable: ") + Pa_GetErrorText(result);
    } else {
      const PaDeviceIndex device = DefaultDevice(direction);
      probe.found = device != paNoDevice && Pa_GetDeviceInfo(device) != nullptr;
      probe.error = std::string("no sound ") + DirectionName(direction) + " device";
      Pa_Terminate();
    }
    probe.done = true;
    probe.when = now;
  }
  if (!probe.found) *error = probe.error;
  return probe.found;
}

}  // namespace veq::audio_components
