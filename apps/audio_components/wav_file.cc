/*
 * Reads and writes sample files through libsndfile, each object owning at most one handle. Open
 * starts with Close, so after a failed Open the object holds no file, and Read and Write report
 * failure until a later Open succeeds. With one channel a libsndfile frame is one sample, so frame
 * counts serve as sample counts.
 */
#include "apps/audio_components/wav_file.h"

#include <sndfile.h>

#include <algorithm>

#include "apps/audio_components/pcm_format.h"

namespace veq::audio_components {

WavReader::~WavReader() { Close(); }

bool WavReader::Open(const std::string& path, std::string* error) {
  Close();
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  // There is no handle to ask after a failed open, so the reason comes from sf_strerror(nullptr).
  if (file == nullptr) {
    *error = "cannot read " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  if (info.samplerate != kSampleRateHz || info.channels != kChannels) {
    *error = path + " is not 16 kHz mono (" + std::to_string(info.samplerate) + " Hz, " +
             std::to_string(info.channels) + " channels)";
    sf_close(file);
    return false;
  }
  file_ = file;
  frames_ = info.frames;
  return true;
}

void WavReader::Close() {
  if (file_ != nullptr) sf_close(file_);
  file_ = nullptr;
  frames_ = 0;
}

int32_t WavReader::Read(int16_t* samples, int32_t count) {
  if (file_ == nullptr) return -1;
  const sf_count_t read = sf_readf_short(file_, samples, count);
  if (read < 0) return -1;
  // Zero can mean the end of the file or a failure; the handle's error state tells them apart.
  if (read == 0 && sf_error(file_) != SF_ERR_NO_ERROR) return -1;
  return static_cast<int32_t>(read);
}

bool WavReader::Rewind() { return file_ != nullptr && sf_seek(file_, 0, SEEK_SET) == 0; }

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Open(const std::string& path, std::string* error) {
  Close();
  SF_INFO info{};
  info.samplerate = kSampleRateHz;
  info.channels = kChannels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    *error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
  file_ = file;
  return true;
}

void WavWriter::Close() {
  if (file_ != nullptr) sf_close(file_);
  file_ = nullptr;
}

bool WavWriter::Write(const int16_t* samples, int32_t count) {
  return file_ != nullptr && sf_writef_short(file_, samples, count) == count;
}

bool WavWriter::WriteSilence(int64_t count) {
  const int16_t silence[kFrameSamples] = {};
  // Goes out in blocks of at most kFrameSamples: with 160, a count of 400 becomes 160, 160 and 80.
  // A count of zero or less writes nothing and succeeds.
  while (count > 0) {
    const int32_t part = static_cast<int32_t>(std::min<int64_t>(count, kFrameSamples));
    if (!Write(silence, part)) return false;
    count -= part;
  }
  return true;
}

}  // namespace veq::audio_components
