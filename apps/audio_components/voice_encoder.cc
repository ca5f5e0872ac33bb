/*
 * Encodes PCM frames with Opus and wraps each packet in a payload header carrying the stream id
 * and a running sequence number. Open must succeed once before anything else works; it records the
 * settings in targets_, which Apply later compares with new ones to send libopus just the
 * differences. Encode places the packet behind space left for the header, adds the link block if
 * there is one, and writes the header last.
 */
#include "apps/audio_components/voice_encoder.h"

#include <opus/opus.h>

#include <algorithm>

#include "apps/audio_components/pcm_format.h"
#include "apps/audio_components/voice_payload.h"

namespace veq::audio_components {

VoiceEncoder::~VoiceEncoder() {
  if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
}

// Works once per object: a second call returns false and leaves the running encoder alone. The new
// encoder stays in a local until all settings are accepted, so after a failure encoder_ is still
// null and Open can be tried again.
bool VoiceEncoder::Open(const CodecSettings& settings, uint32_t streamId) {
  if (encoder_ != nullptr) return false;
  int error = OPUS_OK;
  OpusEncoder* encoder =
      opus_encoder_create(kSampleRateHz, kChannels, OPUS_APPLICATION_VOIP, &error);
  if (encoder == nullptr || error != OPUS_OK) return false;
  const bool configured =
      opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE)) == OPUS_OK &&
      opus_encoder_ctl(encoder, OPUS_SET_BITRATE(settings.bitrate)) == OPUS_OK &&
      opus_encoder_ctl(encoder, OPUS_SET_VBR(1)) == OPUS_OK &&
      opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(settings.complexity)) == OPUS_OK &&
      opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(settings.fec ? 1 : 0)) == OPUS_OK &&
      opus_encoder_ctl(encoder, OPUS_SET_PACKET_LOSS_PERC(settings.lossPercent)) == OPUS_OK &&
      opus_encoder_ctl(encoder, OPUS_SET_DTX(0)) == OPUS_OK;
  opus_int32 lookahead = 0;
  if (!configured || opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK) {
    opus_encoder_destroy(encoder);
    return false;
  }
  encoder_ = encoder;
  streamId_ = streamId;
  lookahead_ = lookahead;
  targets_.bitrate = settings.bitrate;
  targets_.fec = settings.fec;
  targets_.lossPercent = settings.lossPercent;
  return true;
}

bool VoiceEncoder::Apply(const EncoderTargets& targets) {
  if (encoder_ == nullptr) return false;
  if (targets == targets_) return true;
  bool applied = true;
  if (targets.bitrate != targets_.bitrate) {
    applied = opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(targets.bitrate)) == OPUS_OK;
    if (applied) targets_.bitrate = targets.bitrate;
  }
  if (targets.fec != targets_.fec) {
    // The call stands before applied in the condition, so this setting is tried even when the
    // bitrate was refused; the result is still false then. The loss setting below works the same
    // way.
    applied = opus_encoder_ctl(encoder_, OPUS_SET_INBAND_FEC(targets.fec ? 1 : 0)) == OPUS_OK &&
              applied;
    if (applied) targets_.fec = targets.fec;
  }
  if (targets.lossPercent != targets_.lossPercent) {
    applied = opus_encoder_ctl(encoder_, OPUS_SET_PACKET_LOSS_PERC(targets.lossPercent)) ==
                  OPUS_OK && applied;
    if (applied) targets_.lossPercent = targets.lossPercent;
  }
  return applied;
}

int32_t VoiceEncoder::Encode(const int16_t* samples, uint8_t* out, int32_t capacity,
                             const LinkBlock* block) {
  if (encoder_ == nullptr || samples == nullptr || out == nullptr) return 0;
  // A capacity smaller than the header makes room negative, which the audioRoom test turns into a
  // return of 0 before Opus is called.
  const int32_t room = std::min(capacity, kMaxEncodedBytes) - kPayloadHeaderBytes;
  // The block's room is kept free of audio, so a frame always has it.
  const int32_t audioRoom = block != nullptr ? room - kLinkBlockMaxOverhead : room;
  if (audioRoom <= 0) return 0;
  opus_int32 bytes =
      opus_encode(encoder_, samples, kFrameSamples, out + kPayloadHeaderBytes, audioRoom);
  if (bytes <= 0) return 0;
  if (block != nullptr) {
    // A packet that cannot be padded goes without the block.
    const int32_t padded = AttachLinkBlock(*block, out + kPayloadHeaderBytes, bytes, room);
    // Padding lengthens the packet within room, so the new length replaces the old; otherwise
    // bytes keeps the plain packet's length.
    if (padded > 0) bytes = padded;
  }
  WritePayloadHeader(streamId_, nextSequence_, out);
  // Reached only after a successful encode, so a failed frame uses up no number and the receiver
  // sees no gap for it. The 16-bit counter wraps from 65535 to 0.
  ++nextSequence_;
  return kPayloadHeaderBytes + bytes;
}

}  // namespace veq::audio_components
