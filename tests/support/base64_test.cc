// Base64 against the RFC 4648 test vectors, and the texts a strict decoder
// refuses.
#include "support/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veq {
namespace {

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\x00", 3), "+/8A"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(Base64Encode(plain.data(), plain.size()), encoded);
    std::vector<uint8_t> decoded{1};
    ASSERT_TRUE(Base64Decode(encoded, &decoded));
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), plain);
  }
}

TEST(Base64, NonCanonicalTextIsRefused) {
  const char* cases[] = {
      "Zg",        // no padding
      "Zg=",       // not a multiple of 4
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Z===",      // three padding characters
      "=Zg=",      // padding first
      "Zg==Zg==",  // padding before the end
      "Zm9v\n",    // a line break
      "Zm 9v",     // a space
      "Zm9-",      // the URL alphabet
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    std::vector<uint8_t> out{7};
    EXPECT_FALSE(Base64Decode(text, &out));
    EXPECT_EQ(out, std::vector<uint8_t>{7});
  }
}

}  // namespace
}  // namespace veq
