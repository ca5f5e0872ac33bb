// What two modules tell each other about the link: the block in an Opus
// packet's padding, the receiver's report windows, the encoder's LinkAdapter
// and the render queue's hold for redundancy.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "apps/audio_components/link_adapter.h"
#include "apps/audio_components/link_feedback.h"
#include "apps/audio_components/pcm_format.h"
#include "apps/audio_components/render_queue.h"
#include "apps/audio_components/voice_decoder.h"
#include "apps/audio_components/voice_encoder.h"
#include "apps/audio_components/voice_payload.h"
#include "tests/audio_components/speech_fixture.h"

namespace veq::audio_components {
namespace {

using Bytes = std::vector<uint8_t>;

// Fixture with a speech recording and a bare libopus encoder, so the block can be tried on plain
// Opus packets without the voice payload header. The encoder keeps its state between calls, so two
// calls of Packet for the same frame may give different bytes. Each test therefore encodes once
// and works on copies.
class LinkBlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    speech_ = test::LoadSpeech();
    // Frame 50 is what Packet takes by default, and StreamPayloads wraps its index at 100 frames.
    // A shorter recording would be read past its end.
    ASSERT_GE(speech_.size(), static_cast<size_t>(100 * kFrameSamples));
    int error = 0;
    encoder_ = opus_encoder_create(kSampleRateHz, kChannels, OPUS_APPLICATION_VOIP, &error);
    ASSERT_NE(nullptr, encoder_);
  }
  void TearDown() override {
    // gtest runs TearDown even when an ASSERT in SetUp has failed, so the encoder may not have
    // been created yet.
    if (encoder_ != nullptr) opus_encoder_destroy(encoder_);
  }

  // An Opus packet of a speech frame from the middle of the recording.
  Bytes Packet(int32_t frame = 50) {
    uint8_t out[kMaxOpusPacketBytes];
    const int32_t bytes = opus_encode(encoder_, &speech_[static_cast<size_t>(frame) * kFrameSamples],
                                      kFrameSamples, out, sizeof(out));
    EXPECT_GT(bytes, 0);
    // opus_encode reports errors as negative numbers. Clamping to 0 gives an empty packet instead
    // of a reversed range, and the test goes on with the failure noted.
    return Bytes(out, out + std::max(bytes, 0));
  }

  // What the module before link blocks did with a packet: the whole of it
  // into a fresh libopus decoder.
  static std::vector<int16_t> PlainDecode(const Bytes& packet) {
    // A new decoder for each call matters: Opus output depends on the packets decoded before, so
    // only two decoders in the same starting state can be compared sample by sample.
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(kSampleRateHz, kChannels, &error);
    std::vector<int16_t> out(kFrameSamples);
    const int decoded = opus_decode(decoder, packet.data(), static_cast<int32_t>(packet.size()),
                                    out.data(), kFrameSamples, 0);
    opus_decoder_destroy(decoder);
    EXPECT_EQ(kFrameSamples, decoded);
    return out;
  }

  std::vector<int16_t> speech_;
  OpusEncoder* encoder_ = nullptr;
};

TEST_F(LinkBlockTest, RidesInThePaddingAndLeavesTheAudioAlone) {
  LinkBlock reported;
  reported.fec = true;
  reported.hasReport = true;
  // The fields are stream, lost, late and window. They all differ, and so do the four bytes of the
  // stream, so swapped fields or a wrong byte order would show.
  reported.report = LinkReport{0xDEADBEEF, 26, 3, 200};
  LinkBlock bare;
  for (const LinkBlock& block : {bare, reported}) {
    const Bytes plain = Packet();
    Bytes padded = plain;
    // The block is attached in place, so the buffer must first have room for the growth. The
    // returned length then says how much of that room was used, and the vector is trimmed to it.
    padded.resize(plain.size() + kLinkBlockMaxOverhead);
    const int32_t length = AttachLinkBlock(block, padded.data(), static_cast<int32_t>(plain.size()),
                                           static_cast<int32_t>(padded.size()));
    ASSERT_GT(length, static_cast<int32_t>(plain.size()));
    padded.resize(static_cast<size_t>(length));
    LinkBlock read;
    ASSERT_TRUE(ReadLinkBlock(padded.data(), length, &read));
    EXPECT_EQ(block.fec, read.fec);
    EXPECT_EQ(block.hasReport, read.hasReport);
    EXPECT_EQ(block.report.stream, read.report.stream);
    EXPECT_EQ(block.report.lost, read.report.lost);
    EXPECT_EQ(block.report.late, read.report.late);
    EXPECT_EQ(block.report.window, read.report.window);
    // A decoder that knows nothing of the block hears the same frame.
    EXPECT_EQ(PlainDecode(plain), PlainDecode(padded));
  }
}

