#include "phone/event_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace veq {
namespace {

// Larger than the longest length used, 64, so the byte after it can be checked.
constexpr int kArea = 80;

TEST(EventNamesTest, CopiesWithBoundedCopyRules) {
  static const struct {
    int32_t code;
    int32_t length;
    std::string bytes;  // exactly `length` bytes are written
  } cases[] = {
      {1, 64, "PHONE_FAILED_MAKE_HOLE" + std::string(42, '\0')},
      {2, 22, "PHONE_FAILED_REGISTER" + std::string(1, '\0')},
      {3, 19, "PHONE_SUCCEEDED_REG"},  // as long as the length: no zero
      {4, 5, "PHONE"},
      {5, 24, "PHONE_TOO_MANY_PARTNERS" + std::string(1, '\0')},
      {6, 19, "PHONE_AUDIO_SEALED" + std::string(1, '\0')},
      {7, 22, "PHONE_AUDIO_NOT_SEALED"},
      {4, 1, "P"},
      {4, 0, ""},
      {4, -1, ""},  // a negative length writes nothing
      {4, -2147483647 - 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << ", length " << c.length);
    char buffer[kArea];
    std::fill(buffer, buffer + kArea, '#');
    EXPECT_EQ(GetEventName(c.code, buffer, c.length), 0);
    EXPECT_EQ(std::string(buffer, c.bytes.size()), c.bytes);
    EXPECT_EQ(buffer[c.bytes.size()], '#');  // nothing beyond `length`
  }
}

TEST(EventNamesTest, UnknownCodesAndNullBuffersGiveMinusOne) {
  for (int32_t code : {0, 8, 20, 101, 116, 118, 200, -1}) {
    SCOPED_TRACE(code);
    char buffer[kArea] = "untouched";
    EXPECT_EQ(GetEventName(code, buffer, kArea), -1);
    EXPECT_STREQ(buffer, "untouched");
  }
  for (int32_t code = -1; code <= 8; ++code) EXPECT_EQ(GetEventName(code, nullptr, kArea), -1) << code;
}

}  // namespace
}  // namespace veq
