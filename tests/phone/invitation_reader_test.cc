/*
 * Builds invitation texts with the program's own writer, or by hand where the writer could not
 * produce the case, and checks what ReadInvitation makes of them. The fields follow the order
 * marker, type, sender index and id, receiver index and id, call seed, markup, count, other
 * persons, closing empty field. The sender id comes back apart from the record, and the ids inside
 * the markup stay text. The cases cover the required values, the size limit, the count of other
 * persons and the place of the markup.
 */
#include "phone/invitation_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "phone/invitation_markup.h"
#include "phone/message_types.h"

namespace veq {
namespace {

std::string ExampleMarkup() {
  std::string markup;
  BuildInvitationMarkup("127.0.0.1", 6060, 42, "SEED-1", "CHANNEL-1", true, &markup);
  return markup;
}

std::string Invitation(int32_t senderIndex, const char* senderId, int32_t receiverIndex,
                       const char* receiverId, int32_t callSeed,
                       const std::vector<std::string>& others = {}) {
  const PhoneMessageWriter writer =
      BuildInvitation(senderIndex, senderId, receiverIndex, receiverId, callSeed, ExampleMarkup(), others);
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
  EXPECT_FALSE(writer.Failed());
  return std::string(writer.Data(), writer.Length());
}

TEST(InvitationReaderTest, ReadsEveryValueOfAnInvitation) {
  InvitationRecord record;
  record.tag = 77;  // set by the caller, kept
  std::string sender;
  ASSERT_TRUE(ReadInvitation(Invitation(3, "amy", 5, "bob", -9, {"cat", "dan"}).c_str(), &record, &sender));
  EXPECT_EQ(sender, "amy");
  EXPECT_EQ(record.senderIndex, 3);
  EXPECT_EQ(record.receiverIndex, 5);
  EXPECT_EQ(record.receiverId, "bob");
  EXPECT_EQ(record.callSeed, -9);
  EXPECT_EQ(record.otherCount, 2);
  EXPECT_EQ(record.otherPersons, (std::vector<std::string>{"cat", "dan"}));
  EXPECT_EQ(record.storageIdText, "42");
  EXPECT_EQ(record.seedText, "SEED-1");
  EXPECT_EQ(record.channelIdText, "CHANNEL-1");
  EXPECT_EQ(record.peerPublic, 1);
  EXPECT_EQ(record.tag, 77u);
}

// An invitation of `length` bytes, padded in its one other person.
std::string InvitationOfLength(size_t length) {
  // The base already counts the one person's line feed and the count field "1", so each padding
  // character adds exactly one byte. `length` must be at least the base, or the unsigned
  // subtraction wraps.
  const size_t base = Invitation(3, "amy", 5, "bob", 9, {""}).size();
  return Invitation(3, "amy", 5, "bob", 9, {std::string(length - base, 'p')});
}

TEST(InvitationReaderTest, TakenOnlyWithIndicesSeedIdsAndMarkup) {
  // The other required values are valid here, so the refusal can come only from field 8 not being
  // invitation markup.
  const std::string noMarkup = "@phone message@\n1\n3\namy\n5\nbob\n9\n<text></text>\n0\n\n";
  static const struct {
    const char* what;
    std::string text;
    bool taken;
  } cases[] = {
      {"complete", Invitation(3, "amy", 5, "bob", 9), true},
      {"sender index 0", Invitation(0, "amy", 5, "bob", 9), false},
      {"receiver index 0", Invitation(3, "amy", 0, "bob", 9), false},
      {"call seed 0", Invitation(3, "amy", 5, "bob", 0), false},
      {"no sender id", Invitation(3, "", 5, "bob", 9), false},
      {"no receiver id", Invitation(3, "amy", 5, "", 9), false},
      {"no markup", noMarkup, false},
      {"2039 bytes", InvitationOfLength(2039), true},
      {"2040 bytes", InvitationOfLength(2039) + "x", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InvitationRecord record;
    std::string sender;
    EXPECT_EQ(ReadInvitation(c.text.c_str(), &record, &sender), c.taken);
  }
}

// The count of other persons comes from the peer: a huge count stops at the end
// of the text at once, a negative one reads none.
TEST(InvitationReaderTest, TheCountOfOtherPersonsIsBoundedByTheText) {
  static const struct {
    const char* count;
    std::vector<std::string> persons;
  } cases[] = {
      {"2000000000", {"cat", "dan", ""}},  // the closing empty field is read too
      {"2147483647", {"cat", "dan", ""}},
      {"-1", {}},
      {"-2147483648", {}},
      {"1", {"cat"}},
      {"0", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const std::string text = "@phone message@\n1\n3\namy\n5\nbob\n9\n" + ExampleMarkup() + "\n" +
                             c.count + "\ncat\ndan\n\n";
    InvitationRecord record;
    std::string sender;
    EXPECT_TRUE(ReadInvitation(text.c_str(), &record, &sender));
    EXPECT_EQ(record.otherPersons, c.persons);
    // otherCount is the number of persons read, not the number claimed: 2000000000 before "cat",
    // "dan" and the closing field becomes 3.
    EXPECT_EQ(record.otherCount, static_cast<int32_t>(c.persons.size()));
  }
}

TEST(InvitationReaderTest, TheMarkupIsFoundAnywhereInTheText) {
  // Field 8 holds something else; the markup travels in a later field.
  const std::string text = "@phone message@\n1\n3\namy\n5\nbob\n9\nnot markup\n1\n" + ExampleMarkup() + "\n\n";
  InvitationRecord record;
  std::string sender;
  ASSERT_TRUE(ReadInvitation(text.c_str(), &record, &sender));
  EXPECT_EQ(record.seedText, "SEED-1");
  ASSERT_EQ(record.otherPersons.size(), 1u);
  // The person is read as an ordinary text field, which gives at most 99 characters, while the
  // seed above still comes from the markup in that same field.
  EXPECT_EQ(record.otherPersons[0], ExampleMarkup().substr(0, 99));
}

}  // namespace
}  // namespace veq