TEST_F(LinkBlockTest, OtherPaddingAndDamagedBytesAreNoBlock) {
  const Bytes plain = Packet();
  // Attaches a block with a report, then overwrites the byte before the last. The tag is the last
  // byte and the flags stand right before it, so this changes the flags and nothing else.
  const auto attached = [&](uint8_t flags) {
    LinkBlock block;
    block.hasReport = true;
    Bytes padded = plain;
    padded.resize(plain.size() + kLinkBlockMaxOverhead);
    padded.resize(static_cast<size_t>(AttachLinkBlock(block, padded.data(),
                                                      static_cast<int32_t>(plain.size()),
                                                      static_cast<int32_t>(padded.size()))));
    padded[padded.size() - 2] = flags;
    return padded;
  };
  Bytes zeroPadded = plain;  // another encoder's padding: zeros
  zeroPadded.resize(plain.size() + 12);
  ASSERT_EQ(OPUS_OK, opus_packet_pad(zeroPadded.data(), static_cast<int32_t>(plain.size()),
                                     static_cast<int32_t>(zeroPadded.size())));
  Bytes wrongTag = attached(kLinkFlagReport);
  wrongTag.back() = 0xA6;
  Bytes shortReport = plain;  // a report flagged in two bytes of padding
  // Of the four added bytes two go to framing: a single-frame packet becomes a code 3 packet with
  // a frame count byte and a padding length byte. That leaves two bytes of padding, just enough
  // for flags and tag.
  shortReport.resize(plain.size() + 4);
  ASSERT_EQ(OPUS_OK, opus_packet_pad(shortReport.data(), static_cast<int32_t>(plain.size()),
                                     static_cast<int32_t>(shortReport.size())));
  shortReport[shortReport.size() - 2] = kLinkFlagReport;
  shortReport.back() = kLinkBlockTag;
  Bytes cut = attached(kLinkFlagReport);
  cut.pop_back();  // the tag is gone, the padding length no longer fits
  Bytes notOpus(24, kLinkBlockTag);
  notOpus[0] = 0xFF;  // code 3 with a frame count of 63: no valid packet
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"no padding", plain},
      {"zero padding", zeroPadded},
      {"wrong tag", wrongTag},
      {"unknown flag", attached(0x04 | kLinkFlagReport)},
      {"report without room", shortReport},
      {"cut short", cut},
      {"not an Opus packet", notOpus},
      {"one byte", Bytes{kLinkBlockTag}},
      {"tag and flags only", Bytes{0x00, kLinkFlagFec, kLinkBlockTag}},
  };
  for (const auto& c : cases) {
    LinkBlock read;
    // A value other than the default, so that a read which refuses the packet but resets the block
    // is noticed.
    read.fec = true;
    EXPECT_FALSE(ReadLinkBlock(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), &read))
        << c.name;
    EXPECT_TRUE(read.fec) << c.name << ": the block was written to";
  }
  LinkBlock read;
  // The length is plausible on purpose: the null pointer alone has to be enough for a refusal.
  EXPECT_FALSE(ReadLinkBlock(nullptr, 10, &read));
}

TEST_F(LinkBlockTest, NoRoomLeavesThePacketAsItWas) {
  const Bytes plain = Packet();
  Bytes buffer = plain;
  buffer.resize(plain.size() + kLinkBlockMaxOverhead);
  LinkBlock block;
  block.hasReport = true;
  // The capacity passed in is the limit, not the larger buffer behind it. Room for the long block
  // alone is too little, since the padding's framing needs bytes as well. The refusal is a return
  // of 0.
  EXPECT_EQ(0, AttachLinkBlock(block, buffer.data(), static_cast<int32_t>(plain.size()),
                               static_cast<int32_t>(plain.size()) + kLinkBlockLongBytes));
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));
}

// The payloads of a stream of `frames` frames, without the ones in `lost`.
std::vector<Bytes> StreamPayloads(const std::vector<int16_t>& speech, int32_t frames,
                                  const std::vector<int32_t>& lost, const LinkBlock* block) {
  VoiceEncoder encoder;
  EXPECT_TRUE(encoder.Open(CodecSettings{}, 7));
  std::vector<Bytes> payloads;
  for (int32_t f = 0; f < frames; ++f) {
    uint8_t out[kMaxEncodedBytes];
    const int32_t length =
        encoder.Encode(&speech[static_cast<size_t>(f % 100) * kFrameSamples], out, sizeof(out), block);
    EXPECT_GT(length, 0);
    // Frames are dropped after encoding, so a lost one has still used up its sequence number and
    // the receiver sees a gap.
    if (std::find(lost.begin(), lost.end(), f) == lost.end()) payloads.emplace_back(out, out + length);
  }
  return payloads;
}

