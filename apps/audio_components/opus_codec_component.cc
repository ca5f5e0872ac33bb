// The Opus codec component (codec 1): 10 ms frames of 16 kHz mono into voice
// payloads and back, with the length of each result in the caller's cell.
//
// The two sides also talk about the link (link_feedback.h): Decode leaves in
// `mail_` the reports its streams' windows close, for the encoder to send
// back in its link blocks, and the reports on our own stream that a peer's
// block carried, for the encoder's LinkAdapter; Encode takes them before each
// frame. A block goes out every kReportEveryFrames frames, with a report on
// one received stream after the other, and in each of the kBlockBurstFrames
// frames after the encoder switched its redundancy on or off, so that the
// receivers' render queues follow at once: about 0.5 kb/s.
//
// Threads: Encode runs on the capture thread, Decode on the library's data
// thread, possibly at the same time: each side has its own lock and state.
// Initialize runs before either. `mailLock_` guards `mail_` and
// `ownStream_`; it is taken after `encodeLock_`, and by the decode side only
// after it let go of `decodeLock_`.
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "apps/audio_components/audio_components.h"
#include "apps/audio_components/audio_counters.h"
#include "apps/audio_components/component_base.h"
#include "apps/audio_components/link_adapter.h"
#include "apps/audio_components/link_feedback.h"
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

constexpr int32_t kReportEveryFrames = 20;  // 200 ms
constexpr int32_t kBlockBurstFrames = 3;
constexpr int64_t kOutgoingReportTimeoutMs = 3000;  // a stream gone quiet is not reported on
constexpr int32_t kMaxInbox = 16;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Adds the time from its making to its end to a codec counter.
class CodecTimer {
 public:
  explicit CodecTimer(int32_t counter)
      : counter_(counter), start_(std::chrono::steady_clock::now()) {}
  ~CodecTimer() {
    Counters().codec[counter_] += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::steady_clock::now() - start_)
                                      .count();
  }
  CodecTimer(const CodecTimer&) = delete;
  CodecTimer& operator=(const CodecTimer&) = delete;

 private:
  const int32_t counter_;
  const std::chrono::steady_clock::time_point start_;
};

// What the decode side leaves for the encode side.
struct LinkMail {
  // Our latest report on each stream we receive.
  struct Outgoing {
    bool used = false;
    LinkReport report;
    int64_t atMs = 0;
  };
  Outgoing outgoing[kMaxDecoderStreams];
  // Reports on our stream, with the stream of the receiver that sent each.
  struct Incoming {
    uint32_t reporter = 0;
    LinkReport report;
    int64_t atMs = 0;
  };
  Incoming inbox[kMaxInbox];
  int32_t inboxCount = 0;

  void Leave(const LinkReport& report, int64_t nowMs) {
    Outgoing* slot = nullptr;
    for (Outgoing& o : outgoing) {
      if (o.used && o.report.stream == report.stream) slot = &o;
    }
    for (Outgoing& o : outgoing) {
      if (slot == nullptr && (!o.used || nowMs - o.atMs > kOutgoingReportTimeoutMs)) slot = &o;
    }
    if (slot == nullptr) {
      slot = &outgoing[0];
      for (Outgoing& o : outgoing) {
        if (o.atMs < slot->atMs) slot = &o;
      }
    }
    *slot = Outgoing{true, report, nowMs};
  }
};

