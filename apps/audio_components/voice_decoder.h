// Decoding of received voice payloads, per stream: VoiceStreamDecoder keeps
// one stream's Opus decoder and the sequence number it last put out;
// VoiceDecoderTable keeps one per stream id, so that a codec shared by all the
// channels of a conference keeps each peer's audio apart.
//
// A payload whose sequence number is the next one is decoded. One that skips
// numbers brings the lost frames back first, at most kMaxConcealedFrames of
// them, the nearest ones: the frame right before it from the packet's own
// redundancy when the sender put some in (Opus in-band FEC, which is plain
// concealment when the packet carries none), any earlier one by Opus
// packet-loss concealment. A
// duplicate or an older payload is dropped, since its time has passed. A
// stream that jumps more than kResyncGapFrames ahead has been silent to us for
// too long for concealment to mean anything: its decoder starts afresh.
//
// Each stream also measures its link for the sender (link_feedback.h): over
// windows of kReportWindowFrames frames of sequence numbers, how many never
// came and how many came after their time; and it keeps what the sender's
// own link block said of the stream (in-band redundancy on or off).
//
// Threads: one thread at a time (the codec component serialises its callers).
#pragma once

#include <cstdint>

#include "apps/audio_components/link_feedback.h"
#include "apps/audio_components/pcm_format.h"
#include "apps/audio_components/voice_payload.h"

struct OpusDecoder;

namespace veq::audio_components {

constexpr int32_t kMaxConcealedFrames = 2;
constexpr int32_t kMaxDecodedFrames = kMaxConcealedFrames + 1;
constexpr int32_t kMaxDecodedSamples = kMaxDecodedFrames * kFrameSamples;  // 480
constexpr int32_t kResyncGapFrames = 50;      // 500 ms
constexpr int32_t kMaxDecoderStreams = 10;    // one per renderer of the library's pool
constexpr int32_t kReportWindowFrames = 50;   // 500 ms of the stream per report

// Concealment and its whole output must fit the library's decode buffer.
static_assert(kMaxDecodedSamples * kBytesPerSample <= kMaxDecodedBytes,
              "concealed frames and the current one must fit one decode");

// What one Decode did.
struct DecodeOutcome {
  int32_t samples = 0;    // put out: concealed frames, then the payload's own
  int32_t concealed = 0;  // frames brought back for lost ones
  int32_t lost = 0;       // lost frames left out (beyond kMaxConcealedFrames)
  bool late = false;      // a duplicate or older payload, dropped
  bool failed = false;    // Opus refused the packet; its frame was concealed
  bool resynced = false;  // the stream restarted after a long jump
  bool hasBlock = false;  // the packet carried a link block: `block`
  LinkBlock block;
  bool windowClosed = false;  // a report window ended with this payload: `report`
  LinkReport report;          // on this stream (its id in `stream`)
  bool redundancy = false;    // the sender's packets carry in-band redundancy
};

class VoiceStreamDecoder {
 public:
  VoiceStreamDecoder() = default;
  ~VoiceStreamDecoder();
  VoiceStreamDecoder(const VoiceStreamDecoder&) = delete;
  VoiceStreamDecoder& operator=(const VoiceStreamDecoder&) = delete;

  bool Open(uint32_t streamId);
  bool IsOpen() const { return decoder_ != nullptr; }
  uint32_t StreamId() const { return streamId_; }

  // Decodes `payload` (of this stream) into `out`, which holds at least
  // kMaxDecodedSamples samples. False only when nothing could be decoded at
  // all (no decoder).
  bool Decode(const VoicePayload& payload, int16_t* out, DecodeOutcome* outcome);
  // One frame of concealment into `out` (kFrameSamples), asked for by the
  // output clock. With `advance` it stands for the next frame, which counts
  // as late should it still come; without, it is played in addition. False
  // before the stream's first payload.
  bool ConcealNext(bool advance, int16_t* out);
  uint16_t LastSequence() const { return lastSequence_; }
  // Payloads dropped as late since the last call.
  int32_t TakeLate() {
    const int32_t late = late_;
    late_ = 0;
    return late;
  }

 private:
  // One frame of concealment (no packet) or of the packet's redundancy.
  bool Conceal(const VoicePayload* next, int16_t* out);
  // Counts the payload in the report window; `fresh` for a new stream.
  void Measure(const VoicePayload& payload, bool fresh, DecodeOutcome* outcome);

  OpusDecoder* decoder_ = nullptr;
  uint32_t streamId_ = 0;
  bool haveLast_ = false;
  uint16_t lastSequence_ = 0;
  int32_t late_ = 0;
  bool redundancy_ = false;
  // The report window: sequence numbers spanned, payloads come, late ones.
  uint16_t highest_ = 0;
  int32_t windowExpected_ = 0;
  int32_t windowReceived_ = 0;
  int32_t windowLate_ = 0;
  uint8_t windowNumber_ = 0;
};

class VoiceDecoderTable {
 public:
  // Parses and decodes one payload into `out` (at least kMaxDecodedSamples
  // samples). False for a malformed payload or when no decoder can be made;
  // `outcome` tells what happened otherwise.
  // `lastSequence`, when given, gets the sequence number of the last frame
  // put out, and `lateBefore` the stream's payloads dropped as late since
  // its previous decode that put samples out.
  bool Decode(const uint8_t* payload, int32_t length, int16_t* out, uint32_t* streamId,
              DecodeOutcome* outcome, uint16_t* lastSequence = nullptr,
              int32_t* lateBefore = nullptr);
  // ConcealNext on the stream's decoder; false when the stream is not known.
  bool ConcealNext(uint32_t streamId, bool advance, int16_t* out);

 private:
  VoiceStreamDecoder* StreamFor(uint32_t streamId);
  VoiceStreamDecoder* Known(uint32_t streamId);

  VoiceStreamDecoder streams_[kMaxDecoderStreams];
  int64_t lastUse_[kMaxDecoderStreams] = {};
  int64_t uses_ = 0;
};

}  // namespace veq::audio_components
