#include "channel/audio_seal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace veq {
namespace {

const char kIdentity[] = "42;SEED;CHANNEL";

using Bytes = std::vector<uint8_t>;

// Two sides of one channel, keys agreed.
struct Pair {
  AudioSeal inviter;
  AudioSeal invited;
  Pair(const std::string& inviterIdentity = kIdentity,
       const std::string& invitedIdentity = kIdentity) {
    const SealPublicKey a = inviter.PublicKey();
    const SealPublicKey b = invited.PublicKey();
    EXPECT_TRUE(inviter.Agree(b, true, inviterIdentity));
    EXPECT_TRUE(invited.Agree(a, false, invitedIdentity));
  }
};

Bytes Seal(AudioSeal& seal, const Bytes& clear) {
  Bytes out(clear.size() + kSealOverheadBytes);
  const int32_t n = seal.Seal(clear.data(), static_cast<int32_t>(clear.size()), out.data(),
                              static_cast<int32_t>(out.size()));
  EXPECT_EQ(n, static_cast<int32_t>(out.size()));
  return out;
}

OpenResult Open(AudioSeal& seal, const Bytes& sealed, Bytes* clear = nullptr) {
  Bytes out(2048);
  int32_t opened = -1;
  const OpenResult result = seal.Open(sealed.data(), static_cast<int32_t>(sealed.size()),
                                      out.data(), static_cast<int32_t>(out.size()), &opened);
  if (clear) clear->assign(out.begin(), out.begin() + opened);
  return result;
}

SealPublicKey KeyFromHex(const char* hex) {
  SealPublicKey key{};
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  }
  return key;
}

TEST(AudioSealTest, EachDirectionOpensWhatTheOtherSealed) {
  Pair pair;
  EXPECT_EQ(pair.inviter.Fingerprint(), pair.invited.Fingerprint());
  EXPECT_EQ(pair.inviter.Fingerprint().size(), 16u);
  const Bytes audio = {0xFE, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5};
  for (int round = 0; round < 3; ++round) {
    const Bytes forward = Seal(pair.inviter, audio);
    const Bytes back = Seal(pair.invited, audio);
    // The counter leads, little-endian; the clear bytes are nowhere.
    EXPECT_EQ(forward[0], round);
    EXPECT_EQ(Bytes(forward.begin() + 1, forward.begin() + 8), Bytes(7, 0));
    EXPECT_NE(Bytes(forward.begin() + 8, forward.begin() + 8 + audio.size()), audio);
    EXPECT_NE(forward, back);  // one key per direction
    Bytes clear;
    EXPECT_EQ(Open(pair.invited, forward, &clear), OpenResult::kOpened);
    EXPECT_EQ(clear, audio);
    EXPECT_EQ(Open(pair.inviter, back, &clear), OpenResult::kOpened);
    EXPECT_EQ(clear, audio);
    // A side never opens its own direction.
    EXPECT_NE(Open(pair.inviter, forward), OpenResult::kOpened);
  }
  const Bytes empty = Seal(pair.inviter, {});
  EXPECT_EQ(empty.size(), static_cast<size_t>(kSealOverheadBytes));
  EXPECT_EQ(Open(pair.invited, empty), OpenResult::kOpened);
}

TEST(AudioSealTest, AlteredTruncatedAndForeignDataDoNotOpen) {
  Pair pair;
  const Bytes audio(60, 0x5A);
  const Bytes sealed = Seal(pair.inviter, audio);
  // Any flipped bit: counter, ciphertext or tag.
  for (size_t at : {size_t{0}, size_t{7}, size_t{8}, size_t{40}, sealed.size() - 1}) {
    Bytes altered = sealed;
    altered[at] ^= 0x01;
    EXPECT_EQ(Open(pair.invited, altered), OpenResult::kForged) << at;
  }
  EXPECT_EQ(Open(pair.invited, Bytes(sealed.begin(), sealed.end() - 1)), OpenResult::kForged);
  EXPECT_EQ(Open(pair.invited, Bytes(sealed.begin(), sealed.begin() + 23)),
            OpenResult::kTooShort);
  EXPECT_EQ(Open(pair.invited, Bytes(3000, 0)), OpenResult::kTooLarge);
  // The clear audio packet a phone built without sealing would send.
  Bytes clear = {0xFE, 0xFF, 0xFF, 0xFF};
  clear.resize(40, 0);
  EXPECT_EQ(Open(pair.invited, clear), OpenResult::kForged);
  // The untouched datagram still opens: nothing above moved the window.
  EXPECT_EQ(Open(pair.invited, sealed), OpenResult::kOpened);

  // Keys bound to another channel's identity open nothing of this one.
  Pair other(kIdentity, "42;SEED;OTHER");
  EXPECT_EQ(Open(other.invited, Seal(other.inviter, audio)), OpenResult::kForged);
  // Nor do those of another pair with the same identity.
  Pair third;
  EXPECT_EQ(Open(third.invited, Seal(pair.inviter, audio)), OpenResult::kForged);
}