class OpusCodecComponent final : public Component<ICodecWithLengthCell>,
                                 public IStreamConcealer {
 public:
  OpusCodecComponent() { Counters().codec[kCodecInstances]++; }
  ~OpusCodecComponent() override { ClearStreamConcealer(this); }

  // The output clock's request for a frame of a stream that is due and
  // missing (see playout_link.h).
  bool ConcealStream(uint32_t streamId, bool advance, int16_t* out) override {
    platform::MutexLock hold(&decodeLock_);
    bool concealed = false;
    {
      CodecTimer timer(kDecodeNanoseconds);
      concealed = decoders_.ConcealNext(streamId, advance, out);
    }
    if (!concealed) return false;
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
      adapter_.Configure(settings);
      PublishTargets(encoder_.Targets());
      Counters().encoderStream = encoder_.StreamId();
    }
    {
      platform::MutexLock hold(&mailLock_);
      mail_ = LinkMail{};
      ownStream_ = Counters().encoderStream.load();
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
      LinkBlock block;
      const bool withBlock = PrepareFrame(&block);
      CodecTimer timer(kEncodeNanoseconds);
      bytes = encoder_.Encode(samples, output, kMaxEncodedBytes, withBlock ? &block : nullptr);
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
      CodecTimer timer(kDecodeNanoseconds);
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
    if (outcome.windowClosed || (outcome.hasBlock && outcome.block.hasReport)) {
      Post(outcome, streamId);
    }
    if (outcome.samples > 0) {
      DecodedNote note;
      note.redundancy = outcome.redundancy;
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
  static void PublishTargets(const EncoderTargets& targets) {
    Counters().encoderBitrate = targets.bitrate;
    Counters().encoderLossPercent = targets.lossPercent;
    Counters().encoderFec = targets.fec;
  }

  // Leaves what a decode learnt of the link for the encoder.
  void Post(const DecodeOutcome& outcome, uint32_t streamId) {
    const int64_t now = NowMs();
    platform::MutexLock hold(&mailLock_);
    if (outcome.windowClosed) mail_.Leave(outcome.report, now);
    if (outcome.hasBlock && outcome.block.hasReport && outcome.block.report.stream == ownStream_ &&
        mail_.inboxCount < kMaxInbox) {
      mail_.inbox[mail_.inboxCount++] = LinkMail::Incoming{streamId, outcome.block.report, now};
    }
  }

  // Before a frame: the reports that came follow into the encoder's
  // settings, and `block` is what the frame carries; false for none.
  bool PrepareFrame(LinkBlock* block) REQUIRES(encodeLock_) {
    const int64_t now = NowMs();
    LinkMail::Incoming inbox[kMaxInbox];
    int32_t incoming = 0;
    bool report = false;
    const bool due = frames_++ % kReportEveryFrames == 0;
    {
      platform::MutexLock hold(&mailLock_);
      incoming = mail_.inboxCount;
      std::copy(mail_.inbox, mail_.inbox + incoming, inbox);
      mail_.inboxCount = 0;
      // One received stream after the other.
      for (int32_t step = 0; step < kMaxDecoderStreams && (due || burst_ > 0) && !report; ++step) {
        nextReport_ = (nextReport_ + 1) % kMaxDecoderStreams;
        const LinkMail::Outgoing& o = mail_.outgoing[nextReport_];
        if (o.used && now - o.atMs <= kOutgoingReportTimeoutMs) {
          block->report = o.report;
          report = true;
        }
      }
    }
    for (int32_t i = 0; i < incoming; ++i) {
      adapter_.Note(inbox[i].reporter, inbox[i].report, inbox[i].atMs);
      Counters().codec[kLinkReportsReceived]++;
    }
    const EncoderTargets before = encoder_.Targets();
    const EncoderTargets targets = adapter_.Targets(now);
    Counters().reportedLossPercent = adapter_.WorstLossPercent(now);
    if (targets != before && encoder_.Apply(targets)) {
      Counters().codec[kEncoderChanges]++;
      PublishTargets(encoder_.Targets());
      if (targets.fec != before.fec) burst_ = kBlockBurstFrames;
    }
    if (!due && burst_ == 0) return false;
    if (burst_ > 0) --burst_;
    block->fec = encoder_.Targets().fec;
    block->hasReport = report;
    Counters().codec[kLinkBlocksSent]++;
    if (report) Counters().codec[kLinkReportsSent]++;
    return true;
  }

  platform::Mutex encodeLock_;
  VoiceEncoder encoder_ GUARDED_BY(encodeLock_);
  LinkAdapter adapter_ GUARDED_BY(encodeLock_);
  int64_t frames_ GUARDED_BY(encodeLock_) = 0;
  int32_t burst_ GUARDED_BY(encodeLock_) = 0;     // frames that still carry a block after a switch
  int32_t nextReport_ GUARDED_BY(encodeLock_) = 0;
  platform::Mutex mailLock_;
  LinkMail mail_ GUARDED_BY(mailLock_);
  uint32_t ownStream_ GUARDED_BY(mailLock_) = 0;
  platform::Mutex decodeLock_;
  VoiceDecoderTable decoders_ GUARDED_BY(decodeLock_);
};

}  // namespace

void* MakeOpusCodec() { return MakeComponent<OpusCodecComponent>(); }

}  // namespace veq::audio_components
