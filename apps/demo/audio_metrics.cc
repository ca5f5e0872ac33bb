/*
 * Estimates how late one signal runs behind another and scores how alike they are once lined up.
 * FindLag gives one lag for the whole signal, TrackLag searches around it window by window, and
 * MeasureQuality and TrackedCorrelation read the resulting track through LagAt. The sign is the
 * same throughout: reference[i] is paired with degraded[i + lag], so a positive lag means the
 * degraded signal is later.
 */
#include "apps/demo/audio_metrics.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "apps/demo/fft.h"

namespace veq::demo {

namespace {

double Energy(const float* samples, size_t count) {
  double sum = 0.0;
  for (size_t i = 0; i < count; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return sum;
}

// Zero outside the signal, so frames and shifted copies may run past either end without checks in
// the callers.
float SampleAt(const Signal& signal, int64_t index) {
  return index >= 0 && index < static_cast<int64_t>(signal.size())
             ? signal[static_cast<size_t>(index)]
             : 0.0f;
}

double Decibels(double ratio) { return 10.0 * std::log10(ratio); }

// Power spectrum (bins 1 to N/2) of the Hann-windowed frame at `start`.
void PowerSpectrum(const Signal& signal, int64_t start, std::vector<double>* power) {
  std::vector<std::complex<double>> frame(kSpectrumFrameSamples);
  for (int32_t i = 0; i < kSpectrumFrameSamples; ++i) {
    const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / kSpectrumFrameSamples);
    frame[i] = window * SampleAt(signal, start + i);
  }
  Fft(frame, false);
  power->resize(kSpectrumFrameSamples / 2);
  // Bin 0, the constant offset, is left out, so entry k holds bin k + 1. Bins lie 16000 / 512 =
  // 31.25 Hz apart, which puts entry 255 at 8 kHz.
  for (int32_t bin = 1; bin <= kSpectrumFrameSamples / 2; ++bin) {
    (*power)[bin - 1] = std::norm(frame[bin]);
  }
}

}  // namespace

Alignment FindLag(const Signal& reference, const Signal& degraded, int64_t minLag,
                  int64_t maxLag) {
  Alignment best;
  if (reference.empty() || degraded.empty() || minLag > maxLag) return best;
  // The transform's correlation is circular. Padding to at least the sum of both lengths keeps
  // positive and negative lags from wrapping onto each other: 3 and 4 samples give lags -2 to 3,
  // held in size 8 at indexes 6, 7 and 0 to 3.
  const size_t size = NextPowerOfTwo(reference.size() + degraded.size());
  std::vector<std::complex<double>> a(size), b(size);
  for (size_t i = 0; i < reference.size(); ++i) a[i] = reference[i];
  for (size_t i = 0; i < degraded.size(); ++i) b[i] = degraded[i];
  Fft(a, false);
  Fft(b, false);
  // Conjugating the reference's spectrum makes this a correlation; the plain product would come
  // back as a convolution.
  for (size_t i = 0; i < size; ++i) b[i] *= std::conj(a[i]);
  Fft(b, true);
  // b[k] = sum over j of degraded[j] * reference[j - k], negative k at size + k.
  const int64_t limit = static_cast<int64_t>(size) / 2;
  double bestValue = -std::numeric_limits<double>::infinity();
  for (int64_t lag = std::max(minLag, -limit + 1); lag <= std::min(maxLag, limit - 1); ++lag) {
    const size_t index = lag >= 0 ? static_cast<size_t>(lag) : size - static_cast<size_t>(-lag);
    const double value = b[index].real();
    if (value > bestValue) {
      bestValue = value;
      best.lag = lag;
    }
  }
  const double norm = std::sqrt(Energy(reference.data(), reference.size()) *
                                Energy(degraded.data(), degraded.size()));
  best.correlation = norm > 0.0 ? bestValue / norm : 0.0;
  return best;
}

int64_t LagTrack::LagAt(int64_t referenceIndex) const {
  if (lags.empty() || windowSamples <= 0) return 0;
  // Indexes past the end take the last window's lag: with three windows of 4000 samples, 9000
  // falls in window 2 and 13000 is clamped to it.
  const int64_t window = std::clamp<int64_t>(referenceIndex / windowSamples, 0,
                                             static_cast<int64_t>(lags.size()) - 1);
  return lags[static_cast<size_t>(window)];
}

// Two passes: the first finds the loudest window, which sets the activity threshold, the second
// picks the lags. Candidates are centred on the overall `lag`, not on the previous window's, so
// the track cannot drift further than `searchSamples` from it. With the defaults a usable window
// costs 4000 * 961 products.
LagTrack TrackLag(const Signal& reference, const Signal& degraded, int64_t lag,
                  int32_t windowSamples, int32_t searchSamples) {
  LagTrack track;
  track.windowSamples = windowSamples;
  if (windowSamples <= 0) return track;
  // Rounded up so that a short last window counts too: 9000 samples in windows of 4000 give 3. An
  // empty reference gives none, and LagAt then answers 0.
  const int64_t windows =
      (static_cast<int64_t>(reference.size()) + windowSamples - 1) / windowSamples;
  std::vector<double> energies(static_cast<size_t>(windows));
  double loudest = 0.0;
  for (int64_t w = 0; w < windows; ++w) {
    const int64_t begin = w * windowSamples;
    const int64_t end = std::min<int64_t>(begin + windowSamples, reference.size());
    energies[w] = Energy(reference.data() + begin, static_cast<size_t>(end - begin));
    loudest = std::max(loudest, energies[w]);
  }
  const double activity = loudest * std::pow(10.0, -kActivityRangeDb / 10.0);
  int64_t previous = lag;
  const int64_t heard = static_cast<int64_t>(degraded.size());
  for (int64_t w = 0; w < windows; ++w) {
    const int64_t begin = w * windowSamples;
    const int64_t end = std::min<int64_t>(begin + windowSamples, reference.size());
    // The test against 0 matters for a silent reference, where the threshold itself is 0. The
    // range tests cover every candidate, which lets the loops below index `degraded` directly: at
    // begin 0, lag 200 and search 480 the earliest read would be -280, so that window is not
    // searched.
    const bool usable = energies[w] > 0.0 && energies[w] >= activity &&
                        begin + lag - searchSamples >= 0 && end + lag + searchSamples <= heard;
    int64_t best = previous;
    bool measured = false;
    if (usable) {
      double bestValue = -std::numeric_limits<double>::infinity();
      int64_t bestCandidate = lag;
      for (int64_t candidate = lag - searchSamples; candidate <= lag + searchSamples;
           ++candidate) {
        double sum = 0.0;
        for (int64_t i = begin; i < end; ++i) sum += static_cast<double>(reference[i]) * degraded[i + candidate];
        if (sum > bestValue) {
          bestValue = sum;
          bestCandidate = candidate;
        }
      }
      // Puts a raw sum on a scale of -1 to 1, whatever the loudness of either slice, to be held
      // against fixed thresholds.
      const auto normalised = [&](int64_t candidate, double sum) {
        const double norm = std::sqrt(
            energies[w] * Energy(degraded.data() + begin + candidate,
                                 static_cast<size_t>(end - begin)));
        return norm > 0.0 ? sum / norm : 0.0;
      };
      const double bestCorrelation = normalised(bestCandidate, bestValue);
      if (bestCorrelation >= kMinWindowCorrelation) {
        best = bestCandidate;
        // Set before the check against the previous lag, so a window that ends up keeping that lag
        // still counts as measured.
        measured = true;
        // A voiced window also matches one pitch period away nearly as well:
        // the delay moves only when the window no longer matches where it was.
        if (bestCandidate != previous && previous >= lag - searchSamples &&
            previous <= lag + searchSamples) {
          double sum = 0.0;
          for (int64_t i = begin; i < end; ++i) {
            sum += static_cast<double>(reference[i]) * degraded[i + previous];
          }
          // With a best of 0.92, a previous lag scoring 0.85 stays (0.85 >= 0.82) and one scoring
          // 0.80 gives way.
          if (normalised(previous, sum) >= bestCorrelation - kLagChangeMargin) best = previous;
        }
      }
    }
    track.lags.push_back(best);
    track.measured.push_back(measured);
    previous = best;
  }
  return track;
}

double TrackedCorrelation(const Signal& reference, const Signal& degraded,
                          const LagTrack& track) {
  double product = 0.0, referenceEnergy = 0.0, degradedEnergy = 0.0;
  const int64_t heard = static_cast<int64_t>(degraded.size());
  for (int64_t i = 0; i < static_cast<int64_t>(reference.size()); ++i) {
    const int64_t at = i + track.LagAt(i);
    if (at < 0 || at >= heard) continue;
    const double r = reference[static_cast<size_t>(i)];
    const double d = degraded[static_cast<size_t>(at)];
    product += r * d;
    referenceEnergy += r * r;
    degradedEnergy += d * d;
  }
  const double norm = std::sqrt(referenceEnergy * degradedEnergy);
  return norm > 0.0 ? product / norm : 0.0;
}

Signal AlignedReference(const Signal& reference, int64_t lag, size_t length) {
  Signal aligned(length, 0.0f);
  for (size_t j = 0; j < length; ++j) aligned[j] = SampleAt(reference, static_cast<int64_t>(j) - lag);
  return aligned;
}

Quality MeasureQuality(const Signal& reference, const Signal& degraded, int64_t lag) {
  LagTrack constant;
  // One window over the whole reference makes LagAt return `lag` for every index. At least 1,
  // since LagAt answers 0 for a window length of 0.
  constant.windowSamples = static_cast<int32_t>(std::max<size_t>(reference.size(), 1));
  constant.lags.push_back(lag);
  constant.measured.push_back(true);
  return MeasureQuality(reference, degraded, constant);
}

Quality MeasureQuality(const Signal& reference, const Signal& degraded, const LagTrack& track) {
  Quality quality;
  if (reference.empty()) return quality;

  // Segmental SNR over the reference's segments, in its own timeline.
  const int64_t segments = static_cast<int64_t>(reference.size()) / kSnrSegmentSamples;
  std::vector<double> energies(static_cast<size_t>(segments));
  double loudest = 0.0;
  for (int64_t s = 0; s < segments; ++s) {
    energies[s] = Energy(reference.data() + s * kSnrSegmentSamples, kSnrSegmentSamples);
    loudest = std::max(loudest, energies[s]);
  }
  const double activity = loudest * std::pow(10.0, -kActivityRangeDb / 10.0);
  const auto recorded = [&](int64_t start, int64_t length) {
    // The lag at the start serves for the whole stretch, here and in the measurements below, even
    // across a window border: with 4000-sample windows, segment 12 covers 3840 to 4159 and uses
    // window 0's lag throughout.
    const int64_t lag = track.LagAt(start);
    return start + lag >= 0 && start + lag + length <= static_cast<int64_t>(degraded.size());
  };
  double snrSum = 0.0;
  for (int64_t s = 0; s < segments; ++s) {
    if (energies[s] <= 0.0 || energies[s] < activity) continue;
    if (!recorded(s * kSnrSegmentSamples, kSnrSegmentSamples)) continue;
    const int64_t lag = track.LagAt(s * kSnrSegmentSamples);
    double error = 0.0;
    for (int32_t i = 0; i < kSnrSegmentSamples; ++i) {
      const int64_t at = s * kSnrSegmentSamples + i;
      const double difference =
          static_cast<double>(reference[at]) - SampleAt(degraded, at + lag);
      error += difference * difference;
    }
    // An exact copy has no error to divide by and takes the upper limit. A silent counterpart
    // makes the error equal the energy, which gives 0 dB.
    const double snr = error > 0.0 ? Decibels(energies[s] / error) : kMaxSegmentSnrDb;
    snrSum += std::clamp(snr, kMinSegmentSnrDb, kMaxSegmentSnrDb);
    quality.activeSegments++;
  }
  if (quality.activeSegments > 0) quality.segSnrDb = snrSum / quality.activeSegments;

  // Log-spectral distance over the reference's frames.
  const int32_t hop = kSpectrumFrameSamples / 2;
  // The division truncates toward zero: 1000 samples give 488 / 256 + 1 = 2 frames, 256 or fewer
  // give none, and 257 to 511 give one, filled up with zeros by SampleAt.
  const int64_t frames =
      (static_cast<int64_t>(reference.size()) - kSpectrumFrameSamples) / hop + 1;
  if (frames <= 0) return quality;
  std::vector<std::vector<double>> spectra(static_cast<size_t>(frames));
  std::vector<double> frameEnergy(static_cast<size_t>(frames), 0.0);
  double peakBin = 0.0;
  double loudestFrame = 0.0;
  for (int64_t f = 0; f < frames; ++f) {
    PowerSpectrum(reference, f * hop, &spectra[f]);
    for (double p : spectra[f]) {
      frameEnergy[f] += p;
      peakBin = std::max(peakBin, p);
    }
    loudestFrame = std::max(loudestFrame, frameEnergy[f]);
  }
  // Without a peak the floor would be 0 and log10 could meet a zero. The segment results are still
  // returned.
  if (peakBin <= 0.0) return quality;
  // 50 dB below the peak is a factor of 1e-5. Both spectra get this same floor, so a bin missing
  // from the degraded signal adds a difference of at most 50 dB, not infinity.
  const double floor = peakBin * std::pow(10.0, -kSpectrumFloorDb / 10.0);
  const double frameActivity = loudestFrame * std::pow(10.0, -kActivityRangeDb / 10.0);
  double lsdSum = 0.0;
  std::vector<double> heard;
  for (int64_t f = 0; f < frames; ++f) {
    if (frameEnergy[f] < frameActivity || !recorded(f * hop, kSpectrumFrameSamples)) continue;
    PowerSpectrum(degraded, f * hop + track.LagAt(f * hop), &heard);
    double squares = 0.0;
    for (size_t bin = 0; bin < heard.size(); ++bin) {
      const double difference =
          Decibels(std::max(spectra[f][bin], floor)) - Decibels(std::max(heard[bin], floor));
      squares += difference * difference;
    }
    lsdSum += std::sqrt(squares / static_cast<double>(heard.size()));
    quality.activeFrames++;
  }
  if (quality.activeFrames > 0) quality.lsdDb = lsdSum / quality.activeFrames;
  return quality;
}

}  // namespace veq::demo
