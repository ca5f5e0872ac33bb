// veq-audio-compare: how a played-out recording compares with what was played
// in. Prints one JSON object:
//
//   veq-audio-compare --reference IN.wav --degraded OUT.wav [--offset-ms X]
//                     [--min-delay-ms A] [--max-delay-ms B] [--aligned PATH]
//
// X: how much later the degraded file's first sample was played than the
// reference's first sample was captured (0 when both files share a
// timeline). The delay is searched in [A, B] (default 0 to 1000 ms) and
// reported as delay_ms = X + lag / 16 kHz, the best over the whole file, with
// its correlation; then quarter second by quarter second within 30 ms of it
// (delay_min_ms, delay_median_ms, delay_max_ms over the windows of speech that
// match; speech_seconds is how long they last, audio_metrics.h tells which),
// and the quality and tracked_correlation are measured with each window's own
// delay. --aligned writes the reference moved onto the degraded file's
// timeline by the overall delay, for a picture of both.
//
// Exit status: 0 with a result, 1 when a file cannot be read or written, 2 for
// a bad command line.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/cli/program_flags.h"
#include "apps/demo/audio_metrics.h"
#include "apps/demo/signal_file.h"

namespace {

constexpr double kDefaultMaxDelayMs = 1000.0;
constexpr double kSamplesPerMs = veq::demo::kMetricsSampleRateHz / 1000.0;

struct Arguments {
  std::string reference;
  std::string degraded;
  std::string aligned;
  double offsetMs = 0.0;
  double minDelayMs = 0.0;
  double maxDelayMs = kDefaultMaxDelayMs;
};

bool ParseNumber(const char* text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return end != text && *end == '\0' && std::isfinite(*out);
}

constexpr char kUsage[] =
    "usage: veq-audio-compare --reference IN.wav --degraded OUT.wav [--offset-ms X]\n"
    "                         [--min-delay-ms A] [--max-delay-ms B] [--aligned PATH]\n"
    "       veq-audio-compare --help | --version\n"
    "Prints one JSON object: the delay of OUT.wav behind IN.wav and their quality.\n";

// False with `error` set on an unknown option, a missing or bad value, or a
// missing file.
bool Parse(int argc, char** argv, Arguments* arguments, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name.compare(0, 2, "--") != 0) {
      *error = "unexpected argument " + name;
      return false;
    }
    if (i + 1 >= argc) {
      *error = "option " + name + " needs a value";
      return false;
    }
    const char* value = argv[++i];
    double* number = nullptr;
    if (name == "--reference") arguments->reference = value;
    else if (name == "--degraded") arguments->degraded = value;
    else if (name == "--aligned") arguments->aligned = value;
    else if (name == "--offset-ms") number = &arguments->offsetMs;
    else if (name == "--min-delay-ms") number = &arguments->minDelayMs;
    else if (name == "--max-delay-ms") number = &arguments->maxDelayMs;
    else {
      *error = "unknown option " + name;
      return false;
    }
    if (number != nullptr && !ParseNumber(value, number)) {
      *error = "option " + name + " takes a number, not " + value;
      return false;
    }
  }
  if (arguments->reference.empty() || arguments->degraded.empty()) {
    *error = "--reference and --degraded are required";
    return false;
  }
  if (arguments->minDelayMs > arguments->maxDelayMs) {
    *error = "--min-delay-ms is above --max-delay-ms";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (veq::cli::HandleInfoFlags(argc, argv, "veq-audio-compare", kUsage, &status)) return status;
  Arguments arguments;
  std::string error;
  if (!Parse(argc, argv, &arguments, &error)) {
    return veq::cli::UsageError("veq-audio-compare", error, kUsage);
  }
  veq::demo::Signal reference, degraded;
  if (!veq::demo::LoadSignal(arguments.reference, &reference, &error) ||
      !veq::demo::LoadSignal(arguments.degraded, &degraded, &error)) {
    std::fprintf(stderr, "veq-audio-compare: %s\n", error.c_str());
    return 1;
  }
  // delay = offset + lag / rate, so lag = (delay - offset) * rate.
  const auto lagFor = [&](double delayMs) {
    return static_cast<int64_t>(std::llround((delayMs - arguments.offsetMs) * kSamplesPerMs));
  };
  const veq::demo::Alignment alignment = veq::demo::FindLag(
      reference, degraded, lagFor(arguments.minDelayMs), lagFor(arguments.maxDelayMs));
  const veq::demo::LagTrack track = veq::demo::TrackLag(reference, degraded, alignment.lag);
  const veq::demo::Quality quality = veq::demo::MeasureQuality(reference, degraded, track);
  const double tracked = veq::demo::TrackedCorrelation(reference, degraded, track);
  std::vector<double> delays;
  for (size_t w = 0; w < track.lags.size(); ++w) {
    if (track.measured[w]) {
      delays.push_back(arguments.offsetMs + static_cast<double>(track.lags[w]) / kSamplesPerMs);
    }
  }
  std::sort(delays.begin(), delays.end());
  const double overall = arguments.offsetMs + static_cast<double>(alignment.lag) / kSamplesPerMs;
  const double lowest = delays.empty() ? overall : delays.front();
  const double median = delays.empty() ? overall : delays[delays.size() / 2];
  const double highest = delays.empty() ? overall : delays.back();
  if (!arguments.aligned.empty() &&
      !veq::demo::SaveSignal(arguments.aligned,
                             veq::demo::AlignedReference(reference, alignment.lag,
                                                         degraded.size()),
                             &error)) {
    std::fprintf(stderr, "veq-audio-compare: %s\n", error.c_str());
    return 1;
  }
  std::printf("{\"delay_ms\":%.2f,\"delay_min_ms\":%.2f,\"delay_median_ms\":%.2f,"
              "\"delay_max_ms\":%.2f,\"speech_seconds\":%.2f,\"lag_samples\":%lld,"
              "\"correlation\":%.4f,\"tracked_correlation\":%.4f,\"seg_snr_db\":%.2f,\"lsd_db\":%.2f,"
              "\"active_segments\":%d,\"active_frames\":%d,\"reference_ms\":%.1f,"
              "\"degraded_ms\":%.1f}\n",
              overall, lowest, median, highest,
              static_cast<double>(delays.size()) * track.windowSamples / (1000.0 * kSamplesPerMs),
              static_cast<long long>(alignment.lag), alignment.correlation, tracked,
              quality.segSnrDb,
              quality.lsdDb, quality.activeSegments, quality.activeFrames,
              static_cast<double>(reference.size()) / kSamplesPerMs,
              static_cast<double>(degraded.size()) / kSamplesPerMs);
  return 0;
}
