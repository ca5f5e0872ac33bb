// Steering and counters of the test components module, for tests that load it
// into their own process: dlsym "VeqTestComponentsControl" and use the object
// it returns. Hosts that load the module by name use the generic entries of
// apps/components_api.h instead.
//
// The components (ids from audio/component_interfaces.h):
// - capture: once started, reports frames of `frameBytes` bytes every
//   `frameMs` milliseconds from a thread of its own (paced on absolute time),
//   written into the frame block it was given, each a test frame
//   (test_frame_pattern.h) of the current source tag and a running number;
//   with `frameClock` it calls the sink's OnFrameClock after each report, as
//   a component would that plays the call on the same clock (the library
//   then receives the call's data on this thread);
// - render: counts and keeps what it was given, and which sources it came from;
// - codec 1, 2, 3, one per form: identity copies unless steered.
// Every factory, Initialize and component operation can be made to fail.
//
// Threads: any. Knobs and counters are atomics; the texts and tables below
// `lock` are guarded by it. The module's components read the knobs as they
// run, so a test sets them before the operation it steers.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "apps/test_components/test_frame_pattern.h"
#include "audio/component_interfaces.h"
#include "platform/mutex.h"

namespace veq::test_components {

constexpr int32_t kDefaultFrameMs = 10;       // milliseconds between frames
constexpr int32_t kDefaultFrameBytes = 320;   // bytes per frame
constexpr int32_t kMaxSources = 16;           // sources the render side tells apart
constexpr int32_t kCodecCount = 3;

// What a factory and an instance's life did; the same for every component.
struct LifeControl {
  std::atomic<bool> factoryFails{false};
  std::atomic<bool> initializeFails{false};
  std::atomic<int32_t> made{0};         // instances the factory returned
  std::atomic<int32_t> destroyed{0};    // instances whose last reference went
  std::atomic<int32_t> addRefs{0};
  std::atomic<int32_t> releases{0};
  std::atomic<int32_t> initializeCalls{0};

  int32_t Live() const { return made.load() - destroyed.load(); }
  void Reset() {
    factoryFails = false;
    initializeFails = false;
    made = 0;
    destroyed = 0;
    addRefs = 0;
    releases = 0;
    initializeCalls = 0;
  }
};

struct CaptureControl {
  LifeControl life;
  std::atomic<bool> openFails{false};
  std::atomic<bool> startFails{false};
  std::atomic<bool> stopFails{false};
  std::atomic<int32_t> frameMs{kDefaultFrameMs};
  std::atomic<int32_t> frameBytes{kDefaultFrameBytes};
  std::atomic<bool> frameClock{true};
  std::atomic<int32_t> setBuffersCalls{0};
  std::atomic<int32_t> openCalls{0};
  std::atomic<int32_t> startCalls{0};
  std::atomic<int32_t> stopCalls{0};
  std::atomic<bool> blockWasZeroed{false};   // the block of the last SetBuffers was all zero
  std::atomic<bool> openGotBlock{false};     // the last Open got the SetBuffers block
  std::atomic<int64_t> framesCaptured{0};
  std::atomic<uint32_t> nextSequence{0};     // running frame number, module-wide

  void Reset() {
    life.Reset();
    openFails = false;
    startFails = false;
    stopFails = false;
    frameMs = kDefaultFrameMs;
    frameBytes = kDefaultFrameBytes;
    frameClock = true;
    setBuffersCalls = 0;
    openCalls = 0;
    startCalls = 0;
    stopCalls = 0;
    blockWasZeroed = false;
    openGotBlock = false;
    framesCaptured = 0;
    nextSequence = 0;
  }
};

struct RenderControl {
  LifeControl life;
  std::atomic<bool> openFails{false};
  std::atomic<bool> startFails{false};
  std::atomic<bool> writeFails{false};
  std::atomic<bool> stopFails{false};
  std::atomic<int32_t> openCalls{0};
  std::atomic<int32_t> startCalls{0};
  std::atomic<int32_t> writeCalls{0};
  std::atomic<int32_t> stopCalls{0};
  std::atomic<int32_t> openArguments[4] = {};  // of the last Open
  std::atomic<int64_t> bytesWritten{0};

