// Opus alone on the demo's speech under random loss, without a call: what
// the module's choices of bitrate, expected loss and in-band redundancy are
// worth, frame by frame through the module's own encoder and decoder.
//
//   veq-audio-loss-sim [--speech WAV]... [--loss P,P,...] [--seeds N] [--json]
//
// Each loss pattern (every frame lost with probability P, from a seeded
// generator: the same patterns for every way) is played through:
//
//   fixed       the module before it followed the link: 24 kb/s, expected
//               loss 10 %, no redundancy, a lost frame concealed when due
//   conceal-R   R kb/s, expected loss P, a lost frame concealed when due
//   fec-R       R kb/s, expected loss P, in-band redundancy, and the receiver
//               one frame behind so the next packet's redundancy stands in
//               for a lost one
//   adaptive    the module as it runs: the receiver measures windows of the
//               stream, its reports reach a LinkAdapter 40 ms later, and the
//               encoder and the receiver's hold follow it
//
// and scored against the speech with the demo's segmental SNR (dB, higher is
// better) and log-spectral distance (dB, lower is better), averaged over the
// seeds. Exit status 2 on a bad flag or when the speech cannot be read.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "apps/audio_components/link_adapter.h"
#include "apps/audio_components/pcm_format.h"
#include "apps/audio_components/voice_decoder.h"
#include "apps/audio_components/voice_encoder.h"
#include "apps/audio_components/voice_payload.h"
#include "apps/demo/audio_metrics.h"
#include "apps/demo/signal_file.h"

