// The audio components that sibling modules of the host process provide,
// found through the component registry by ComponentId. Every component's
// first three operations are AddRef, Initialize and Release.
//
// Threads: the library makes components and calls their capture and render
// operations on the host's thread and on the P2P threads that report a
// channel's state, one thread at a time for any one instance; Encode on the
// capture component's thread; Decode and Write on the P2P dispatcher thread.
// The capture component reports frames on a thread of its own choosing. Once
// its Stop or Release returns it reports no further frame, so its caller must
// not hold a lock that the sink takes while it calls them.
#pragma once

#include <cstdint>

#include "support/component.h"

namespace veq {

constexpr ComponentId kCaptureComponentId = 1891843;
constexpr ComponentId kRenderComponentId = 6289527;
constexpr ComponentId kCodec1ComponentId = 12091636;
constexpr ComponentId kCodec2ComponentId = 21753298;
constexpr ComponentId kCodec3ComponentId = 2408047;

constexpr int32_t kCaptureFrameBytes = 528;
constexpr int32_t kCaptureFrameCount = 15;
constexpr int32_t kCaptureBlockBytes = kCaptureFrameBytes * kCaptureFrameCount;  // 7920
constexpr int32_t kMaxEncodedBytes = 1008;
constexpr int32_t kMaxDecodedBytes = 1020;

// The phone's view for captured frames; the component calls the third
// operation for every frame. A component whose thread also plays the call's
// audio, one frame per period on the same clock, may call the first
// operation once a frame, after OnCaptureFrame and just before it takes the
// next frame to play: the phone then takes what the network delivered for
// the call since the last frame and hands it to the renderers on that
// thread, so it is heard at this frame, and the library's receive thread
// sleeps while the ticks go on. A component that never calls it, or that
// plays on a clock of its own, is served by the receive thread as before.
// The same rules hold for it as for OnCaptureFrame: it comes from the frame
// thread, and never once Stop or Release has returned.
class ICaptureSink {
 public:
  virtual void OnFrameClock() {}                                    // 1
  virtual void Reserved2(intptr_t) {}                               // 2
  virtual void OnCaptureFrame(const uint8_t* frame, int32_t length) = 0;  // 3

 protected:
  ~ICaptureSink() = default;
};

class ICaptureComponent : public IComponent {
 public:
  virtual bool Start(ICaptureSink* sink) = 0;                 // 4
  virtual bool Stop() = 0;                                    // 5
  virtual bool SetBuffers(uint8_t* frameBlock) = 0;           // 6
  virtual bool Open(int32_t unused, uint8_t* frameBlock) = 0; // 7

 protected:
  ~ICaptureComponent() = default;
};

class IRenderComponent : public IComponent {
 public:
  virtual bool Open(int32_t a, int32_t b, int32_t c, int32_t d) = 0;  // 4: called (0, 0, 1, 0)
  virtual bool Start() = 0;                                           // 5
  virtual bool Write(const uint8_t* samples, int32_t length) = 0;     // 6
  virtual bool Stop() = 0;                                            // 7

 protected:
  ~IRenderComponent() = default;
};

// Codec 1: the output length goes into a cell.
class ICodecWithLengthCell : public IComponent {
 public:
  virtual bool Encode(const uint8_t* input, int32_t inputLength, uint8_t* output,
                      int32_t* outputLength) = 0;  // 4
  virtual bool Decode(const uint8_t* input, int32_t inputLength, uint8_t* output,
                      int32_t* outputLength) = 0;  // 5

 protected:
  ~ICodecWithLengthCell() = default;
};

// Codecs 2 and 3: the output length is the result; 0 or less is failure.
class ICodecWithResult : public IComponent {
 public:
  virtual int32_t Encode(const uint8_t* input, int32_t inputLength, uint8_t* output) = 0;  // 4
  virtual int32_t Decode(const uint8_t* input, int32_t inputLength, uint8_t* output) = 0;  // 5

 protected:
  ~ICodecWithResult() = default;
};

}  // namespace veq
