// What the audio components did, for VeqComponentsReport: one group of
// counters per role for the whole module, and a small table of the received
// streams. Each group is an array indexed by its enumeration, so that the
// report and the reset walk it by name.
//
// Threads: any. The counters are atomics; the stream table is guarded by a
// lock of its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/mutex.h"

namespace veq::audio_components {

enum CodecCounter : int32_t {
  kCodecInstances,      // codec instances made
  kFramesEncoded,
  kBytesEncoded,        // payload bytes, header included
  kEncodeFailures,
  kPacketsDecoded,      // packets whose audio was put out
  kFramesConcealed,     // lost frames filled by the decoder
  kFramesLost,          // lost frames beyond what one packet may conceal
  kPacketsLate,         // duplicates and packets older than the last one
  kPacketsMalformed,    // too short for a payload
  kDecodeFailures,      // Opus refused the packet; concealed instead
  kStreamResyncs,       // a stream that jumped too far ahead and restarted
  kLinkBlocksSent,      // link blocks put into sent packets (link_feedback.h)
  kLinkReportsSent,     // of them, with a receiver report
  kLinkReportsReceived, // reports on our stream from a receiver, new windows only
  kEncoderChanges,      // the encoder's targets changed after a report
  // Time spent in the encoder's and the decoders' calls, the output clock's
  // concealment included: wall-clock time around each call, so a thread put
  // off the processor inside one counts too.
  kEncodeNanoseconds,
  kDecodeNanoseconds,
  kCodecCounterCount
};

enum CaptureCounter : int32_t {
  kCaptureInstances,
  kCaptureStarts,
  kCaptureStops,
  kCaptureOpenFailures,
  kFramesDelivered,
  kFileFrames,
  kSilenceFrames,       // silence sources, and a file's end when not looping
  kDeviceFrames,
  kReadFailures,        // a source that failed; silence was sent instead
  kCaptureClockResyncs, // pacing that fell more than a second behind
  kEchoFramesCancelled, // frames through the echo canceller
  kEchoReferenceMissing,// frames processed without an output frame: silence instead
  kCaptureCounterCount
};

enum RenderCounter : int32_t {
  kRenderInstances,
  kRenderOpens,
  kRenderOpenFailures,
  kRenderStarts,
  kRenderStartFailures, // the output could not be started
  kRenderStops,
  kRenderWrites,
  kRejectedWrites,      // not started, or not whole samples
  kFramesOut,           // mixed frames given to the output
  kOutputFailures,      // frames the output did not take
  kRenderClockResyncs,  // output pacing that fell more than a second behind
  // Frames of the output's timeline that fell due unwritten (the output
  // parked, or its thread late when the capture's clock took it over),
  // written as silence so that the timeline goes on unbroken.
  kFramesSkipped,
  kRenderCounterCount
};

template <int32_t Count>
struct CounterGroup {
  std::atomic<int64_t> values[Count] = {};

  std::atomic<int64_t>& operator[](int32_t index) { return values[index]; }
  int64_t Get(int32_t index) const { return values[index].load(); }
  void Reset() {
    for (auto& value : values) value = 0;
  }
};

// The counters of one received stream.
struct StreamCounters {
  uint32_t id = 0;
  int64_t packets = 0;
  int64_t concealed = 0;
  int64_t lost = 0;
  int64_t late = 0;
};

constexpr int32_t kMaxReportedStreams = 16;

class StreamCounterTable {
 public:
  // Adds to the counters of stream `delta.id`; a new stream takes the place of
  // the one seen least recently when the table is full.
  void Add(const StreamCounters& delta);
  // Copies up to kMaxReportedStreams entries into `out`; returns how many.
  int32_t Snapshot(StreamCounters* out) const;
  void Clear();

 private:
  mutable platform::Mutex lock_;
  StreamCounters streams_[kMaxReportedStreams] GUARDED_BY(lock_);
  int64_t lastUse_[kMaxReportedStreams] GUARDED_BY(lock_) = {};
  int32_t count_ GUARDED_BY(lock_) = 0;
  int64_t uses_ GUARDED_BY(lock_) = 0;
};

struct ModuleCounters {
  CounterGroup<kCodecCounterCount> codec;
  CounterGroup<kCaptureCounterCount> capture;
  CounterGroup<kRenderCounterCount> render;
  std::atomic<uint32_t> encoderStream{0};     // stream id of the latest encoder
  // What the latest encoder uses now, and the worst loss the receivers of its
  // stream reported (percent, -1 before any report).
  std::atomic<int32_t> encoderBitrate{0};
  std::atomic<int32_t> encoderLossPercent{0};
  std::atomic<bool> encoderFec{false};
  std::atomic<double> reportedLossPercent{-1.0};
  std::atomic<double> captureEpochMs{0.0};    // first sample of the latest capture start
  std::atomic<double> renderEpochMs{0.0};     // first frame of the latest output run
  std::atomic<double> renderEndMs{0.0};       // the end of the latest finished run
  StreamCounterTable streams;
};

// The module's counters.
ModuleCounters& Counters();

// Every counter back to zero and the stream table emptied; the times and the
// encoder's stream stay.
void ResetCounters();

// The names of the counters in the report, in enumeration order.
const char* CodecCounterName(int32_t index);
const char* CaptureCounterName(int32_t index);
const char* RenderCounterName(int32_t index);

}  // namespace veq::audio_components
