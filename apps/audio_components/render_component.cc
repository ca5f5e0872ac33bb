// The render component: each instance is a channel of the module's output
// mixer (output_mixer.h) with a queue of its own. Write queues decoded audio
// while the instance is started; the mixer's clock drains it.
//
// Open checks that the output can work here (a folder to write the file into,
// a sound output device); the output itself begins with the first Start of
// any instance, so the library's pool of renderers costs nothing until a call
// plays. A problem is told once per process, not once per pooled instance.
//
// Threads: Open, Start, Stop and Release come from the library's control
// threads one at a time; Write from its data thread. The channel synchronises
// with the mixer; `channel_` is set at Open and cleared at destruction only.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "apps/audio_components/audio_components.h"
#include "apps/audio_components/audio_counters.h"
#include "apps/audio_components/component_base.h"
#include "apps/audio_components/output_mixer.h"
#include "apps/audio_components/playout_link.h"
#include "apps/audio_components/pcm_format.h"

namespace veq::audio_components {

namespace {

constexpr char kRole[] = "render";
constexpr int32_t kCopySamples = 512;  // Write converts bytes to samples in parts (one decode)

std::atomic<bool> theProblemTold{false};

void TellOnce(const std::string& why) {
  if (!theProblemTold.exchange(true)) TellProblem(kRole, why);
}

class RenderComponent final : public Component<IRenderComponent> {
 public:
  RenderComponent() { Counters().render[kRenderInstances]++; }

  bool Initialize() override {
    settings_ = CurrentSettings().render;
    return true;
  }

  bool Open(int32_t, int32_t, int32_t, int32_t) override {
    if (channel_ != nullptr) return true;
    std::string error;
    if (!CheckRenderSettings(settings_, &error)) {
      Counters().render[kRenderOpenFailures]++;
      TellOnce(error);
      return false;
    }
    channel_ = OutputMixer::Instance().Attach(settings_);
    if (channel_ == nullptr) {
      Counters().render[kRenderOpenFailures]++;
      return false;
    }
    Counters().render[kRenderOpens]++;
    return true;
  }

  bool Start() override {
    if (channel_ == nullptr) return false;
    std::string error;
    if (!OutputMixer::Instance().Activate(channel_, &error)) {
      Counters().render[kRenderStartFailures]++;
      TellOnce(error);
      return false;
    }
    Counters().render[kRenderStarts]++;
    return true;
  }

  bool Write(const uint8_t* samples, int32_t length) override {
    Counters().render[kRenderWrites]++;
    if (channel_ == nullptr || !channel_->active || samples == nullptr || length < 0 ||
        length % kBytesPerSample != 0) {
      Counters().render[kRejectedWrites]++;
      return false;
    }
    // What the codec just decoded on this thread: the stream these samples
    // belong to, so the output clock can conceal it, and when which frame came.
    const DecodedNote note = TakeDecodedNote();
    PushArrival arrival;
    if (note.valid) {
      channel_->stream.store(note.streamId);
      channel_->hasStream.store(true);
      arrival.lastSequence = note.lastSequence;
      arrival.arrivalMs = note.arrivalMs;
      arrival.lateBefore = note.lateBefore;
      arrival.redundancy = note.redundancy;
    }
    // The caller's bytes need not be aligned for samples.
    int16_t part[kCopySamples];
    int32_t left = length / kBytesPerSample;
    while (left > 0) {
      const int32_t count = std::min(left, kCopySamples);
      std::memcpy(part, samples, static_cast<size_t>(count) * kBytesPerSample);
      channel_->queue.Push(part, count, note.valid && count == left ? &arrival : nullptr);
      samples += count * kBytesPerSample;
      left -= count;
    }
    return true;
  }

  bool Stop() override {
    Counters().render[kRenderStops]++;
    if (channel_ != nullptr) OutputMixer::Instance().Deactivate(channel_);
    return true;
  }

 private:
  ~RenderComponent() override {
    if (channel_ != nullptr) OutputMixer::Instance().Detach(channel_);
  }

  RenderSettings settings_;
  MixerChannel* channel_ = nullptr;
};

}  // namespace

void* MakeRender() { return MakeComponent<RenderComponent>(); }

}  // namespace veq::audio_components
