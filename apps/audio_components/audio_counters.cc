#include "apps/audio_components/audio_counters.h"

namespace veq::audio_components {

namespace {

ModuleCounters theCounters;

const char* const kCodecNames[] = {
    "instances",      "frames_encoded",  "bytes_encoded",     "encode_failures",
    "packets_decoded", "frames_concealed", "frames_lost",      "packets_late",
    "packets_malformed", "decode_failures", "stream_resyncs",
    "link_blocks_sent", "link_reports_sent", "link_reports_received", "encoder_changes",
    "encode_ns",      "decode_ns",
};
const char* const kCaptureNames[] = {
    "instances",    "starts",       "stops",          "open_failures", "frames",
    "file_frames",  "silence_frames", "device_frames", "read_failures", "clock_resyncs",
    "echo_frames_cancelled", "echo_reference_missing",
};
const char* const kRenderNames[] = {
    "instances",     "opens",     "open_failures", "starts",          "start_failures",
    "stops",         "writes",    "rejected_writes", "frames_out",    "output_failures",
    "clock_resyncs", "frames_skipped",
};
// These compare lengths only: a counter added without its name stops the build, but names in the
// wrong order pass and would label the wrong values.
static_assert(sizeof(kCodecNames) / sizeof(kCodecNames[0]) == kCodecCounterCount, "");
static_assert(sizeof(kCaptureNames) / sizeof(kCaptureNames[0]) == kCaptureCounterCount, "");
static_assert(sizeof(kRenderNames) / sizeof(kRenderNames[0]) == kRenderCounterCount, "");

}  // namespace

void StreamCounterTable::Add(const StreamCounters& delta) {
  platform::MutexLock hold(&lock_);
  ++uses_;
  int32_t slot = -1;
  for (int32_t i = 0; i < count_ && slot < 0; ++i) {
    if (streams_[i].id == delta.id) slot = i;
  }
  if (slot < 0) {
    if (count_ < kMaxReportedStreams) {
      slot = count_++;
    } else {
      // lastUse_ holds the value of uses_ at each slot's latest Add, so the smallest is the
      // stalest: with 5, 2 and 9 the second slot is taken over and its sums are dropped.
      slot = 0;
      for (int32_t i = 1; i < count_; ++i) {
        if (lastUse_[i] < lastUse_[slot]) slot = i;
      }
    }
    streams_[slot] = StreamCounters{};
    streams_[slot].id = delta.id;
  }
  StreamCounters& s = streams_[slot];
  s.packets += delta.packets;
  s.concealed += delta.concealed;
  s.lost += delta.lost;
  s.late += delta.late;
  lastUse_[slot] = uses_;
}

int32_t StreamCounterTable::Snapshot(StreamCounters* out) const {
  platform::MutexLock hold(&lock_);
  for (int32_t i = 0; i < count_; ++i) out[i] = streams_[i];
  return count_;
}

void StreamCounterTable::Clear() {
  platform::MutexLock hold(&lock_);
  // Old entries may stay in the arrays, since Add blanks a slot before it hands it out again.
  count_ = 0;
  uses_ = 0;
}

ModuleCounters& Counters() { return theCounters; }

void ResetCounters() {
  theCounters.codec.Reset();
  theCounters.capture.Reset();
  theCounters.render.Reset();
  theCounters.streams.Clear();
}

const char* CodecCounterName(int32_t index) { return kCodecNames[index]; }
const char* CaptureCounterName(int32_t index) { return kCaptureNames[index]; }
const char* RenderCounterName(int32_t index) { return kRenderNames[index]; }

}  // namespace veq::audio_components
