// AudioCapture: drives the capture component (kCaptureComponentId) for the
// phone and owns the frame block the component captures into.
//
// Threads: the phone calls every operation from one thread at a time (the
// host's thread, or a P2P thread that reports a channel open); the wrapper
// takes no lock. Frames reach the sink on the component's own thread; once Stop
// or Close returns none arrives any more.
#pragma once

#include <cstdint>

#include "audio/component_interfaces.h"

namespace veq {

class AudioCapture {
 public:
  AudioCapture() = default;
  ~AudioCapture();  // performs Close

  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;

  // Takes a fresh capture component and hands it a zeroed frame block. False
  // when a component is held already, or none can be had. True also when the
  // component's own Open fails; Start then always fails.
  bool Open();

  // Releases the component and frees the frame block. Always true.
  bool Close();

  // False unless the component's Open succeeded; otherwise the component's
  // Start(sink), and started when that succeeds.
  bool Start(ICaptureSink* sink);

  // The component's Stop result (false without a component); not started
  // afterwards in either case.
  bool Stop();

  bool IsStarted() const { return started_; }

 private:
  ICaptureComponent* component_ = nullptr;
  uint8_t* frameBlock_ = nullptr;  // kCaptureBlockBytes, owned
  bool ready_ = false;    // the component's Open succeeded
  bool started_ = false;  // the component's Start succeeded, no Stop since
};

}  // namespace veq