  void Reset() {
    life.Reset();
    openFails = false;
    startFails = false;
    writeFails = false;
    stopFails = false;
    openCalls = 0;
    startCalls = 0;
    writeCalls = 0;
    stopCalls = 0;
    for (auto& argument : openArguments) argument = 0;
    bytesWritten = 0;
  }
};

enum class CodecMode : int32_t {
  kIdentity = 0,  // copies the input (up to the output's limit)
  kFixed = 1,     // succeeds with `value` bytes of filler (the length is `value`)
  kFail = 2,      // codec 1: writes `value` into the cell, returns false;
                  // codecs 2 and 3: return `value` (0 or negative for a failure)
};

struct CodecControl {
  LifeControl life;
  std::atomic<CodecMode> mode{CodecMode::kIdentity};
  std::atomic<int32_t> value{0};
  std::atomic<int32_t> encodeCalls{0};
  std::atomic<int32_t> decodeCalls{0};
  std::atomic<int32_t> lastInputLength{-1};
  std::atomic<int32_t> releaseStamp{0};  // when its last instance went (see releaseClock)

  void Reset() {
    life.Reset();
    mode = CodecMode::kIdentity;
    value = 0;
    encodeCalls = 0;
    decodeCalls = 0;
    lastInputLength = -1;
    releaseStamp = 0;
  }
};

struct SourceStats {
  char tag[kFrameTagBytes + 1];
  int64_t frames;
  uint32_t lastSequence;
  int64_t gaps;     // frames whose number did not follow the previous one
  int64_t damaged;  // frames whose filler was not intact
};

struct TestComponentsControl {
  CaptureControl capture;
  RenderControl render;
  CodecControl codecs[kCodecCount];  // codec 1, codec 2, codec 3
  std::atomic<int32_t> releaseClock{0};  // stamps CodecControl::releaseStamp
  std::atomic<int64_t> framesRendered{0};
  std::atomic<int64_t> unrecognisedWrites{0};  // writes that were no test frame

  platform::Mutex lock;
  char source[kFrameTagBytes + 1] GUARDED_BY(lock) = {};  // tag of the captured frames
  SourceStats sources[kMaxSources] GUARDED_BY(lock) = {};
  int32_t sourceCount GUARDED_BY(lock) = 0;
  uint8_t lastWrite[kMaxDecodedBytes] GUARDED_BY(lock) = {};
  int32_t lastWriteLength GUARDED_BY(lock) = 0;

  // Knobs to their defaults and counters to zero; the source tag stays.
  void Reset() {
    capture.Reset();
    render.Reset();
    for (auto& codec : codecs) codec.Reset();
    releaseClock = 0;
    framesRendered = 0;
    unrecognisedWrites = 0;
    platform::MutexLock hold(&lock);
    std::memset(sources, 0, sizeof(sources));
    sourceCount = 0;
    lastWriteLength = 0;
  }

  void SetSource(const char* tag) {
    platform::MutexLock hold(&lock);
    std::memset(source, 0, sizeof(source));
    std::memcpy(source, tag, strnlen(tag, kFrameTagBytes));
  }

  // Copies the last write into `out` (kMaxDecodedBytes); returns its length.
  int32_t LastWrite(uint8_t* out) {
    platform::MutexLock hold(&lock);
    std::memcpy(out, lastWrite, static_cast<size_t>(lastWriteLength));
    return lastWriteLength;
  }

  // The statistics of `tag`; false when no frame of it was rendered.
  bool Source(const char* tag, SourceStats* out) {
    platform::MutexLock hold(&lock);
    for (int32_t i = 0; i < sourceCount; ++i) {
      if (std::strncmp(sources[i].tag, tag, kFrameTagBytes) == 0) {
        *out = sources[i];
        return true;
      }
    }
    return false;
  }
};

constexpr char kTestComponentsControlName[] = "VeqTestComponentsControl";
using TestComponentsControlFunction = TestComponentsControl* (*)();

}  // namespace veq::test_components
