#include "phone/message_text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace veq {
namespace {

std::string WrittenText(const PhoneMessageWriter& writer) {
  return std::string(writer.Data(), writer.Length());
}

TEST(PhoneMessageWriterTest, WritesFieldsEachEndedByALineFeed) {
  PhoneMessageWriter writer(kShortMessageCapacity);
  EXPECT_TRUE(writer.AppendText(kPhoneMessageMarker));
  EXPECT_TRUE(writer.AppendInt(-2147483647 - 1));
  EXPECT_TRUE(writer.AppendInt(0));
  EXPECT_TRUE(writer.AppendText(nullptr));
  EXPECT_TRUE(writer.AppendText(std::string("two\nlines")));
  EXPECT_EQ(WrittenText(writer), "@phone message@\n-2147483648\n0\n\ntwo\nlines\n");
  EXPECT_EQ(writer.Data()[writer.Length()], '\0');
  EXPECT_FALSE(writer.Failed());
}

// A field that would not fit is refused whole, and so is everything after it:
// the writer never holds a cut message that looks complete.
TEST(PhoneMessageWriterTest, RefusesWhatWouldNotFitAndStaysFailed) {
  static const struct {
    uint16_t capacity;
    size_t firstField;  // characters
    bool fits;
  } cases[] = {
      {kShortMessageCapacity, 510, true},   // 510 + LF + the zero kept behind = 512
      {kShortMessageCapacity, 511, false},
      {kInvitationCapacity, 2038, true},
      {kInvitationCapacity, 2039, false},
      {kInvitationCapacity, 100000, false},
      {1, 0, false},  // no room for a line feed and the zero
      {0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", field " << c.firstField);
    PhoneMessageWriter writer(c.capacity);
    EXPECT_EQ(writer.AppendText(std::string(c.firstField, 'x')), c.fits);
    EXPECT_EQ(writer.Length(), c.fits ? c.firstField + 1 : 0u);
    EXPECT_EQ(writer.Failed(), !c.fits);
    if (!c.fits) {
      // Even an empty field, which would fit a fresh writer of 512, is refused now: failure does
      // not depend on the size of what follows.
      EXPECT_FALSE(writer.AppendText(""));
      EXPECT_FALSE(writer.AppendInt(1));
      EXPECT_EQ(writer.Length(), 0u);
    }
  }
}

TEST(PhoneMessageWriterTest, RefusingKeepsTheFieldsBefore) {
  PhoneMessageWriter writer(kShortMessageCapacity);
  ASSERT_TRUE(writer.AppendInt(7));
  EXPECT_FALSE(writer.AppendText(std::string(509, 'y')));  // 2 + 509 + 1 > 511
  EXPECT_TRUE(writer.Failed());
  EXPECT_EQ(WrittenText(writer), "7\n");
}

TEST(PhoneMessageWriterTest, CapacityAboveTheLargestIsTheLargest) {
  PhoneMessageWriter writer(60000);
  EXPECT_EQ(writer.Capacity(), kInvitationCapacity);
  // The buffer is really held to the lowered capacity, and not just reported so: this text alone
  // is as long as the capacity, without its line feed and zero.
  EXPECT_FALSE(writer.AppendText(std::string(kInvitationCapacity, 'z')));
}

// Text reads copy at most 99 bytes with the zero: 98 characters are read whole,
// longer fields are read 99 characters at a time.
TEST(PhoneMessageReaderTest, LongFieldsAreReadInPiecesOfNinetyNine) {
  static const struct {
    size_t length;
    size_t first;        // characters of the first read
    std::string second;  // what the next read gives
  } cases[] = {
      {0, 0, "next"},
      {98, 98, "next"},
      {99, 99, ""},  // the next read finds the field's zero
      {100, 99, "x"},
      {150, 99, std::string(51, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "field of " << c.length);
    const std::string text = std::string(c.length, 'x') + "\nnext\n";
    PhoneMessageReader reader(kInvitationReaderCapacity);
    ASSERT_TRUE(reader.Load(text.c_str()));
    // A field read whole takes its line feed along, so after 98 characters the second read gives
    // "next". With 150 characters the first read stops inside the field, and the second gives the
    // remaining 51.
    EXPECT_EQ(reader.ReadText(), std::string(c.first, 'x'));
    EXPECT_EQ(reader.ReadText(), c.second);
  }
}

TEST(PhoneMessageReaderTest, LongTextIsReadWholeUpToItsLimit) {
  const std::string markup(kInvitationTextLimit, 'm');
  // The second field is 5 over the limit. Reading it gives limit + 1 characters, the same rule as
  // ReadText with a limit of 98, and leaves 4 for the next read.
  const std::string text = markup + "\n" + std::string(kInvitationTextLimit + 5, 'n') + "\n3\n";
  PhoneMessageReader reader(kInvitationReaderCapacity);
  ASSERT_TRUE(reader.Load(text.c_str()));
  EXPECT_EQ(reader.ReadLongText(kInvitationTextLimit), markup);
  EXPECT_EQ(reader.ReadLongText(kInvitationTextLimit), std::string(kInvitationTextLimit + 1, 'n'));
  EXPECT_EQ(reader.ReadText(), "nnnn");
  EXPECT_EQ(reader.ReadInt(), 3);
}

TEST(PhoneMessageReaderTest, TextsOfTheCapacityOrMoreAreNotLoaded) {
  for (uint16_t capacity : {kTellReaderCapacity, kInvitationReaderCapacity, kShortReaderCapacity}) {
    SCOPED_TRACE(capacity);
    PhoneMessageReader reader(capacity);
    // "12\n" takes 3 bytes, so this text has capacity - 1 bytes and the zero fills the last place.
    // The text below has one byte more.
    const std::string fits = "12\n" + std::string(capacity - 1 - 3, 'a');
    EXPECT_TRUE(reader.Load(fits.c_str()));
    EXPECT_EQ(reader.ReadInt(), 12);
    const std::string tooLong = "12\n" + std::string(capacity - 3, 'a');
    EXPECT_FALSE(reader.Load(tooLong.c_str()));
    // The first text still had its run of 'a' unread. A refused load drops that rest too, so a
    // reader does not go on with old fields after a failure.
    EXPECT_TRUE(reader.AtEnd());
    EXPECT_EQ(reader.ReadInt(), 0);
    EXPECT_EQ(reader.ReadText(), "");
  }
  PhoneMessageReader reader(kShortReaderCapacity);
  EXPECT_FALSE(reader.Load(nullptr));
  EXPECT_EQ(reader.ReadText(), "");
}

TEST(PhoneMessageReaderTest, IntegersUseTheUsualDecimalConversion) {
  // Leading blanks and one sign are accepted, digits count up to the first other character, no
  // digits give 0, and values out of range stop at the nearest int32 limit. A result of 0
  // therefore does not tell a real zero from a bad field.
  static const struct {
    const char* field;
    int32_t value;
  } cases[] = {
      {"16", 16},          {"-5", -5},   {"+7", 7},
      {" \t-12", -12},     {"12abc", 12}, {"abc", 0},
      {"", 0},             {"-", 0},     {"- 3", 0},
      {"2147483647", INT_MAX},           {"-2147483648", INT_MIN},
      {"99999999999", INT_MAX},          {"-99999999999", INT_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    PhoneMessageReader reader(kShortReaderCapacity);
    ASSERT_TRUE(reader.Load((std::string(c.field) + "\nafter\n").c_str()));
    EXPECT_EQ(reader.ReadInt(), c.value);
    // The characters after the number, such as "abc" in "12abc", are skipped with their field and
    // do not show up in the next read.
    EXPECT_EQ(reader.ReadText(), "after");
  }
}

// Unlike ReadText, which would hand out 300 characters in pieces, an integer read leaves nothing
// of its field behind.
TEST(PhoneMessageReaderTest, AnIntegerReadSkipsTheWholeFieldHoweverLong) {
  const std::string text = std::string(300, '4') + "\nafter\n";
  PhoneMessageReader reader(kInvitationReaderCapacity);
  ASSERT_TRUE(reader.Load(text.c_str()));
  EXPECT_EQ(reader.ReadInt(), INT_MAX);
  EXPECT_EQ(reader.ReadText(), "after");
}

TEST(PhoneMessageReaderTest, ReadsPastTheEndYieldNothing) {
  PhoneMessageReader reader(kShortReaderCapacity);
  ASSERT_TRUE(reader.Load("a\n\n"));
  EXPECT_FALSE(reader.AtEnd());
  EXPECT_EQ(reader.ReadText(), "a");
  EXPECT_FALSE(reader.AtEnd());  // the empty last field
  // The last line feed ends this empty field and does not open another, so the reader is at its
  // end afterwards. AtEnd() is what tells a real empty field from a read past the end, since both
  // give "".
  EXPECT_EQ(reader.ReadText(), "");
  EXPECT_TRUE(reader.AtEnd());
  // Repeated reads must leave the position at the end; one that crept forward would leave the
  // loaded text.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(reader.ReadText(), "");
    EXPECT_EQ(reader.ReadInt(), 0);
  }
  EXPECT_TRUE(reader.AtEnd());
}

TEST(PhoneMessageReaderTest, LoadingReplacesEarlierText) {
  PhoneMessageReader reader(kShortReaderCapacity);
  ASSERT_TRUE(reader.Load("a long first text\n1\n"));
  // The new text is shorter and has no line feed: its field ends at the zero, and the longer first
  // text behind it must not come through.
  ASSERT_TRUE(reader.Load("b"));
  EXPECT_EQ(reader.ReadText(), "b");
  EXPECT_TRUE(reader.AtEnd());
  EXPECT_EQ(reader.ReadInt(), 0);
}

TEST(PhoneMessageMarkerTest, OnlyTheExactMarker) {
  EXPECT_TRUE(IsPhoneMessageMarker("@phone message@"));
  EXPECT_FALSE(IsPhoneMessageMarker("@phone message@ "));
  EXPECT_FALSE(IsPhoneMessageMarker(" @phone message@"));
  EXPECT_FALSE(IsPhoneMessageMarker("@phone message"));
  EXPECT_FALSE(IsPhoneMessageMarker(""));
  EXPECT_FALSE(IsPhoneMessageMarker(nullptr));
}

}  // namespace
}  // namespace veq
