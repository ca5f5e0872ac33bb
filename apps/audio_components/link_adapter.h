// LinkAdapter: the encoder's settings from what the receivers of its stream
// report (link_feedback.h).
//
// Each receiver's reports of lost and late frames (both are gone for the
// listener) feed an estimate of its loss: it moves half-way towards a window
// that saw more loss and a third of the way towards one that saw less, so a
// link that worsens is met within a second and one that recovers is trusted
// after a few. The worst receiver heard from in the last kReporterTimeoutMs
// sets the targets:
//
// - expected loss: the estimate, rounded (0 on a clean link);
// - from kLossyOnPercent on, the higher bitrate (lossy_bitrate): at 10 ms
//   frames a lost frame costs the listener far more than the bits, and the
//   higher rate wins at every loss measured (veq-audio-loss-sim); back to the
//   base rate below kLossyOffPercent;
// - from kFecOnPercent on, in-band redundancy as well: below that, at our
//   frame size and rates, concealment at the same rate sounds better than
//   the redundancy brings back (veq-audio-loss-sim); off again below
//   kFecOffPercent. A receiver holds one frame more while it is on
//   (render_queue.h), and taking up or leaving that hold costs a frame, so
//   redundancy stays on or off for kFecDwellMs at least: a loss near the
//   threshold does not switch it back and forth.
//
// Without any report (a peer whose module sends none) the configured
// settings stay, as they were before receivers reported.
//
// Threads: one at a time (the codec component's encode lock).
#pragma once

#include <cstdint>

#include "apps/audio_components/audio_settings.h"
#include "apps/audio_components/link_feedback.h"

namespace veq::audio_components {

constexpr double kLossyOnPercent = 3.0;
constexpr double kLossyOffPercent = 1.5;
constexpr double kFecOnPercent = 25.0;
constexpr double kFecOffPercent = 18.0;
constexpr int64_t kFecDwellMs = 5000;
constexpr int64_t kReporterTimeoutMs = 3000;
constexpr int32_t kMaxReporters = 10;  // one per partner of a call

struct EncoderTargets {
  int32_t lossPercent = 0;
  int32_t bitrate = 0;
  bool fec = false;

  bool operator==(const EncoderTargets& other) const {
    return lossPercent == other.lossPercent && bitrate == other.bitrate && fec == other.fec;
  }
  bool operator!=(const EncoderTargets& other) const { return !(*this == other); }
};

class LinkAdapter {
 public:
  LinkAdapter() = default;
  explicit LinkAdapter(const CodecSettings& settings) { Configure(settings); }
  // Starts afresh with these settings.
  void Configure(const CodecSettings& settings);

  // A report on our stream from the receiver whose own stream is `reporter`,
  // received at `nowMs`. A report of a window already counted is ignored.
  void Note(uint32_t reporter, const LinkReport& report, int64_t nowMs);
  // What the encoder should use at `nowMs`.
  EncoderTargets Targets(int64_t nowMs);
  // The worst estimate of the receivers heard from, in percent; -1 for none.
  double WorstLossPercent(int64_t nowMs);

 private:
  struct Reporter {
    bool used = false;
    uint32_t id = 0;
    uint8_t window = 0;
    double estimate = 0;  // percent
    int64_t lastMs = 0;
  };

  CodecSettings settings_;
  Reporter reporters_[kMaxReporters];
  bool lossy_ = false;
  bool fec_ = false;
  bool switched_ = false;    // fec_ changed once at least
  int64_t switchedMs_ = 0;  // when
};

}  // namespace veq::audio_components
