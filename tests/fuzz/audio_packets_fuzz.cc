// Received audio packets through PlayAudioPacket into the Opus codec
// component, as the phone plays what a channel delivers: each record of the
// script is one packet as it came off the network. The codec is made fresh
// for every input, so that its decoders' concealment and ordering state come
// from the input alone. The renderer checks every write: a length within the
// decode buffer, whole samples, and bytes that can all be read; and the
// result must be what was written.
#include <cstddef>
#include <cstdint>

#include "apps/audio_components/audio_components.h"
#include "audio/audio_codec.h"
#include "audio/audio_packet.h"
#include "audio/audio_renderer.h"
#include "support/component_registry.h"
#include "tests/fuzz/fuzz_script.h"

namespace {

using veq::test::Fail;

constexpr int32_t kSampleBytes = 2;

class CheckingRenderer final : public veq::IAudioRenderer {
 public:
  bool Start() override { return true; }
  bool Write(const uint8_t* samples, int32_t length) override {
    if (length <= 0 || length > veq::kMaxDecodedBytes) Fail("a write beyond the decode buffer");
    if (length % kSampleBytes != 0) Fail("a write of part of a sample");
    uint32_t sum = 0;
    for (int32_t i = 0; i < length; ++i) sum += samples[i];
    checksum_ += sum;
    lastWrite_ = length;
    return true;
  }
  bool Reserved3(intptr_t) override { return false; }
  bool Close() override { return true; }
  bool IsStarted() override { return true; }
  bool Stop() override { return true; }

  int32_t TakeLastWrite() {
    const int32_t length = lastWrite_;
    lastWrite_ = 0;
    return length;
  }

 private:
  uint32_t checksum_ = 0;
  int32_t lastWrite_ = 0;
};

bool PublishOpus() {
  static const veq::ComponentRegistration codec[] = {
      {veq::kCodec1ComponentId, &veq::audio_components::MakeOpusCodec}};
  return veq::PublishComponents(codec, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool published = PublishOpus();
  if (!published) Fail("the Opus codec cannot be registered");

  veq::AudioCodec codec;
  if (!codec.HasCodec()) Fail("no codec component");
  CheckingRenderer renderer;
  veq::test::ScriptReader script(data, size);
  veq::test::Record record;
  while (script.Next(&record)) {
    const int32_t played = veq::PlayAudioPacket(&codec, &renderer, record.data,
                                                static_cast<int32_t>(record.size));
    if (played != renderer.TakeLastWrite()) Fail("the result is not what was written");
  }
  return 0;
}
