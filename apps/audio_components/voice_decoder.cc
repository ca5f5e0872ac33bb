/*
 * Turns voice payloads into PCM with separate decoder state per stream. The table parses a
 * payload, finds or claims a slot for its stream id and hands it to that slot's decoder, which
 * compares the sequence number with the last one put out and then drops the payload, fills a gap
 * or restarts. lastSequence_ follows what was put out, concealment included, while highest_
 * follows what arrived and feeds the link report. Frames must reach Opus in playing order, since
 * its state carries over from one to the next.
 */
#include "apps/audio_components/voice_decoder.h"

#include <opus/opus.h>

#include <cstring>

namespace veq::audio_components {

VoiceStreamDecoder::~VoiceStreamDecoder() {
  if (decoder_ != nullptr) opus_decoder_destroy(decoder_);
}

// An existing decoder is reset rather than made anew, so a slot can pass to another stream without
// an allocation. Clearing haveLast_ makes the next payload start a fresh sequence and report
// window.
bool VoiceStreamDecoder::Open(uint32_t streamId) {
  if (decoder_ == nullptr) {
    int error = OPUS_OK;
    decoder_ = opus_decoder_create(kSampleRateHz, kChannels, &error);
    if (decoder_ == nullptr || error != OPUS_OK) {
      decoder_ = nullptr;
      return false;
    }
  } else if (opus_decoder_ctl(decoder_, OPUS_RESET_STATE) != OPUS_OK) {
    return false;
  }
  streamId_ = streamId;
  haveLast_ = false;
  redundancy_ = false;
  return true;
}

// Reads outcome->late, so the caller sets that first. Example: with highest_ at 10, payload 13
// adds 3 expected and 1 received, leaving two missing; if 12 then turns up, received grows and one
// is missing. A repeat of the highest number adds to late but not to received.
void VoiceStreamDecoder::Measure(const VoicePayload& payload, bool fresh,
                                 DecodeOutcome* outcome) {
  if (fresh) {
    highest_ = payload.sequence;
    windowExpected_ = 1;
    windowReceived_ = 1;
    windowLate_ = 0;
    return;
  }
  const int32_t ahead = SequenceDistance(payload.sequence, highest_);
  if (ahead > 0) {
    windowExpected_ += ahead;
    highest_ = payload.sequence;
    ++windowReceived_;
  } else if (ahead < 0) {
    ++windowReceived_;  // out of order: counted as missing when the later one came
  }
  if (outcome->late) ++windowLate_;
  if (windowExpected_ < kReportWindowFrames) return;
  const double expected = windowExpected_;
  outcome->windowClosed = true;
  outcome->report.stream = streamId_;
  // Stragglers from an earlier window can push received past expected, hence the floor at 0. With
  // 50 expected and 47 received the fraction is 0.06.
  outcome->report.lost = FractionToByte(
      windowReceived_ >= windowExpected_ ? 0 : (windowExpected_ - windowReceived_) / expected);
  outcome->report.late = FractionToByte(windowLate_ / expected);
  outcome->report.window = ++windowNumber_;
  windowExpected_ = 0;
  windowReceived_ = 0;
  windowLate_ = 0;
}

// Fills the whole frame whatever happens: if Opus does not return exactly one frame, it becomes
// silence. Using next for its redundancy does not replace its normal decode, which must still
// follow.
bool VoiceStreamDecoder::Conceal(const VoicePayload* next, int16_t* out) {
  const int decoded =
      next != nullptr
          ? opus_decode(decoder_, next->packet, next->packetBytes, out, kFrameSamples, 1)
          : opus_decode(decoder_, nullptr, 0, out, kFrameSamples, 0);
  if (decoded == kFrameSamples) return true;
  std::memset(out, 0, sizeof(int16_t) * kFrameSamples);
  return false;
}

bool VoiceStreamDecoder::Decode(const VoicePayload& payload, int16_t* out,
                                DecodeOutcome* outcome) {
  *outcome = DecodeOutcome{};
  if (decoder_ == nullptr) return false;
  // Read before the late check, so even a dropped payload delivers its link block. A packet
  // without a block leaves redundancy_ as last stated.
  outcome->hasBlock = ReadLinkBlock(payload.packet, payload.packetBytes, &outcome->block);
  if (outcome->hasBlock) redundancy_ = outcome->block.fec;
  outcome->redundancy = redundancy_;
  int32_t missing = 0;
  if (haveLast_) {
    const int32_t ahead = SequenceDistance(payload.sequence, lastSequence_);
    if (ahead <= 0) {
      outcome->late = true;
      ++late_;
      Measure(payload, false, outcome);
      return true;
    }
    if (ahead > kResyncGapFrames) {
      if (opus_decoder_ctl(decoder_, OPUS_RESET_STATE) != OPUS_OK) return false;
      outcome->resynced = true;
    } else {
      missing = ahead - 1;
    }
  }
  Measure(payload, !haveLast_ || outcome->resynced, outcome);
  // Example: after 10 comes 14, so ahead is 4 and missing 3. Two frames are concealed, standing
  // for 12 and 13, and lost is 1; with the payload's own frame that makes 480 samples. A jump of
  // 50 is still handled this way, one of 51 resyncs.
  const int32_t concealed = missing < kMaxConcealedFrames ? missing : kMaxConcealedFrames;
  outcome->lost = missing - concealed;
  int16_t* cursor = out;
  for (int32_t i = 0; i < concealed; ++i) {
    // Only the frame right before this payload is in its redundancy.
    Conceal(i == concealed - 1 ? &payload : nullptr, cursor);
    cursor += kFrameSamples;
  }
  outcome->concealed = concealed;
  const int decoded =
      opus_decode(decoder_, payload.packet, payload.packetBytes, cursor, kFrameSamples, 0);
  // Catches Opus errors as well as packets of another frame length. The sequence number still
  // advances, since a frame was put out in its place.
  if (decoded != kFrameSamples) {
    outcome->failed = true;
    Conceal(nullptr, cursor);
  }
  cursor += kFrameSamples;
  outcome->samples = static_cast<int32_t>(cursor - out);
  haveLast_ = true;
  lastSequence_ = payload.sequence;
  return true;
}

// Example: after 10, advancing makes the last number 11, so payload 11 is then dropped as late and
// 12 follows without a gap. highest_ is left alone, because nothing arrived.
bool VoiceStreamDecoder::ConcealNext(bool advance, int16_t* out) {
  if (decoder_ == nullptr || !haveLast_) return false;
  Conceal(nullptr, out);
  if (advance) ++lastSequence_;
  return true;
}

// Does not refresh lastUse_, so concealment alone does not keep a stream from being replaced.
VoiceStreamDecoder* VoiceDecoderTable::Known(uint32_t streamId) {
  for (int32_t i = 0; i < kMaxDecoderStreams; ++i) {
    if (streams_[i].IsOpen() && streams_[i].StreamId() == streamId && lastUse_[i] > 0) {
      return &streams_[i];
    }
  }
  return nullptr;
}

bool VoiceDecoderTable::ConcealNext(uint32_t streamId, bool advance, int16_t* out) {
  VoiceStreamDecoder* stream = Known(streamId);
  return stream != nullptr && stream->ConcealNext(advance, out);
}

// Takes the stream's own slot, else the first free one, else the least recently used, whose stream
// loses its state. lastUse_ holds a running count, not a time, and 0 marks a free slot.
VoiceStreamDecoder* VoiceDecoderTable::StreamFor(uint32_t streamId) {
  int32_t free = -1;
  int32_t oldest = 0;
  for (int32_t i = 0; i < kMaxDecoderStreams; ++i) {
    VoiceStreamDecoder& stream = streams_[i];
    if (stream.IsOpen() && stream.StreamId() == streamId && lastUse_[i] > 0) {
      lastUse_[i] = ++uses_;
      return &stream;
    }
    if (lastUse_[i] == 0 && free < 0) free = i;
    if (lastUse_[i] < lastUse_[oldest]) oldest = i;
  }
  const int32_t slot = free >= 0 ? free : oldest;
  if (!streams_[slot].Open(streamId)) {
    // The slot may still hold a decoder and its former id; the 0 keeps both lookups from matching
    // it.
    lastUse_[slot] = 0;
    return nullptr;
  }
  lastUse_[slot] = ++uses_;
  return &streams_[slot];
}

bool VoiceDecoderTable::Decode(const uint8_t* payload, int32_t length, int16_t* out,
                               uint32_t* streamId, DecodeOutcome* outcome,
                               uint16_t* lastSequence, int32_t* lateBefore) {
  *outcome = DecodeOutcome{};
  VoicePayload parsed;
  if (!ParsePayload(payload, length, &parsed)) return false;
  *streamId = parsed.streamId;
  VoiceStreamDecoder* stream = StreamFor(parsed.streamId);
  if (stream == nullptr) return false;
  const bool decoded = stream->Decode(parsed, out, outcome);
  if (lastSequence != nullptr) *lastSequence = stream->LastSequence();
  // Dropped payloads put out no samples, so their count waits here: two late ones and then a
  // decoded one give 2. Otherwise lateBefore is not written.
  if (lateBefore != nullptr && outcome->samples > 0) *lateBefore = stream->TakeLate();
  return decoded;
}

}  // namespace veq::audio_components
