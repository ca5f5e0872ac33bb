#include "apps/audio_components/audio_report.h"

#include <cstdarg>
#include <cstdio>

#include "apps/audio_components/audio_counters.h"
#include "apps/audio_components/audio_settings.h"
#include "apps/audio_components/capture_processing.h"
#include "apps/audio_components/output_mixer.h"
#include "apps/audio_components/pcm_format.h"

namespace veq::audio_components {

namespace {

constexpr int32_t kMaxReportedChannels = 16;

// Appends to a bounded text; remembers when it ran out of room.
struct Writer {
  char* buffer;
  int32_t capacity;
  int32_t length = 0;
  bool full = false;

  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // Once a piece has failed, later and shorter ones are dropped too, so that the text never goes
    // on after a gap.
    if (full) return;
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vsnprintf(buffer + length, static_cast<size_t>(capacity - length),
                                       format, arguments);
    va_end(arguments);
    // vsnprintf returns the length the text needs without its terminator, so a result equal to the
    // room left is already cut short: with 3 bytes left, "ab" fits and "abc" does not.
    if (written < 0 || written >= capacity - length) {
      full = true;
      return;
    }
    length += written;
  }
};

// Count comes from the group's type and bounds the index for both values and names, so `name` must
// be the function of the same group.
template <int32_t Count>
void AddGroup(Writer& out, const CounterGroup<Count>& group, const char* (*name)(int32_t)) {
  for (int32_t i = 0; i < Count; ++i) {
    out.Add("%s\"%s\":%lld", i == 0 ? "" : ",", name(i), static_cast<long long>(group.Get(i)));
  }
}

void AddCodec(Writer& out, ModuleCounters& counters) {
  out.Add("\"codec\":{");
  AddGroup(out, counters.codec, &CodecCounterName);
  out.Add(",\"encoder_stream\":%u,\"encoder\":{\"bitrate\":%d,\"loss_percent\":%d,"
          "\"fec\":%s,\"reported_loss_percent\":%.1f},\"streams\":[",
          counters.encoderStream.load(), counters.encoderBitrate.load(),
          counters.encoderLossPercent.load(), counters.encoderFec.load() ? "true" : "false",
          counters.reportedLossPercent.load());
  StreamCounters streams[kMaxReportedStreams];
  const int32_t count = counters.streams.Snapshot(streams);
  for (int32_t i = 0; i < count; ++i) {
    const StreamCounters& s = streams[i];
    out.Add("%s{\"id\":%u,\"packets\":%lld,\"concealed\":%lld,\"lost\":%lld,\"late\":%lld}",
            i == 0 ? "" : ",", s.id, static_cast<long long>(s.packets),
            static_cast<long long>(s.concealed), static_cast<long long>(s.lost),
            static_cast<long long>(s.late));
  }
  out.Add("]}");
}

void AddCapture(Writer& out, ModuleCounters& counters, const AudioSettings& settings) {
  out.Add("\"capture\":{\"backend\":\"%s\",\"echo_cancel\":%s,",
          CaptureBackendName(settings.capture.backend),
          EchoCancelOn(settings.capture) ? "true" : "false");
  AddGroup(out, counters.capture, &CaptureCounterName);
  out.Add(",\"epoch_ms\":%.3f}", counters.captureEpochMs.load());
}

void AddRender(Writer& out, ModuleCounters& counters, const AudioSettings& settings) {
  OutputMixer& mixer = OutputMixer::Instance();
  ChannelReport channels[kMaxReportedChannels];
  RenderQueueStats total;
  const int32_t count = mixer.Describe(channels, kMaxReportedChannels, &total);
  out.Add("\"render\":{\"backend\":\"%s\",", RenderBackendName(settings.render.backend));
  AddGroup(out, counters.render, &RenderCounterName);
  out.Add(",\"samples_played\":%lld,\"silence_samples\":%lld,\"underruns\":%lld,"
          "\"overflow_samples\":%lld,\"shrink_samples\":%lld,\"depth_ms\":%.1f,",
          static_cast<long long>(total.samplesPlayed),
          static_cast<long long>(total.silenceSamples), static_cast<long long>(total.underruns),
          static_cast<long long>(total.overflowSamples),
          static_cast<long long>(total.shrinkSamples), MsForSamples(total.depthSamples));
  out.Add("\"epoch_ms\":%.3f,\"end_ms\":%.3f,\"running\":%s,\"parked\":%s,\"channels\":[",
          counters.renderEpochMs.load(), counters.renderEndMs.load(),
          mixer.Running() ? "true" : "false", mixer.Parked() ? "true" : "false");
  for (int32_t i = 0; i < count; ++i) {
    const RenderQueueStats& s = channels[i].stats;
    out.Add("%s{\"number\":%d,\"active\":%s,\"depth_ms\":%.1f,\"played\":%lld,\"silence\":%lld,"
            "\"underruns\":%lld,\"overflow\":%lld,\"shrink\":%lld,\"clock_concealed\":%lld,"
            "\"stretches\":%lld,\"target_ms\":%.1f,\"jitter_ms\":%.1f}",
            i == 0 ? "" : ",", channels[i].number, channels[i].active ? "true" : "false",
            MsForSamples(s.depthSamples), static_cast<long long>(s.samplesPlayed),
            static_cast<long long>(s.silenceSamples), static_cast<long long>(s.underruns),
            static_cast<long long>(s.overflowSamples), static_cast<long long>(s.shrinkSamples),
            static_cast<long long>(s.clockConcealed), static_cast<long long>(s.stretches),
            MsForSamples(s.targetSamples), s.jitterMs);
  }
  out.Add("]}");
}

}  // namespace

int32_t WriteReport(char* buffer, int32_t capacity) {
  if (buffer == nullptr || capacity <= 0) return -1;
  ModuleCounters& counters = Counters();
  // One copy serves both roles, so the two backends named come from the same state of the settings
  // even if they are changed meanwhile.
  const AudioSettings settings = CurrentSettings();
  Writer out{buffer, capacity};
  out.Add("{");
  AddCodec(out, counters);
  out.Add(",");
  AddCapture(out, counters, settings);
  out.Add(",");
  AddRender(out, counters, settings);
  out.Add("}");
  // A cut JSON text could not be parsed, so the caller gets an empty one.
  if (out.full) {
    buffer[0] = '\0';
    return -1;
  }
  return out.length;
}

}  // namespace veq::audio_components
