// VoiceEncoder: one outgoing voice stream, 10 ms frames of 16 kHz mono
// into voice payloads (voice_payload.h): VOIP application, voice signal,
// variable bit rate. Its bitrate, in-band redundancy and expected loss may
// change between frames (Apply); a frame may carry a link block
// (link_feedback.h) in its packet's padding.
//
// Threads: one thread at a time (the codec component serialises its callers).
#pragma once

#include <cstdint>

#include "apps/audio_components/audio_settings.h"
#include "apps/audio_components/link_adapter.h"
#include "apps/audio_components/link_feedback.h"

struct OpusEncoder;

namespace veq::audio_components {

class VoiceEncoder {
 public:
  VoiceEncoder() = default;
  ~VoiceEncoder();
  VoiceEncoder(const VoiceEncoder&) = delete;
  VoiceEncoder& operator=(const VoiceEncoder&) = delete;

  // Makes the Opus encoder; false when libopus refuses the settings.
  bool Open(const CodecSettings& settings, uint32_t streamId);

  // Encodes one frame of kFrameSamples samples into a payload in `out`, which
  // holds `capacity` bytes, with `block` at the end of its packet when given.
  // Returns the payload's length, 0 on failure.
  int32_t Encode(const int16_t* samples, uint8_t* out, int32_t capacity,
                 const LinkBlock* block = nullptr);

  // Bitrate, in-band redundancy and expected loss from the next frame on;
  // false when libopus refuses them (the encoder keeps what it took).
  bool Apply(const EncoderTargets& targets);
  const EncoderTargets& Targets() const { return targets_; }

  uint32_t StreamId() const { return streamId_; }
  // The encoder's look-ahead: how much later than its input its output is
  // reconstructed, in samples.
  int32_t LookaheadSamples() const { return lookahead_; }

 private:
  OpusEncoder* encoder_ = nullptr;
  uint32_t streamId_ = 0;
  uint16_t nextSequence_ = 0;
  int32_t lookahead_ = 0;
  EncoderTargets targets_;
};

}  // namespace veq::audio_components