TEST(AudioSealTest, ReplayWindowTakesEachCounterOnceWithin128) {
  Pair pair;
  std::vector<Bytes> sent;
  for (int i = 0; i < 300; ++i) sent.push_back(Seal(pair.inviter, {static_cast<uint8_t>(i)}));
  static const struct {
    int counter;
    OpenResult result;
  } steps[] = {
      {5, OpenResult::kOpened},     // the first may be any counter
      {5, OpenResult::kReplayed},   // a replay
      {3, OpenResult::kOpened},     // late, inside the window
      {3, OpenResult::kReplayed},
      {0, OpenResult::kOpened},
      {200, OpenResult::kOpened},   // a jump
      {73, OpenResult::kOpened},    // 127 behind: the oldest of the 128 still taken
      {73, OpenResult::kReplayed},
      {72, OpenResult::kReplayed},  // 128 behind: too old
      {5, OpenResult::kReplayed},
      {199, OpenResult::kOpened},
      {201, OpenResult::kOpened},
      {200, OpenResult::kReplayed},
      {265, OpenResult::kOpened},   // 64 on: bits move across the word
      {201, OpenResult::kReplayed},
      {199, OpenResult::kReplayed},
      {198, OpenResult::kOpened},
      {138, OpenResult::kOpened},   // 127 behind 265
      {137, OpenResult::kReplayed},
      {299, OpenResult::kOpened},
      {265, OpenResult::kReplayed},
      {198, OpenResult::kReplayed},
  };
  for (const auto& step : steps) {
    Bytes clear;
    EXPECT_EQ(Open(pair.invited, sent[step.counter], &clear), step.result) << step.counter;
    if (step.result == OpenResult::kOpened) {
      EXPECT_EQ(clear, Bytes{uint8_t(step.counter)});
    }
  }
}

TEST(AudioSealTest, RefusesLowOrderPointsSecondKeysAndSealingBeforeKeys) {
  // The points of small order on the curve, and the same with the top bit set.
  static const char* const kLowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b880",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
  };
  for (const char* hex : kLowOrder) {
    SCOPED_TRACE(hex);
    AudioSeal seal;
    ASSERT_TRUE(seal.Ready());
    EXPECT_FALSE(seal.Agree(KeyFromHex(hex), true, kIdentity));
    EXPECT_FALSE(seal.Agree(KeyFromHex(hex), false, kIdentity));
    EXPECT_FALSE(seal.Agreed());
    uint8_t out[64];
    EXPECT_EQ(seal.Seal(out, 8, out + 8, 40), -1);
    // Still able to take a good key afterwards.
    AudioSeal peer;
    EXPECT_TRUE(seal.Agree(peer.PublicKey(), true, kIdentity));
  }
  Pair pair;
  AudioSeal stranger;
  EXPECT_FALSE(pair.inviter.Agree(stranger.PublicKey(), true, kIdentity));
  // The first keys stay.
  EXPECT_EQ(Open(pair.invited, Seal(pair.inviter, {1, 2})), OpenResult::kOpened);
  // No room for the overhead: nothing is written.
  uint8_t small[kSealOverheadBytes + 3];
  const uint8_t data[4] = {};
  EXPECT_EQ(pair.inviter.Seal(data, 4, small, sizeof small), -1);
}

}  // namespace
}  // namespace veq
