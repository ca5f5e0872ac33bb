/*
 * Checks how AudioCodec chooses among the module's codecs and passes their results on.
 * Constructing an AudioCodec is what makes the codecs, so the tests decide beforehand which ones
 * can be obtained; a codec's mode and value may change later, because they are used per call. The
 * control object's counters then tell which codec did the work and whether each instance was
 * released.
 */
#include "audio/audio_codec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/audio/components.h"

namespace veq::test {
namespace {

using test_components::CodecMode;

// Makes only the codecs of `mask` (bit i: codec i + 1) obtainable.
void OfferCodecs(int mask) {
  // A clear bit makes the factory fail: mask 0b110 takes away codecs[0] and leaves codecs[1] and
  // codecs[2].
  for (int i = 0; i < test_components::kCodecCount; ++i) {
    Components().codecs[i].life.factoryFails = (mask & (1 << i)) == 0;
  }
}

class AudioCodecTest : public ComponentsTest {
 protected:
  uint8_t input_[320] = {};
  uint8_t output_[kMaxDecodedBytes] = {};
};

TEST_F(AudioCodecTest, FirstCodecPresentDoesAllTheWork) {
  static const struct {
    int offered;  // bit i: codec i + 1
    int used;     // index of the codec that works, -1 for none
  } cases[] = {
      {0b111, 0}, {0b101, 0}, {0b001, 0}, {0b110, 1}, {0b010, 1}, {0b100, 2}, {0b000, -1},
  };
  for (int i = 0; i < 100; ++i) input_[i] = static_cast<uint8_t>(i + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    // Call counts would add up over the cases without this. The order matters: Reset also undoes
    // the factory knobs, so OfferCodecs comes after it, and both precede the constructor.
    Components().Reset();
    OfferCodecs(c.offered);
    {
      AudioCodec codec;
      EXPECT_EQ(c.used >= 0, codec.HasCodec());
      const int32_t expected = c.used >= 0 ? 100 : 0;
      std::memset(output_, 0, sizeof(output_));
      EXPECT_EQ(expected, codec.Encode(input_, output_, 100));
      if (c.used >= 0) {
        EXPECT_EQ(0, std::memcmp(input_, output_, 100));
      }
      EXPECT_EQ(expected, codec.Decode(input_, output_, 100));
      for (int k = 0; k < test_components::kCodecCount; ++k) {
        // Exactly one Encode and one Decode reach the chosen codec; the others must not be tried,
        // not even as a second attempt.
        const int calls = k == c.used ? 1 : 0;
        EXPECT_EQ(calls, Components().codecs[k].encodeCalls) << "codec " << k + 1;
        EXPECT_EQ(calls, Components().codecs[k].decodeCalls) << "codec " << k + 1;
      }
    }
    for (const auto& codec : Components().codecs) EXPECT_EQ(0, codec.life.Live());
  }
}

TEST_F(AudioCodecTest, ResultCodecAnswersAreHandedBackUnchanged) {
  OfferCodecs(0b100);
  AudioCodec codec;
  for (int32_t value : {-5, -1, 0, 7, kMaxEncodedBytes}) {
    // For this codec the value is itself the answer, so negative numbers and 0 come back as they
    // are, unlike the first codec, whose failure turns into 0.
    Components().codecs[2].mode = CodecMode::kFail;
    Components().codecs[2].value = value;
    EXPECT_EQ(value, codec.Encode(input_, output_, 320));
    EXPECT_EQ(value, codec.Decode(input_, output_, 320));
  }
}

TEST_F(AudioCodecTest, CellCodecCountsOnlyWhenItSucceeds) {
  OfferCodecs(0b001);
  AudioCodec codec;
  Components().codecs[0].value = 50;
  Components().codecs[0].mode = CodecMode::kFail;  // writes 50 into the cell, returns false
  EXPECT_EQ(0, codec.Encode(input_, output_, 320));
  EXPECT_EQ(0, codec.Decode(input_, output_, 320));
  Components().codecs[0].mode = CodecMode::kFixed;
  EXPECT_EQ(50, codec.Encode(input_, output_, 320));
  EXPECT_EQ(50, codec.Decode(input_, output_, 320));
}

TEST_F(AudioCodecTest, CodecFailingInitializeIsReleasedAndSkipped) {
  Components().codecs[0].life.initializeFails = true;
  AudioCodec codec;
  EXPECT_EQ(1, Components().codecs[0].life.made);
  EXPECT_EQ(0, Components().codecs[0].life.Live());
  // The next codec takes over: 100 bytes are encoded, and the call is counted at codecs[1].
  EXPECT_EQ(100, codec.Encode(input_, output_, 100));
  EXPECT_EQ(1, Components().codecs[1].encodeCalls);
}

TEST_F(AudioCodecTest, ReleaseAllGivesEachCodecUpOnceInItsOrder) {
  AudioCodec codec;
  EXPECT_TRUE(codec.ReleaseAll());
  // Codec 1, then codec 3, then codec 2.
  EXPECT_EQ(1, Components().codecs[0].releaseStamp);
  EXPECT_EQ(3, Components().codecs[1].releaseStamp);
  EXPECT_EQ(2, Components().codecs[2].releaseStamp);
  EXPECT_FALSE(codec.HasCodec());
  EXPECT_EQ(0, codec.Encode(input_, output_, 100));
  // A second release succeeds without touching the codecs, as the single release counted for each
  // one below shows.
  EXPECT_TRUE(codec.ReleaseAll());
  for (const auto& c : Components().codecs) EXPECT_EQ(1, c.life.releases);
}

TEST_F(AudioCodecTest, ProcessCodecIsMadeOnceAndAgainAfterDestroy) {
  AudioCodec* first = GetAudioCodec();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, GetAudioCodec());
  for (const auto& c : Components().codecs) EXPECT_EQ(1, c.life.made);
  // Without this the process-wide codec would keep its instances alive past the test. The next
  // GetAudioCodec builds a new set, which raises `made` from 1 to 2.
  DestroyAudioCodec();
  for (const auto& c : Components().codecs) EXPECT_EQ(0, c.life.Live());
  AudioCodec* second = GetAudioCodec();
  ASSERT_NE(nullptr, second);
  EXPECT_TRUE(second->HasCodec());
  for (const auto& c : Components().codecs) EXPECT_EQ(2, c.life.made);
  DestroyAudioCodec();
  DestroyAudioCodec();  // nothing left to destroy
}

}  // namespace
}  // namespace veq::test
