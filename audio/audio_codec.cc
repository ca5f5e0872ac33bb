/*
 * Bridges two codec calling conventions. Encode and Decode both go through Run, which picks a held
 * component on each call and turns its answer into a byte count. The constructor takes the
 * components and ReleaseAll gives them up, after which Run yields 0.
 */
#include "audio/audio_codec.h"

#include <new>

#include "support/component_registry.h"

namespace veq {

namespace {

AudioCodec* theCodec = nullptr;

template <typename Component>
void ReleaseComponent(Component*& component) {
  if (component == nullptr) return;
  Component* held = component;
  // Nulling the member before Release means a repeated ReleaseAll, as in the destructor, finds
  // nothing left to release.
  component = nullptr;
  held->Release();
}

}  // namespace

AudioCodec::AudioCodec()
    : codec1_(static_cast<ICodecWithLengthCell*>(GetComponent(kCodec1ComponentId, true))),
      codec2_(static_cast<ICodecWithResult*>(GetComponent(kCodec2ComponentId, true))),
      codec3_(static_cast<ICodecWithResult*>(GetComponent(kCodec3ComponentId, true))) {}

AudioCodec::~AudioCodec() { ReleaseAll(); }

int32_t AudioCodec::Run(Direction direction, const uint8_t* input, uint8_t* output,
                        int32_t inputLength) {
  const bool encode = direction == Direction::kEncode;
  if (codec1_ != nullptr) {
    int32_t length = 0;
    const bool done = encode ? codec1_->Encode(input, inputLength, output, &length)
                             : codec1_->Decode(input, inputLength, output, &length);
    // A failure becomes 0 whatever the cell holds, and codecs 2 and 3 are not tried in its place.
    return done ? length : 0;
  }
  ICodecWithResult* codec = codec2_ != nullptr ? codec2_ : codec3_;
  if (codec == nullptr) return 0;
  // A negative result passes through unchanged, so callers must test for 0 or less, not just 0.
  return encode ? codec->Encode(input, inputLength, output)
                : codec->Decode(input, inputLength, output);
}

int32_t AudioCodec::Encode(const uint8_t* input, uint8_t* output, int32_t inputLength) {
  return Run(Direction::kEncode, input, output, inputLength);
}

int32_t AudioCodec::Decode(const uint8_t* input, uint8_t* output, int32_t inputLength) {
  return Run(Direction::kDecode, input, output, inputLength);
}

bool AudioCodec::ReleaseAll() {
  ReleaseComponent(codec1_);
  ReleaseComponent(codec3_);
  ReleaseComponent(codec2_);
  return true;
}

bool AudioCodec::HasCodec() const {
  return codec1_ != nullptr || codec2_ != nullptr || codec3_ != nullptr;
}

AudioCodec* GetAudioCodec() {
  if (theCodec == nullptr) theCodec = new (std::nothrow) AudioCodec();
  return theCodec;
}

void DestroyAudioCodec() {
  AudioCodec* codec = theCodec;
  // Cleared before the delete, so the pointer never refers to a codec under destruction.
  theCodec = nullptr;
  delete codec;
}

}  // namespace veq