namespace veq::audio_components {
namespace {

constexpr int32_t kReportDelayFrames = 4;  // a report's way back, 40 ms
constexpr uint32_t kSenderStream = 0x51;
constexpr uint32_t kReceiverStream = 0x52;

struct Way {
  std::string name;
  bool adaptive = false;
  bool fixed = false;
  int32_t bitrate = kDefaultBitrate;
  bool fec = false;
};

struct Score {
  double segSnr = 0;
  double lsd = 0;
  double fecShare = 0;  // of the frames sent with redundancy (adaptive)
  double kbps = 0;
};

std::vector<int16_t> ToSamples(const demo::Signal& signal) {
  std::vector<int16_t> samples(signal.size() / kFrameSamples * kFrameSamples);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(std::lround(std::fmax(-1.0, std::fmin(1.0, signal[i])) * 32767.0));
  }
  return samples;
}

// One run of `way` over the speech with the loss pattern `lost`.
Score Run(const Way& way, const std::vector<int16_t>& speech, const std::vector<bool>& lost,
          int32_t lossPercent) {
  CodecSettings settings;
  settings.adapt = way.adaptive;
  if (way.fixed) {
    settings.lossPercent = kDefaultLossPercent;
  } else if (!way.adaptive) {
    settings.bitrate = way.bitrate;
    settings.fec = way.fec;
    settings.lossPercent = lossPercent;
  }
  VoiceEncoder encoder;
  encoder.Open(settings, kSenderStream);
  LinkAdapter adapter(settings);
  VoiceStreamDecoder decoder;
  decoder.Open(kSenderStream);

  const int32_t frames = static_cast<int32_t>(speech.size() / kFrameSamples);
  // The receiver plays frame f - hold when frame f was just sent: one frame
  // behind while it holds a frame for redundancy. Taking up the hold costs
  // one frame of concealment played in between (the render queue's stretch).
  std::vector<int16_t> heard;
  std::deque<std::pair<int32_t, std::vector<uint8_t>>> waiting;  // received, in order
  std::deque<std::pair<int32_t, LinkReport>> reports;             // on their way back
  int64_t bytes = 0;
  int32_t fecFrames = 0;
  int32_t hold = way.fec ? 1 : 0;
  int32_t next = 0;  // the next frame to put out
  int16_t out[kMaxDecodedSamples];
  const auto decode = [&](const std::vector<uint8_t>& payload) {
    VoicePayload parsed;
    ParsePayload(payload.data(), static_cast<int32_t>(payload.size()), &parsed);
    DecodeOutcome outcome;
    decoder.Decode(parsed, out, &outcome);
    if (outcome.windowClosed) reports.emplace_back(0, outcome.report);
    heard.insert(heard.end(), out, out + outcome.samples);
    return outcome;
  };
  for (int32_t f = 0; f < frames; ++f) {
    const int64_t nowMs = static_cast<int64_t>(f) * kFrameMs;
    while (!reports.empty() && reports.front().first != 0 && reports.front().first <= f) {
      adapter.Note(kReceiverStream, reports.front().second, nowMs);
      reports.pop_front();
    }
    if (way.adaptive) encoder.Apply(adapter.Targets(nowMs));
    if (encoder.Targets().fec) ++fecFrames;
    LinkBlock block;
    block.fec = encoder.Targets().fec;
    uint8_t payload[kMaxEncodedBytes];
    const int32_t length = encoder.Encode(&speech[static_cast<size_t>(f) * kFrameSamples], payload,
                                          sizeof(payload), way.adaptive ? &block : nullptr);
    bytes += length;
    if (!lost[static_cast<size_t>(f)]) waiting.emplace_back(f, std::vector<uint8_t>(payload, payload + length));

    while (next <= f - hold) {
      while (!waiting.empty() && waiting.front().first < next) waiting.pop_front();
      const bool have = !waiting.empty() && waiting.front().first == next;
      const bool after = !waiting.empty() && waiting.front().first == next + 1 && hold > 0;
      if (have || after) {
        const DecodeOutcome outcome = decode(waiting.front().second);
        next = waiting.front().first + 1;
        waiting.pop_front();
        if (way.adaptive && outcome.redundancy && hold == 0) {
          // The stream now carries redundancy: hold a frame from here on.
          hold = 1;
          if (decoder.ConcealNext(false, out)) heard.insert(heard.end(), out, out + kFrameSamples);
        } else if (way.adaptive && !outcome.redundancy) {
          hold = 0;
        }
      } else {
        if (decoder.ConcealNext(true, out)) heard.insert(heard.end(), out, out + kFrameSamples);
        else heard.insert(heard.end(), kFrameSamples, 0);
        ++next;
      }
    }
    // The reports of this frame's decodes start their way back.
    for (auto& report : reports) {
      if (report.first == 0) report.first = f + kReportDelayFrames;
    }
  }

  demo::Signal reference(speech.size()), degraded(heard.size());
  for (size_t i = 0; i < speech.size(); ++i) reference[i] = speech[i] / 32768.0f;
  for (size_t i = 0; i < heard.size(); ++i) degraded[i] = heard[i] / 32768.0f;
  // Each window at its own lag: taking up or leaving the hold moves the rest
  // by a frame.
  const demo::Alignment alignment = demo::FindLag(reference, degraded, 0, SamplesForMs(60));
  const demo::LagTrack track = demo::TrackLag(reference, degraded, alignment.lag);
  const demo::Quality quality = demo::MeasureQuality(reference, degraded, track);
  Score score;
  score.segSnr = quality.segSnrDb;
  score.lsd = quality.lsdDb;
  score.fecShare = static_cast<double>(fecFrames) / frames;
  score.kbps = static_cast<double>(bytes) * 8.0 / (static_cast<double>(frames) * kFrameMs);
  return score;
}

std::vector<bool> Pattern(int32_t frames, int32_t percent, uint32_t seed) {
  std::mt19937 random(seed * 7919u + static_cast<uint32_t>(percent));
  std::uniform_int_distribution<int32_t> draw(0, 99);
  std::vector<bool> lost(static_cast<size_t>(frames));
  for (int32_t f = 0; f < frames; ++f) lost[static_cast<size_t>(f)] = draw(random) < percent;
  return lost;
}

int Usage(const char* why) {
  std::fprintf(stderr, "veq-audio-loss-sim: %s\n"
               "usage: veq-audio-loss-sim [--speech WAV]... [--loss P,P,...] [--seeds N] [--json]\n",
               why);
  return 2;
}

int Main(int argc, char** argv) {
  std::vector<std::string> files;
  std::vector<int32_t> losses = {0, 2, 3, 5, 10, 20};
  int32_t seeds = 3;
  bool json = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help") {
      std::printf("usage: veq-audio-loss-sim [--speech WAV]... [--loss P,P,...] [--seeds N] [--json]\n"
                  "Opus alone on speech under random loss: fixed settings, concealment and\n"
                  "in-band redundancy at 24 and 40 kb/s, and the module's adaptive settings.\n");
      return 0;
    }
    if (flag == "--version") {
      std::printf("veq-audio-loss-sim 1\n");
      return 0;
    }
    if (flag == "--json") {
      json = true;
      continue;
    }
    if (i + 1 >= argc) return Usage(("no value for " + flag).c_str());
    const std::string value = argv[++i];
    if (flag == "--speech") {
      files.push_back(value);
    } else if (flag == "--seeds") {
      char* end = nullptr;
      seeds = static_cast<int32_t>(std::strtol(value.c_str(), &end, 10));
      if (*end != '\0' || seeds < 1 || seeds > 100) return Usage("--seeds takes 1 to 100");
    } else if (flag == "--loss") {
      losses.clear();
      std::stringstream list(value);
      std::string item;
      while (std::getline(list, item, ',')) {
        char* end = nullptr;
        const long p = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || p < 0 || p > 50) return Usage("--loss takes 0 to 50");
        losses.push_back(static_cast<int32_t>(p));
      }
      if (losses.empty()) return Usage("--loss takes a list");
    } else {
      return Usage(("unknown flag " + flag).c_str());
    }
  }
