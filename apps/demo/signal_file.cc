/*
 * Moves whole signals between memory and disk, opening and closing the file within each call.
 */
#include "apps/demo/signal_file.h"

#include <sndfile.h>

namespace veq::demo {

bool LoadSignal(const std::string& path, Signal* signal, std::string* error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    *error = "cannot read " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  // Nothing is resampled or mixed down, because the segment and frame lengths of the metrics are
  // sample counts meant for this rate.
  if (info.samplerate != kMetricsSampleRateHz || info.channels != 1) {
    *error = path + " is not 16 kHz mono";
    sf_close(file);
    return false;
  }
  // Sized from the frame count libsndfile reports, then cut below to what was really read, so a
  // short read leaves no run of made-up zeros at the end.
  signal->assign(static_cast<size_t>(info.frames), 0.0f);
  const sf_count_t read = sf_readf_float(file, signal->data(), info.frames);
  sf_close(file);
  signal->resize(static_cast<size_t>(read < 0 ? 0 : read));
  return true;
}

bool SaveSignal(const std::string& path, const Signal& signal, std::string* error) {
  SF_INFO info{};
  info.samplerate = kMetricsSampleRateHz;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    *error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  // With one channel a frame is one sample, so the vector's size is the frame count.
  const sf_count_t count = static_cast<sf_count_t>(signal.size());
  const bool written = sf_writef_float(file, signal.data(), count) == count;
  sf_close(file);
  if (!written) *error = "cannot write all of " + path;
  return written;
}

}  // namespace veq::demo
