// The module's report for VeqComponentsReport: one JSON object with a member
// per role ("codec", "capture", "render"), each holding that role's counters
// (audio_counters.h), and:
//   codec.encoder_stream    stream id of the latest encoder, as a number
//   codec.streams           [{id, packets, concealed, lost, late}] received
//   capture.backend         silence, file or device (the current setting)
//   capture.epoch_ms        monotonic time of the first sample of the latest
//                           capture start: sample s was captured s / 16 ms later
//   render.backend          null, file or device (the current setting)
//   render.epoch_ms         monotonic time of the latest output run's first
//                           frame: output sample s was played s / 16 ms later
//   render.end_ms           when the latest finished run ended
//   render.running          whether an output run is going
//   render.parked           whether its thread waits for a channel to start
//   render.samples_played, silence_samples, underruns, overflow_samples,
//   shrink_samples, depth_ms  the render queues, summed
//   render.channels         [{number, active, depth_ms, played, silence,
//                           underruns, overflow, shrink}] the live ones
// Times are milliseconds of CLOCK_MONOTONIC.
//
// Threads: any.
#pragma once

#include <cstdint>

namespace veq::audio_components {

// Writes the report, zero-terminated, into `buffer`. Returns its length, or
// -1 when it does not fit (the buffer then holds an empty text).
int32_t WriteReport(char* buffer, int32_t capacity);

}  // namespace veq::audio_components
