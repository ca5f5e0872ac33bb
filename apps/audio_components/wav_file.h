// WAV files of the module's sample format through libsndfile: WavReader for
// capture, WavWriter for render output.
//
// Threads: one thread at a time per object.
#pragma once

#include <cstdint>
#include <string>

struct sf_private_tag;

namespace veq::audio_components {

class WavReader {
 public:
  WavReader() = default;
  ~WavReader();
  WavReader(const WavReader&) = delete;
  WavReader& operator=(const WavReader&) = delete;

  // Opens `path`, which must hold 16 kHz mono audio (any sample encoding that
  // libsndfile reads). False with `error` set otherwise.
  bool Open(const std::string& path, std::string* error);
  void Close();

  // Reads up to `count` samples; returns how many (0 at the end), -1 on error.
  int32_t Read(int16_t* samples, int32_t count);
  // Back to the first sample.
  bool Rewind();

  int64_t Frames() const { return frames_; }

 private:
  sf_private_tag* file_ = nullptr;
  int64_t frames_ = 0;
};

class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Creates (or truncates) `path` as a 16 kHz mono 16-bit WAV file whose
  // header is brought up to date with every write, so that the file is whole
  // even if the process ends without closing it.
  bool Open(const std::string& path, std::string* error);
  bool IsOpen() const { return file_ != nullptr; }
  // Finishes the file.
  void Close();

  bool Write(const int16_t* samples, int32_t count);
  // Writes `count` samples of silence.
  bool WriteSilence(int64_t count);

 private:
  sf_private_tag* file_ = nullptr;
};

}  // namespace veq::audio_components
