/*
 * Turns render settings into the place where mixed frames go, behind one interface, so that the
 * caller needs no case for each backend. CheckRenderSettings tests the settings without making a
 * sink, and MakeOutputSink only constructs one: the file or device is opened later, by the sink's
 * Begin. The sinks take no lock of their own and rely on being called by one thread at a time.
 */
#include "apps/audio_components/output_sink.h"

#include <unistd.h>

#include <new>

#include "apps/audio_components/pcm_format.h"
#include "apps/audio_components/sound_device.h"
#include "apps/audio_components/wav_file.h"

namespace veq::audio_components {

namespace {

constexpr char kWavSuffix[] = ".wav";

// Drops each frame at once; as it does not pace itself, the calling loop has to keep the 10 ms
// period.
class NullSink final : public OutputSink {
 public:
  bool Begin(std::string*) override { return true; }
  bool Write(const int16_t*) override { return true; }
  void End() override {}
  bool PacesItself() const override { return false; }
};

class FileSink final : public OutputSink {
 public:
  explicit FileSink(std::string path) : path_(std::move(path)) {}
  bool Begin(std::string* error) override { return writer_.Open(path_, error); }
  bool Write(const int16_t* samples) override { return writer_.Write(samples, kFrameSamples); }
  void End() override { writer_.Close(); }
  // The writer counts samples, not frames: 3 skipped frames become 480 samples of silence.
  bool Skip(int64_t frames) override { return writer_.WriteSilence(frames * kFrameSamples); }
  bool PacesItself() const override { return false; }

 private:
  const std::string path_;
  WavWriter writer_;
};

class DeviceSink final : public OutputSink {
 public:
  bool Begin(std::string* error) override {
    return stream_.Open(DeviceDirection::kOutput, error);
  }
  bool Write(const int16_t* samples) override { return stream_.WriteFrame(samples); }
  void End() override { stream_.Close(); }
  // The stream is stopped but not closed, so Resume can start the same one again.
  void Pause() override { stream_.Stop(); }
  bool Resume(std::string* error) override { return stream_.Start(error); }
  bool PacesItself() const override { return true; }

 private:
  SoundDeviceStream stream_;
};

// "a/out.wav" gives "a", "out.wav" gives "." and "/out.wav" gives "/", where the plain substr
// would give an empty name.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool CheckRenderSettings(const RenderSettings& settings, std::string* error) {
  switch (settings.backend) {
    case RenderBackend::kNull:
      return true;
    case RenderBackend::kFile:
      if (settings.file.empty()) {
        *error = "render=file needs render_file";
        return false;
      }
      // The file itself may not exist yet, so its folder is tested; a missing folder fails here
      // too.
      if (access(FolderOf(settings.file).c_str(), W_OK) != 0) {
        *error = "cannot write into the folder of " + settings.file;
        return false;
      }
      return true;
    case RenderBackend::kDevice:
      return SoundDeviceAvailable(DeviceDirection::kOutput, error);
  }
  return false;
}

std::unique_ptr<OutputSink> MakeOutputSink(const RenderSettings& settings, std::string* error) {
  OutputSink* sink = nullptr;
  switch (settings.backend) {
    case RenderBackend::kNull:
      sink = new (std::nothrow) NullSink;
      break;
    case RenderBackend::kFile:
      sink = new (std::nothrow) FileSink(settings.file);
      break;
    case RenderBackend::kDevice:
      sink = new (std::nothrow) DeviceSink;
      break;
  }
  if (sink == nullptr) *error = "out of memory";
  return std::unique_ptr<OutputSink>(sink);
}

std::string SplitFileName(const std::string& path, int32_t number) {
  const std::string tag = ".r" + std::to_string(number);
  const size_t suffixBytes = sizeof(kWavSuffix) - 1;
  // The strict comparison keeps a bare ".wav" from losing its whole name: for instance 3 it
  // becomes ".wav.r3". The match is case-sensitive, so "out.WAV" gives "out.WAV.r3".
  if (path.size() > suffixBytes &&
      path.compare(path.size() - suffixBytes, suffixBytes, kWavSuffix) == 0) {
    return path.substr(0, path.size() - suffixBytes) + tag + kWavSuffix;
  }
  return path + tag;
}

}  // namespace veq::audio_components
