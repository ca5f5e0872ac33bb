// Comparison of a played-in (reference) and a played-out (degraded) signal
// at 16 kHz: the lag between them by cross-correlation, how it moves during
// the signal (a receiver's queue that ran dry and filled again plays later
// from then on), and two measures of how alike the signals are once aligned
// window by window, taken over the reference's active speech:
//
// - segmental SNR: the mean over 20 ms segments of the segment's signal to
//   error ratio, each clamped to [-10, 35] dB (higher is better);
// - log-spectral distance: the mean over 32 ms frames (Hann window, half
//   overlap) of the root mean square difference of the two log power spectra,
//   each floored 50 dB below the reference's peak (lower is better).
//
// A segment or frame counts as active when its energy is within 40 dB of the
// reference's loudest one. Samples are floats in [-1, 1].
//
// Threads: plain functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace veq::demo {

constexpr int32_t kMetricsSampleRateHz = 16000;
constexpr int32_t kSnrSegmentSamples = 320;   // 20 ms
constexpr int32_t kSpectrumFrameSamples = 512;  // 32 ms
constexpr double kMinSegmentSnrDb = -10.0;
constexpr double kMaxSegmentSnrDb = 35.0;
constexpr double kActivityRangeDb = 40.0;
constexpr double kSpectrumFloorDb = 50.0;

using Signal = std::vector<float>;

struct Alignment {
  int64_t lag = 0;           // degraded[j] best matches reference[j - lag]
  double correlation = 0.0;  // at that lag, normalised by both signals' energy
};

// The lag in [minLag, maxLag] with the largest cross-correlation.
Alignment FindLag(const Signal& reference, const Signal& degraded, int64_t minLag,
                  int64_t maxLag);

// The lag of each window of the reference: the best match within
// `searchSamples` of the overall lag. A window without speech, one whose
// counterpart is not wholly inside the degraded signal, and one whose best
// match is weak (a normalised correlation below kMinWindowCorrelation) keeps
// the lag of the one before it and counts as not measured; a window that
// still matches at the lag before it within kLagChangeMargin keeps that lag.
struct LagTrack {
  int32_t windowSamples = 0;
  std::vector<int64_t> lags;
  std::vector<bool> measured;

  int64_t LagAt(int64_t referenceIndex) const;
};

// A quarter of a second: a render queue that runs dry once plays a frame
// later and later shrinks back, and the track must follow such a step rather
// than blur it over a whole second.
constexpr int32_t kLagWindowSamples = 4000;
constexpr int32_t kLagSearchSamples = 480;    // 30 ms either way
constexpr double kMinWindowCorrelation = 0.5;
// A window keeps the lag of the one before unless another lag matches it by
// more than this much better.
constexpr double kLagChangeMargin = 0.1;

LagTrack TrackLag(const Signal& reference, const Signal& degraded, int64_t lag,
                  int32_t windowSamples = kLagWindowSamples,
                  int32_t searchSamples = kLagSearchSamples);

struct Quality {
  double segSnrDb = 0.0;
  double lsdDb = 0.0;
  int32_t activeSegments = 0;
  int32_t activeFrames = 0;
};

// The two measures with degraded[j] set against reference[j - lag]. A
// segment or frame of the reference whose counterpart is not wholly inside
// the degraded signal is left out: it was not recorded, which says nothing
// of what would have been heard.
Quality MeasureQuality(const Signal& reference, const Signal& degraded, int64_t lag);
// The same with the lag of each window of `track`.
Quality MeasureQuality(const Signal& reference, const Signal& degraded, const LagTrack& track);

// The correlation of the two signals, normalised by both signals' energy,
// with each window of the reference set against the degraded signal at the
// window's own lag from `track`: 1 for the same speech however its delay
// steps, where one lag for the whole signal counts every step as a mismatch.
// Reference samples whose counterpart is not in the degraded signal are left
// out.
double TrackedCorrelation(const Signal& reference, const Signal& degraded, const LagTrack& track);

// The reference moved onto the degraded signal's timeline (reference[j - lag]
// at j), as long as the degraded signal; zero where there is none.
Signal AlignedReference(const Signal& reference, int64_t lag, size_t length);

}  // namespace veq::demo