#ifdef VEQ_SPEECH_FOLDER
  if (files.empty()) {
    files = {VEQ_SPEECH_FOLDER "/speech-a.wav", VEQ_SPEECH_FOLDER "/speech-b.wav"};
  }
#endif
  if (files.empty()) return Usage("no speech: give --speech");
  std::vector<std::vector<int16_t>> speeches;
  for (const std::string& file : files) {
    demo::Signal signal;
    std::string error;
    if (!demo::LoadSignal(file, &signal, &error)) return Usage(error.c_str());
    speeches.push_back(ToSamples(signal));
  }

  const std::vector<Way> ways = {
      {"fixed", false, true, kDefaultBitrate, false},
      {"conceal-24", false, false, 24000, false},
      {"fec-24", false, false, 24000, true},
      {"conceal-40", false, false, 40000, false},
      {"fec-40", false, false, kDefaultLossyBitrate, true},
      {"adaptive", true, false, kDefaultBitrate, false},
  };
  if (json) std::printf("[");
  else {
    std::printf("segSNR dB / LSD dB, mean of %d patterns on %zu recordings\n", seeds, speeches.size());
    std::printf("%6s", "loss");
    for (const Way& way : ways) std::printf("  %15s", way.name.c_str());
    std::printf("  %s\n", "adaptive: kb/s, frames with redundancy");
  }
  bool first = true;
  for (int32_t loss : losses) {
    std::vector<Score> sums(ways.size());
    int32_t runs = 0;
    for (const auto& speech : speeches) {
      const int32_t frames = static_cast<int32_t>(speech.size() / kFrameSamples);
      for (int32_t seed = 1; seed <= seeds; ++seed) {
        const std::vector<bool> lost = Pattern(frames, loss, static_cast<uint32_t>(seed));
        for (size_t w = 0; w < ways.size(); ++w) {
          const Score score = Run(ways[w], speech, lost, loss);
          sums[w].segSnr += score.segSnr;
          sums[w].lsd += score.lsd;
          sums[w].fecShare += score.fecShare;
          sums[w].kbps += score.kbps;
        }
        ++runs;
      }
    }
    if (json) {
      std::printf("%s{\"loss_percent\":%d", first ? "" : ",", loss);
      for (size_t w = 0; w < ways.size(); ++w) {
        std::printf(",\"%s\":{\"seg_snr_db\":%.3f,\"lsd_db\":%.3f,\"kbps\":%.2f,\"fec_share\":%.3f}",
                    ways[w].name.c_str(), sums[w].segSnr / runs, sums[w].lsd / runs,
                    sums[w].kbps / runs, sums[w].fecShare / runs);
      }
      std::printf("}");
    } else {
      std::printf("%5d%%", loss);
      for (size_t w = 0; w < ways.size(); ++w) {
        std::printf("  %7.2f / %5.2f", sums[w].segSnr / runs, sums[w].lsd / runs);
      }
      const Score& adaptive = sums.back();
      std::printf("  %.1f kb/s, %.0f %%\n", adaptive.kbps / runs, 100.0 * adaptive.fecShare / runs);
    }
    first = false;
  }
  if (json) std::printf("]\n");
  return 0;
}

}  // namespace
}  // namespace veq::audio_components

int main(int argc, char** argv) { return veq::audio_components::Main(argc, argv); }
