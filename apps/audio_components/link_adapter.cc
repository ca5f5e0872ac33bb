/*
 * Turns receivers' loss reports into encoder targets. Note smooths each reporter's lost and late
 * share into an estimate in a fixed table. Targets takes the worst estimate still fresh and runs
 * it through two switches with hysteresis, one for bitrate and one for FEC, whose state lasts
 * between calls until Configure resets it.
 */
#include "apps/audio_components/link_adapter.h"

#include <algorithm>
#include <cmath>

namespace veq::audio_components {

namespace {

constexpr double kRiseWeight = 0.5;
constexpr double kFallWeight = 0.35;
constexpr double kCleanPercent = 0.5;  // an estimate below this on a clean window is 0

}  // namespace

void LinkAdapter::Configure(const CodecSettings& settings) {
  settings_ = settings;
  for (Reporter& r : reporters_) r = Reporter{};
  lossy_ = false;
  fec_ = settings.fec;
  switched_ = false;
  switchedMs_ = 0;
}

void LinkAdapter::Note(uint32_t reporter, const LinkReport& report, int64_t nowMs) {
  Reporter* slot = nullptr;
  for (Reporter& r : reporters_) {
    if (r.used && r.id == reporter) slot = &r;
  }
  const double seen = 100.0 * std::min(1.0, ByteToFraction(report.lost) + ByteToFraction(report.late));
  if (slot == nullptr) {
    // A new receiver, or one that was silent too long: take the place of the
    // one heard from least recently.
    slot = &reporters_[0];
    for (Reporter& r : reporters_) {
      if (!r.used) {
        slot = &r;
        break;
      }
      if (r.lastMs < slot->lastMs) slot = &r;
    }
    *slot = Reporter{true, reporter, report.window, seen, nowMs};
    return;
  }
  slot->lastMs = nowMs;
  // A repeated window refreshes only the time, so its loss is not weighed in twice.
  if (slot->window == report.window) return;
  slot->window = report.window;
  // From 4, a window at 10 gives 4 + 0.5 * 6 = 7; one at 0 then gives 7 - 0.35 * 7 = 4.55.
  const double weight = seen > slot->estimate ? kRiseWeight : kFallWeight;
  slot->estimate += weight * (seen - slot->estimate);
  if (seen == 0 && slot->estimate < kCleanPercent) slot->estimate = 0;
}

double LinkAdapter::WorstLossPercent(int64_t nowMs) {
  double worst = -1;
  for (Reporter& r : reporters_) {
    if (r.used && nowMs - r.lastMs > kReporterTimeoutMs) r.used = false;
    if (r.used) worst = std::max(worst, r.estimate);
  }
  return worst;
}

EncoderTargets LinkAdapter::Targets(int64_t nowMs) {
  EncoderTargets targets;
  const double worst = WorstLossPercent(nowMs);
  // A negative worst means no live reporter, unlike 0 for a clean link.
  if (!settings_.adapt || worst < 0) {
    targets.lossPercent = settings_.lossPercent;
    targets.bitrate = settings_.bitrate;
    targets.fec = settings_.fec;
    return targets;
  }
  if (worst >= kLossyOnPercent) lossy_ = true;
  else if (worst < kLossyOffPercent) lossy_ = false;
  const bool fec = worst >= kFecOnPercent || (fec_ && worst >= kFecOffPercent);
  // The first switch after Configure is immediate; later ones wait out kFecDwellMs, so a swinging
  // estimate cannot toggle FEC rapidly.
  if (fec != fec_ && (!switched_ || nowMs - switchedMs_ >= kFecDwellMs)) {
    fec_ = fec;
    switched_ = true;
    switchedMs_ = nowMs;
  }
  targets.lossPercent = std::min<int32_t>(kMaxLossPercent, static_cast<int32_t>(std::lround(worst)));
  targets.fec = fec_;
  targets.bitrate = lossy_ || fec_ ? std::max(settings_.lossyBitrate, settings_.bitrate)
                                   : settings_.bitrate;
  return targets;
}

}  // namespace veq::audio_components
