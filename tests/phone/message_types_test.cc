/*
 * Checks the exact bytes of the phone messages and the functions that read them back. Short
 * messages and answers have the same seven fields, with zeros in place of the indices and seed in
 * the short ones, so one ReadMessageFields fits both layouts. ReadPhoneMessageType decides by the
 * marker alone whether a text is a phone message at all; whether its type is known is a separate
 * question. Builders report a message that does not fit through Failed(), while ReadMessageFields
 * shows an unloaded text by its empty ids.
 */
#include "phone/message_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veq {
namespace {

std::string Written(const PhoneMessageWriter& writer) {
  return std::string(writer.Data(), writer.Length());
}

TEST(PhoneMessagesTest, ShortMessagesAreMarkerTypeAndFiveFields) {
  static const struct {
    int32_t type;
    const char* from;
    const char* to;
    const char* bytes;
  } cases[] = {
      // marker LF, type LF, 0 LF, from LF, 0 LF, to LF, 0 LF: 29 bytes for a and b.
      {kInvitationAck, "a", "b", "@phone message@\n16\n0\na\n0\nb\n0\n"},
      {kHangUpMessage, "amy", "bob", "@phone message@\n4\n0\namy\n0\nbob\n0\n"},
      {kAcceptAck, "a", nullptr, "@phone message@\n17\n0\na\n0\n\n0\n"},
      {kRejectAck, "", "b", "@phone message@\n18\n0\n\n0\nb\n0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const PhoneMessageWriter message = BuildShortMessage(c.type, c.from, c.to);
    EXPECT_FALSE(message.Failed());
    EXPECT_EQ(Written(message), c.bytes);
  }
  EXPECT_EQ(BuildShortMessage(kInvitationAck, "a", "b").Length(), 29);
}

TEST(PhoneMessagesTest, AnswersCarryNegativeIndicesBothWays) {
  const PhoneMessageWriter accept = BuildAnswer(kAcceptMessage, -3, "bob", 2147483647, "amy", -77);
  EXPECT_EQ(Written(accept), "@phone message@\n2\n-3\nbob\n2147483647\namy\n-77\n");
  // Data() ends with a zero, so it can be passed on as a C string without its length.
  const MessageFields fields = ReadMessageFields(accept.Data());
  EXPECT_EQ(fields.senderIndex, -3);
  EXPECT_EQ(fields.senderId, "bob");
  EXPECT_EQ(fields.receiverIndex, 2147483647);
  EXPECT_EQ(fields.receiverId, "amy");
  EXPECT_EQ(fields.callSeed, -77);

  int32_t type = 0;
  ASSERT_TRUE(ReadPhoneMessageType(BuildAnswer(kRejectMessage, 1, "b", 2, "a", 3).Data(), &type));
  EXPECT_EQ(type, kRejectMessage);
}

TEST(PhoneMessagesTest, MessagesThatWouldNotFitAreMarkedFailed) {
  // With this id both messages come to 527 bytes, more than the 511 that kShortMessageCapacity
  // leaves for text.
  const std::string longId(500, 'i');
  EXPECT_TRUE(BuildShortMessage(kHangUpMessage, longId.c_str(), "b").Failed());
  EXPECT_TRUE(BuildAnswer(kAcceptMessage, 1, "b", 2, longId.c_str(), 3).Failed());

  const std::vector<std::string> crowd(30, std::string(60, 'p'));  // 1830 bytes of persons
  // The fields before the markup take 28 bytes, the markup 151, the count 3, the persons 1830 and
  // the closing line feed 1: 2013 in total, under the 2039 that fit. A markup of 400 brings it to
  // 2263.
  EXPECT_FALSE(BuildInvitation(1, "a", 2, "b", 3, std::string(150, 'm'), crowd).Failed());
  EXPECT_TRUE(BuildInvitation(1, "a", 2, "b", 3, std::string(400, 'm'), crowd).Failed());
}

TEST(PhoneMessagesTest, InvitationLayout) {
  const PhoneMessageWriter invitation =
      BuildInvitation(1, "amy", 2, "bob", 99, "<markup>", {"cat", "dan"});
  EXPECT_EQ(Written(invitation), "@phone message@\n1\n1\namy\n2\nbob\n99\n<markup>\n2\ncat\ndan\n\n");
  // With no other persons, the count 0 and the closing empty field are still written, so a reader
  // finds them in every layout.
  EXPECT_EQ(Written(BuildInvitation(1, "amy", 2, "bob", 99, "<m>", {})),
            "@phone message@\n1\n1\namy\n2\nbob\n99\n<m>\n0\n\n");
}

TEST(PhoneMessagesTest, TellingAPhoneMessage) {
  // The marker and "16" take 19 bytes with their line feeds and the last line feed one more, so
  // the padded text is exactly 4080 bytes, the first size that is refused.
  const std::string padding(4080 - 20, 'p');
  static const struct {
    std::string text;
    bool isPhoneMessage;
    int32_t type;
  } cases[] = {
      {"@phone message@\n16\n0\na\n0\nb\n0\n", true, 16},
      {"@phone message@\n99\n", true, 99},  // a phone message of unknown type
      {"@phone message@", true, 0},
      {"@phone message@\n" + std::string(4062, '7') + "\n", true, 2147483647},  // 4079 bytes
      {"@phone message@\n16\n" + padding + "\n", false, 0},                          // 4080 bytes
      {"@phone message@ \n16\n", false, 0},
      {"x@phone message@\n16\n", false, 0},
      {"hello\n", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    int32_t type = -1;
    EXPECT_EQ(ReadPhoneMessageType(c.text.c_str(), &type), c.isPhoneMessage);
    // The type is compared only for phone messages; for other texts the test requires nothing of
    // it.
    if (c.isPhoneMessage) {
      EXPECT_EQ(type, c.type);
    }
  }
  int32_t type = 0;
  EXPECT_FALSE(ReadPhoneMessageType(nullptr, &type));
}

TEST(PhoneMessagesTest, KnownTypes) {
  // The range takes in 0, negative values and the gap from 5 to 15, so a check by smallest and
  // largest type would not pass.
  for (int32_t type = -2; type < 40; ++type) {
    const bool known = type == 1 || type == 2 || type == 3 || type == 4 || type == 16 ||
                       type == 17 || type == 18;
    EXPECT_EQ(IsKnownPhoneMessageType(type), known) << type;
  }
}

TEST(PhoneMessagesTest, ShortReaderDoesNotLoadLongTexts) {
  // The beginning is a complete message from "a" to "b". A reader that cut the text at its
  // capacity would return those ids, so the empty ones show that the whole text was refused.
  const std::string text = "@phone message@\n4\n0\na\n0\nb\n0\n" + std::string(500, 'x');
  const MessageFields fields = ReadMessageFields(text.c_str());
  EXPECT_EQ(fields.senderId, "");
  EXPECT_EQ(fields.receiverId, "");
}

}  // namespace
}  // namespace veq
