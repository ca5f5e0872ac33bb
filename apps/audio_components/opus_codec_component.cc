// The Opus codec component (codec 1): 10 ms frames of 16 kHz mono into voice
// payloads and back, with the length of each result in the caller's cell.
//
// Threads: Encode runs on the capture thread, Decode on the library's data
// thread, possibly at the same time: each side has its own lock and state.
// Initialize runs before either.
#include <sys/random.h>

#include <chrono>
#include <cstring>

#include "apps/audio_components/audio_components.h"
#include "apps/audio_components/audio_counters.h"
#include "apps/audio_components/component_base.h"
#include "apps/audio_components/playout_link.h"
#include "apps/audio_components/voice_decoder.h"
#include "apps/audio_components/voice_encoder.h"
#include "platform/mutex.h"

namespace veq::audio_components {

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "samples are moved as little-endian bytes");

// A stream id that another encoder of the call is unlikely to share.
uint32_t NewStreamId() {
  uint32_t id = 0;
  if (getrandom(&id, sizeof(id), 0) == static_cast<ssize_t>(sizeof(id))) return id;
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<uint32_t>(now) ^ static_cast<uint32_t>(now >> 32) ^
         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&id));
}

class OpusCodecComponent final : public Component<ICodecWithLengthCell>,
                                 public IStreamConcealer {
 public:
  OpusCodecComponent() { Counters().codec[kCodecInstances]++; }
  ~OpusCodecComponent() override { ClearStreamConcealer(this); }

  // The output clock's request for a frame of a stream that is due and
  // missing (see playout_link.h).
  bool ConcealStream(uint32_t streamId, bool advance, int16_t* out) override {
    platform::MutexLock hold(&decodeLock_);
    if (!decoders_.ConcealNext(streamId, advance, out)) return false;
    if (advance) {
      Counters().codec[kFramesConcealed]++;
      StreamCounters delta;
      delta.id = streamId;
      delta.concealed = 1;
      Counters().streams.Add(delta);
    }
    return true;
  }

  bool Initialize() override {
    const CodecSettings settings = CurrentSettings().codec;
    {
      platform::MutexLock holdEncoder(&encodeLock_);
      platform::MutexLock holdDecoder(&decodeLock_);
      if (!encoder_.Open(settings, NewStreamId())) return false;
      Counters().encoderStream = encoder_.StreamId();
    }
    // Without the codec's locks: the output clock takes the concealer's lock
    // first and then the decoder's.
    SetStreamConcealer(this);
    return true;
  }

  bool Encode(const uint8_t* input, int32_t inputLength, uint8_t* output,
              int32_t* outputLength) override {
    if (outputLength == nullptr) return false;
    *outputLength = 0;
    if (input == nullptr || output == nullptr || inputLength != kFrameBytes) {
      Counters().codec[kEncodeFailures]++;
      return false;
    }
    int16_t samples[kFrameSamples];
    std::memcpy(samples, input, kFrameBytes);
    int32_t bytes = 0;
    {
      platform::MutexLock hold(&encodeLock_);
      bytes = encoder_.Encode(samples, output, kMaxEncodedBytes);
    }
    if (bytes <= 0) {
      Counters().codec[kEncodeFailures]++;
      return false;
    }
    Counters().codec[kFramesEncoded]++;
    Counters().codec[kBytesEncoded] += bytes;
    *outputLength = bytes;
    return true;
  }

  bool Decode(const uint8_t* input, int32_t inputLength, uint8_t* output,
              int32_t* outputLength) override {
    if (outputLength == nullptr) return false;
    *outputLength = 0;
    if (output == nullptr) return false;
    int16_t samples[kMaxDecodedSamples];
    uint32_t streamId = 0;
    DecodeOutcome outcome;
    bool decoded = false;
    uint16_t lastSequence = 0;
    int32_t lateBefore = 0;
    {
      platform::MutexLock hold(&decodeLock_);
      decoded = decoders_.Decode(input, inputLength, samples, &streamId, &outcome, &lastSequence,
                                 &lateBefore);
    }
    CounterGroup<kCodecCounterCount>& codec = Counters().codec;
    if (!decoded) {
      codec[kPacketsMalformed]++;
      return false;
    }
    StreamCounters delta;
    delta.id = streamId;
    delta.concealed = outcome.concealed;
    delta.lost = outcome.lost;
    if (outcome.late) {
      codec[kPacketsLate]++;
      delta.late = 1;
    } else {
      codec[kPacketsDecoded]++;
      delta.packets = 1;
    }
    codec[kFramesConcealed] += outcome.concealed;
    codec[kFramesLost] += outcome.lost;
    if (outcome.failed) codec[kDecodeFailures]++;
    if (outcome.resynced) codec[kStreamResyncs]++;
    Counters().streams.Add(delta);
    if (outcome.samples > 0) {
      DecodedNote note;
      note.valid = true;
      note.streamId = streamId;
      note.lastSequence = lastSequence;
      note.arrivalMs = MonotonicMs(std::chrono::steady_clock::now());
      note.lateBefore = lateBefore;
      NoteDecoded(note);
    }
    // A late payload is no failure: there is just nothing left to play.
    std::memcpy(output, samples, static_cast<size_t>(outcome.samples) * kBytesPerSample);
    *outputLength = outcome.samples * kBytesPerSample;
    return true;
  }

 private:
  platform::Mutex encodeLock_;
  VoiceEncoder encoder_ GUARDED_BY(encodeLock_);
  platform::Mutex decodeLock_;
  VoiceDecoderTable decoders_ GUARDED_BY(decodeLock_);
};

}  // namespace

void* MakeOpusCodec() { return MakeComponent<OpusCodecComponent>(); }

}  // namespace veq::audio_components