TEST_F(LinkBlockTest, ReceiverWindowsCountLostAndLateFrames) {
  // Window 1 (frames 0 to 49): 5 lost. Window 2 (50 to 99): 1 lost, and a
  // duplicate of an old frame that came after its time.
  const std::vector<int32_t> lost = {10, 11, 12, 13, 14, 70};
  // One frame more than the two windows of 50, so that the second window is certainly over.
  const std::vector<Bytes> payloads = StreamPayloads(speech_, 101, lost, nullptr);
  VoiceStreamDecoder decoder;
  ASSERT_TRUE(decoder.Open(7));
  std::vector<LinkReport> reports;
  int16_t out[kMaxDecodedSamples];
  for (size_t i = 0; i < payloads.size(); ++i) {
    VoicePayload parsed;
    ASSERT_TRUE(ParsePayload(payloads[i].data(), static_cast<int32_t>(payloads[i].size()), &parsed));
    DecodeOutcome outcome;
    ASSERT_TRUE(decoder.Decode(parsed, out, &outcome));
    EXPECT_FALSE(outcome.hasBlock);  // a sender without blocks, as before
    if (outcome.windowClosed) reports.push_back(outcome.report);
    if (parsed.sequence == 80) {
      // Five frames were dropped before this point, so index 60 holds frame 65. It was decoded
      // long before frame 80 and belongs to the second window.
      ASSERT_TRUE(ParsePayload(payloads[60].data(), static_cast<int32_t>(payloads[60].size()), &parsed));
      ASSERT_TRUE(decoder.Decode(parsed, out, &outcome));
      EXPECT_TRUE(outcome.late);
    }
  }
  ASSERT_EQ(2u, reports.size());
  EXPECT_EQ(7u, reports[0].stream);
  // The fraction travels as a byte, so it comes back rounded. Half of 1/255 is about 0.002, which
  // the tolerance covers.
  EXPECT_NEAR(5.0 / 50, ByteToFraction(reports[0].lost), 0.003);
  EXPECT_EQ(0, reports[0].late);
  EXPECT_NEAR(0.0, ByteToFraction(reports[1].lost), 0.003);  // the duplicate made up for 70
  EXPECT_NEAR(1.0 / 50, ByteToFraction(reports[1].late), 0.003);
  // The numbers must differ because LinkAdapter takes a report with the same window number as a
  // repeat and does not count it again.
  EXPECT_NE(reports[0].window, reports[1].window);
}

TEST_F(LinkBlockTest, DecoderTellsWhetherTheSenderPutsRedundancyIn) {
  LinkBlock fec;
  fec.fec = true;
  // A block with no flags is not the same as no block: it says that redundancy is off, while a
  // missing block says nothing.
  const LinkBlock none;
  VoiceEncoder encoder;
  ASSERT_TRUE(encoder.Open(CodecSettings{}, 7));
  VoiceStreamDecoder decoder;
  ASSERT_TRUE(decoder.Open(7));
  // Packets without a block keep what the last block said.
  const struct {
    const LinkBlock* block;
    bool redundancy;
  } frames[] = {{nullptr, false}, {&fec, true}, {nullptr, true}, {&none, false}, {nullptr, false}};
  int32_t f = 40;
  for (const auto& frame : frames) {
    uint8_t out[kMaxEncodedBytes];
    const int32_t length = encoder.Encode(&speech_[static_cast<size_t>(f++) * kFrameSamples], out,
                                          sizeof(out), frame.block);
    VoicePayload parsed;
    ASSERT_TRUE(ParsePayload(out, length, &parsed));
    DecodeOutcome outcome;
    int16_t samples[kMaxDecodedSamples];
    ASSERT_TRUE(decoder.Decode(parsed, samples, &outcome));
    EXPECT_EQ(frame.block != nullptr, outcome.hasBlock);
    EXPECT_EQ(frame.redundancy, outcome.redundancy);
    EXPECT_EQ(kFrameSamples, outcome.samples);
  }
}

LinkReport Window(double lostFraction, uint8_t number, uint32_t stream = 1) {
  return LinkReport{stream, FractionToByte(lostFraction), 0, number};
}

