/*
 * Supplies the capture thread with silence, file audio or device audio behind one interface.
 * CheckCaptureSettings tells beforehand whether the chosen backend can work, MakeCaptureSource
 * only constructs the source, and Begin opens or rewinds what it reads from. Read is then called
 * once per frame and names the counter the frame belongs to, until End.
 */
#include "apps/audio_components/capture_source.h"

#include <cstring>
#include <new>

#include "apps/audio_components/pcm_format.h"
#include "apps/audio_components/sound_device.h"
#include "apps/audio_components/wav_file.h"

namespace veq::audio_components {

namespace {

class SilenceSource final : public CaptureSource {
 public:
  bool Begin(std::string*) override { return true; }
  bool Read(int16_t* samples, CaptureCounter* kind) override {
    std::memset(samples, 0, sizeof(int16_t) * kFrameSamples);
    *kind = kSilenceFrames;
    return true;
  }
  void End() override {}
  bool PacesItself() const override { return false; }
};

class FileSource final : public CaptureSource {
 public:
  FileSource(std::string path, bool loop) : path_(std::move(path)), loop_(loop) {}

  bool Begin(std::string* error) override {
    // Left set from a run that reached the file's end, this would keep the new run silent.
    ended_ = false;
    if (reader_.Rewind()) return true;
    return reader_.Open(path_, error);
  }

  bool Read(int16_t* samples, CaptureCounter* kind) override {
    int32_t filled = 0;
    while (!ended_ && filled < kFrameSamples) {
      const int32_t read = reader_.Read(samples + filled, kFrameSamples - filled);
      if (read < 0) return false;
      filled += read;
      // A read of 0 is the end of the file. With 160 samples to a frame and 100 left, a looping
      // source rewinds and takes the other 60 from the start; without looping they become zeros
      // and the frame still counts as a file frame. The Frames() test keeps an empty file from
      // being rewound forever.
      if (read == 0 && (!loop_ || reader_.Frames() == 0 || !reader_.Rewind())) ended_ = true;
    }
    std::memset(samples + filled, 0, sizeof(int16_t) * (kFrameSamples - filled));
    *kind = filled > 0 ? kFileFrames : kSilenceFrames;
    return true;
  }

  // The reader stays as it is, so the next Begin can rewind it instead of opening the path again.
  void End() override {}
  bool PacesItself() const override { return false; }

 private:
  const std::string path_;
  const bool loop_;
  WavReader reader_;
  bool ended_ = false;
};

class DeviceSource final : public CaptureSource {
 public:
  bool Begin(std::string* error) override {
    return stream_.Open(DeviceDirection::kInput, error);
  }
  bool Read(int16_t* samples, CaptureCounter* kind) override {
    *kind = kDeviceFrames;
    return stream_.ReadFrame(samples);
  }
  void End() override { stream_.Close(); }
  // This makes the frame thread skip its own clock, whatever the pacing setting, and leave the
  // rhythm to ReadFrame.
  bool PacesItself() const override { return true; }

 private:
  SoundDeviceStream stream_;
};

}  // namespace

bool CheckCaptureSettings(const CaptureSettings& settings, std::string* error) {
  switch (settings.backend) {
    case CaptureBackend::kSilence:
      return true;
    case CaptureBackend::kFile: {
      if (settings.file.empty()) {
        *error = "capture=file needs capture_file";
        return false;
      }
      // The probe is dropped on return; the source opens the path anew in Begin, which can
      // therefore still fail.
      WavReader probe;
      return probe.Open(settings.file, error);
    }
    case CaptureBackend::kDevice:
      return SoundDeviceAvailable(DeviceDirection::kInput, error);
  }
  return false;
}

std::unique_ptr<CaptureSource> MakeCaptureSource(const CaptureSettings& settings,
                                                 std::string* error) {
  CaptureSource* source = nullptr;
  switch (settings.backend) {
    case CaptureBackend::kSilence:
      source = new (std::nothrow) SilenceSource;
      break;
    case CaptureBackend::kFile:
      source = new (std::nothrow) FileSource(settings.file, settings.loop);
      break;
    case CaptureBackend::kDevice:
      source = new (std::nothrow) DeviceSource;
      break;
  }
  if (source == nullptr) *error = "out of memory";
  return std::unique_ptr<CaptureSource>(source);
}

}  // namespace veq::audio_components
