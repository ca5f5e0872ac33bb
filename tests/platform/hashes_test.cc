// The hashes against their published check vectors: RFC 2202 (HMAC-SHA1),
// RFC 1321 (MD5) and the CRC-32 check value, each also fed in pieces.
#include "platform/hashes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace veq::platform {
namespace {

// Writes two lowercase digits a byte, zero padded, to match the published strings: 0x0b becomes
// "0b", and a 20-byte digest gives 40 characters.
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& digest) {
  std::string text;
  // Two digits and the terminating null that snprintf adds.
  char byte[3];
  for (uint8_t b : digest) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    text += byte;
  }
  return text;
}

// Takes the length from the string, so zero bytes inside it count as data. The range points at the
// string's own bytes, so the string must stay alive while the range is read.
ByteRange Range(const std::string& s) { return ByteRange{s.data(), s.size()}; }

struct HmacCase {
  std::string key;
  std::string data;
  const char* digest;
};

TEST(Hashes, HmacSha1MatchesRfc2202) {
  const HmacCase cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13"
                   "\x14\x15\x16\x17\x18\x19",
                   25),
       std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {std::string(20, '\x0c'), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      // A key longer than the block is hashed first.
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {std::string(80, '\xaa'),
       "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
      {"", "", "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"},
  };
  // The 80-byte keys exceed SHA-1's 64-byte block, and the last case has an empty key and empty
  // data.
  for (const HmacCase& c : cases) {
    SCOPED_TRACE(c.data);
    Sha1Digest whole{};
    ASSERT_TRUE(HmacSha1(Range(c.key), {Range(c.data)}, &whole));
    EXPECT_EQ(Hex(whole), c.digest);
    // The same bytes in three pieces, one of them empty.
    size_t half = c.data.size() / 2;
    // A fresh zeroed digest, so the result of the first call cannot pass for this one. "Hi There"
    // is fed as "Hi T", nothing, "here".
    Sha1Digest pieces{};
    ASSERT_TRUE(HmacSha1(Range(c.key),
                         {ByteRange{c.data.data(), half}, ByteRange{}, ByteRange{c.data.data() + half,
                                                                                c.data.size() - half}},
                         &pieces));
    EXPECT_EQ(Hex(pieces), c.digest);
  }
}

TEST(Hashes, Md5MatchesRfc1321) {
  // The last two texts need two 64-byte blocks each: MD5 adds at least 9 bytes of padding and
  // length, so 62 bytes become 71 and 80 become 89.
  const std::pair<std::string, const char*> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : cases) {
    SCOPED_TRACE(text);
    Md5Digest whole{};
    ASSERT_TRUE(Md5({Range(text)}, &whole));
    EXPECT_EQ(Hex(whole), digest);
    // Rounds down: "abc" splits into "a" and "bc", while "a" gives an empty first piece and the
    // whole text in the second.
    size_t third = text.size() / 3;
    Md5Digest pieces{};
    ASSERT_TRUE(Md5({ByteRange{text.data(), third}, ByteRange{text.data() + third, text.size() - third}},
                    &pieces));
    EXPECT_EQ(Hex(pieces), digest);
  }
}

TEST(Hashes, Crc32MatchesCheckValues) {
  const std::pair<std::string, uint32_t> cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xCBF43926u},  // the standard check value
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
      {std::string(32, '\xff'), 0xFF6CAB0Bu},
  };
  for (const auto& [text, crc] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Crc32({Range(text)}), crc);
    // The split includes both ends where the length allows. "123456789" is cut at 0, 4 and 8, the
    // 32-byte texts also at 32, which leaves the second piece empty, and the empty text runs once
    // with two empty pieces.
    for (size_t split = 0; split <= text.size(); split += 4) {
      EXPECT_EQ(Crc32({ByteRange{text.data(), split}, ByteRange{text.data() + split, text.size() - split}}),
                crc);
    }
  }
}

}  // namespace
}  // namespace veq::platform