TEST(LinkAdapterTest, FollowsTheWorstReceiverUpAndDown) {
  const CodecSettings settings;
  LinkAdapter adapter(settings);
  int64_t now = 0;
  uint8_t window = 0;
  // Before any report: the configured settings.
  EncoderTargets targets = adapter.Targets(now);
  EXPECT_EQ(settings.lossPercent, targets.lossPercent);
  EXPECT_EQ(settings.bitrate, targets.bitrate);
  EXPECT_FALSE(targets.fec);
  // Windows of half a second; the encoder asks before every frame.
  const auto feed = [&](double lost, int32_t windows, uint32_t reporter = 9) {
    for (int32_t i = 0; i < windows; ++i) {
      for (int32_t f = 0; f < 50; ++f) adapter.Targets(now += kFrameMs);
      adapter.Note(reporter, Window(lost, ++window), now);
    }
    return adapter.Targets(now);
  };
  targets = feed(0, 1);
  EXPECT_EQ((EncoderTargets{0, kDefaultBitrate, false}), targets);
  // One window does not move the estimate all the way. With half-way steps, as the next test
  // measures for one window, four windows give 5, 7.5, 8.75 and about 9.4 percent.
  targets = feed(0.10, 4);
  EXPECT_NEAR(10, targets.lossPercent, 1);
  // The bitrate reacts to less loss than redundancy does: at 10 percent it has already changed,
  // while redundancy comes on somewhere between 10 and 30.
  EXPECT_EQ(kDefaultLossyBitrate, targets.bitrate);
  EXPECT_FALSE(targets.fec);
  targets = feed(0.30, 4);
  EXPECT_NEAR(30, targets.lossPercent, 2);
  EXPECT_TRUE(targets.fec);
  // Redundancy, once on, stays on for a while however the loss falls.
  targets = feed(0, 3);
  EXPECT_TRUE(targets.fec);
  EXPECT_LT(targets.lossPercent, 18);
  // Ten seconds without loss, long enough for the estimate to reach 0 and for the hold on
  // redundancy to run out.
  targets = feed(0, 20);
  EXPECT_EQ((EncoderTargets{0, kDefaultBitrate, false}), targets);
  // A second receiver that sees more loss decides; once it is silent too
  // long, the other one decides again.
  feed(0, 1);
  targets = feed(0.30, 4, 10);
  EXPECT_TRUE(targets.fec);
  // Only receiver 9 reports here, so receiver 10 is silent for four seconds. By then its 30
  // percent no longer counts and the hold on redundancy is over too.
  for (int32_t i = 0; i < 8; ++i) targets = feed(0, 1);
  EXPECT_EQ((EncoderTargets{0, kDefaultBitrate, false}), targets);
}

TEST(LinkAdapterTest, RepeatedWindowsCountOnceAndOffMeansFixed) {
  LinkAdapter adapter{CodecSettings{}};
  adapter.Note(9, Window(0, 1), 0);
  // The same window number arrives ten times. Counted once, it moves the estimate from 0 half-way
  // to 40, which is 20; counted each time, it would end close to 40.
  for (int32_t i = 1; i <= 10; ++i) adapter.Note(9, Window(0.4, 2), i * 100);
  EXPECT_NEAR(20, adapter.WorstLossPercent(1000), 0.5);  // half-way, once

  CodecSettings fixed;
  // With adaptation off the settings pass through unchanged. The report of no loss would otherwise
  // lead to 0 percent and no redundancy, so 15 and true show that it has no effect.
  fixed.adapt = false;
  fixed.fec = true;
  fixed.lossPercent = 15;
  LinkAdapter off(fixed);
  off.Note(9, Window(0, 1), 0);
  EXPECT_EQ((EncoderTargets{15, kDefaultBitrate, true}), off.Targets(0));
}

TEST(RenderQueueRedundancy, HoldsOneFrameMoreWhileTheStreamCarriesIt) {
  RenderQueue queue(RenderQueueShape{kFrameSamples, SamplesForMs(120)});
  std::vector<int16_t> frame(kFrameSamples, 1);
  PushArrival arrival;
  for (bool redundancy : {false, true, false}) {
    // Sequence and arrival time advance by exactly one frame per push, so neither a gap nor jitter
    // gives the queue another reason to change its target.
    arrival.lastSequence++;
    arrival.arrivalMs += kFrameMs;
    arrival.redundancy = redundancy;
    queue.Push(frame.data(), kFrameSamples, &arrival);
    // Opus carries the redundant copy of a frame in the packet after it, so playback has to wait
    // one frame longer to make use of it. The last step checks that the extra frame goes away
    // again at once.
    EXPECT_EQ((redundancy ? 2 : 1) * kFrameSamples, queue.Stats().targetSamples);
  }
}

}  // namespace
}  // namespace veq::audio_components
