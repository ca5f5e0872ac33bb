// What the Redis store reads of a registration's value, as Redis could send
// it: each side's extension hello is taken only when it is empty or a number
// that fits, anything else makes the whole value unreadable, and unknown
// feature bits are dropped.
#include "apps/rendezvous/redis_replies.h"

#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <string>

namespace veq {
namespace {

// A script's answer {word, "", value} as it comes over the connection.
StoreResult Decide(const std::string& word, const std::string& value) {
  auto bulk = [](const std::string& text) {
    return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
  };
  const std::string bytes = "*3\r\n" + bulk(word) + bulk("") + bulk(value);
  redisReader* reader = redisReaderCreate();
  redisReaderFeed(reader, bytes.data(), bytes.size());
  void* reply = nullptr;
  StoreResult result;
  if (redisReaderGetReply(reader, &reply) == REDIS_OK && reply != nullptr) {
    result = ReadDecision(static_cast<const redisReply*>(reply), 7, Party());
    freeReplyObject(reply);
  }
  redisReaderFree(reader);
  return result;
}

// A paired registration's value with the two hello fields given.
std::string Paired(const std::string& inviterHello, const std::string& inviteeHello) {
  return "1\nch-a\nseed-a\n3232235777\n3030\n\n" + inviterHello + "\n" + inviteeHello +
         "\nch-b\nseed-b\n3232235778\n4040\n\n";
}

TEST(RedisReplies, EachSidesHelloIsReadStrictly) {
  const struct {
    const char* what;
    std::string value;
    bool readable;
    StoredHello inviter;
    StoredHello invitee;
  } cases[] = {
      {"neither said hello", Paired("", ""), true, {}, {}},
      {"both did", Paired("3", "2"), true, {true, 3}, {true, 2}},
      {"unknown bits dropped", Paired("4294967295", "0"), true, {true, 3}, {true, 0}},
      {"above 32 bits", Paired("4294967296", ""), false, {}, {}},
      {"eleven digits", Paired("", "00000000001"), false, {}, {}},
      {"a sign", Paired("+3", ""), false, {}, {}},
      {"not a number", Paired("", "3 "), false, {}, {}},
      {"the layout before: eleven fields",
       "1\nch-a\nseed-a\n3232235777\n3030\n\nch-b\nseed-b\n3232235778\n4040\n\n", false, {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const StoreResult result = Decide("repeat", c.value);
    if (!c.readable) {
      EXPECT_EQ(result.outcome, StoreOutcome::kUnavailable);
      continue;
    }
    ASSERT_EQ(result.outcome, StoreOutcome::kRepeat);
    const StoredRegistration& registration = result.registration;
    EXPECT_EQ(registration.invitee.port, 4040);
    EXPECT_EQ(registration.invitee.channelId(), "ch-b");
    EXPECT_EQ(registration.inviterHello.said, c.inviter.said);
    EXPECT_EQ(registration.inviterHello.features, c.inviter.features);
    EXPECT_EQ(registration.inviteeHello.said, c.invitee.said);
    EXPECT_EQ(registration.inviteeHello.features, c.invitee.features);
    EXPECT_FALSE(result.firstHello);
  }
  const StoreResult first = Decide("first_hello", Paired("3", ""));
  EXPECT_EQ(first.outcome, StoreOutcome::kRepeat);
  EXPECT_TRUE(first.firstHello);
}

}  // namespace
}  // namespace veq
