/*
 * Drives the table of pending requests by calling Tick directly, with no timer or thread, so time
 * here is a count of ticks worth 1000 ms each. The table owns its requests: Add takes one in, Find
 * lends a plain pointer, and Remove or an expiring Tick hands ownership back out. Order matters,
 * since expired requests come out in table order and a renewed one goes to the end.
 */
#include "phone/pending_request_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veq {
namespace {

// Ticks until `table` hands back an expired request; the tick count, or -1
// when none expired within `limit` ticks.
int TicksUntilExpiry(PendingRequestTable* table, int limit) {
  // Counting starts at 1, so the result is the number of Tick calls made. The table stays changed
  // by them, and the expired requests are released with the vector on return.
  for (int tick = 1; tick <= limit; ++tick) {
    std::vector<PendingRequestPtr> expired;
    table->Tick(&expired);
    if (!expired.empty()) return tick;
  }
  return -1;
}

// Copies the peer ids, which the tests use to tell requests apart and to check their order.
std::vector<std::string> Peers(const std::vector<PendingRequestPtr>& requests) {
  std::vector<std::string> peers;
  for (const PendingRequestPtr& request : requests) peers.push_back(request->peerId);
  return peers;
}

TEST(PendingRequestTableTest, ACountdownEndsOnItsTick) {
  static const struct {
    int32_t remainingMs;
    int tick;
  } cases[] = {
      {kPhoneCallTimeoutMs, 12},
      {kP2PRegisterTimeoutMs, 5},
      {kP2PRecvFirstTimeoutMs, 3},
      {1000, 1},
      {1500, 2},  // not a multiple of the interval: still ends
      {0, 1},     // never set: ends on the next tick instead of never
      {-2147483647 - 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remainingMs);
    PendingRequestTable table;
    // A request ends when its remainder is 0 or less after a tick: 1500 goes to 500, then to -500,
    // and expires on the second. The smallest int32 must end at once and not wrap round to a large
    // positive value.
    table.Add(MakePendingRequest(kRequestPhoneCall, "me", "peer", "chan", c.remainingMs));
    EXPECT_EQ(TicksUntilExpiry(&table, 20), c.tick);
    EXPECT_EQ(table.Size(), 0u);
  }
}

TEST(PendingRequestTableTest, RequestsEndingOnOneTickExpireInTableOrder) {
  // The remainders go from 3000, 2000, 2000, 5000 to 2000, 1000, 1000, 4000 and then to 1000, 0,
  // 0, 3000. Two neighbours expire together, so taking one out must not skip the next.
  PendingRequestTable table;
  table.Add(MakePendingRequest(kRequestP2PRecv, "o", "first", "", 3000));
  table.Add(MakePendingRequest(kRequestP2PRecv, "o", "second", "", 2000));
  table.Add(MakePendingRequest(kRequestP2PRecv, "o", "third", "", 2000));
  table.Add(MakePendingRequest(kRequestP2PRecv, "o", "fourth", "", 5000));
  std::vector<PendingRequestPtr> expired;
  table.Tick(&expired);
  EXPECT_TRUE(expired.empty());
  table.Tick(&expired);
  EXPECT_EQ(Peers(expired), (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(Peers(table.Requests()), (std::vector<std::string>{"first", "fourth"}));
  EXPECT_EQ(table.Requests()[0]->remainingMs, 1000);
  EXPECT_EQ(table.Requests()[1]->remainingMs, 3000);  // counted down on the same tick
}

TEST(PendingRequestTableTest, ARenewedRequestCountsFromItsNewValueAtTheEnd) {
  PendingRequestTable table;
  table.Add(MakePendingRequest(kRequestP2PRecv, "peer", "me", "", kP2PRecvFirstTimeoutMs));
  table.Add(MakePendingRequest(kRequestPhoneCall, "me", "other", "chan", kPhoneCallTimeoutMs));
  std::vector<PendingRequestPtr> expired;
  table.Tick(&expired);
  table.Tick(&expired);

  // Renewing means taking the request out, setting its time and adding it again. It was one tick
  // from its end here; the time is changed while the table does not hold it.
  PendingRequestPtr renewed = table.Remove(table.Find("peer", "me", kRequestP2PRecv));
  ASSERT_NE(renewed, nullptr);
  renewed->remainingMs = kP2PRecvTimeoutMs;
  ASSERT_TRUE(table.Add(std::move(renewed)));
  EXPECT_EQ(Peers(table.Requests()), (std::vector<std::string>{"other", "me"}));
  // The other request has 10 of its 12 ticks left, so the expiry after 5 ticks is that of the
  // renewed one.
  EXPECT_EQ(TicksUntilExpiry(&table, 20), 5);
}

TEST(PendingRequestTableTest, FindMatchesAllThreeTextsExactly) {
  PendingRequestTable table;
  table.Add(MakePendingRequest(kRequestPhoneCall, "me", "bob", "chan", 1000));
  table.Add(MakePendingRequest(kRequestP2PRegister, "me", "bob", "", 2000));
  // Add does not look for duplicates. Find returns the first match, so the later one is reached
  // only after the first is removed.
  table.Add(MakePendingRequest(kRequestP2PRegister, "me", "bob", "", 3000));  // a duplicate
  table.Add(MakePendingRequest(kRequestP2PRecv, nullptr, nullptr, nullptr, 4000));

  ASSERT_NE(table.Find("me", "bob", kRequestP2PRegister), nullptr);
  EXPECT_EQ(table.Find("me", "bob", kRequestP2PRegister)->remainingMs, 2000);  // the first
  EXPECT_EQ(table.Find("me", "bob", kRequestPhoneCall)->remainingMs, 1000);
  EXPECT_EQ(table.Find("me", "bob", kRequestPhoneAccept), nullptr);
  EXPECT_EQ(table.Find("me", "bob", kRequestP2PRecv), nullptr);
  // Owner and peer are not interchangeable: a request from "me" to "bob" is not found the other
  // way round.
  EXPECT_EQ(table.Find("bob", "me", kRequestPhoneCall), nullptr);
  EXPECT_EQ(table.Find("me", "Bob", kRequestPhoneCall), nullptr);
  EXPECT_EQ(table.Find("me", "bob", "phone call "), nullptr);
  EXPECT_EQ(table.Find("", "", kRequestP2PRecv)->remainingMs, 4000);  // null texts are empty
  EXPECT_EQ(table.Find(nullptr, nullptr, kRequestP2PRecv)->remainingMs, 4000);
}

TEST(PendingRequestTableTest, RemoveUnlinksOnlyWhatIsInTheTable) {
  PendingRequestTable table;
  EXPECT_FALSE(table.Add(nullptr));
  PendingRequestPtr outside = MakePendingRequest(kRequestPhoneCall, "me", "bob", "", 1000);
  // A request the table does not hold is left alone. The test still owns it and adds it below.
  EXPECT_EQ(table.Remove(outside.get()), nullptr);
  EXPECT_EQ(table.Remove(nullptr), nullptr);

  // The plain pointer is taken before the move, which leaves `outside` empty.
  PendingRequest* inside = outside.get();
  table.Add(std::move(outside));
  table.Add(MakePendingRequest(kRequestPhoneCall, "me", "cat", "", 1000));
  PendingRequestPtr removed = table.Remove(inside);
  EXPECT_EQ(removed.get(), inside);
  EXPECT_EQ(Peers(table.Requests()), (std::vector<std::string>{"cat"}));
  // `removed` still keeps the object alive, so the pointer is valid and null means just that the
  // table no longer holds it.
  EXPECT_EQ(table.Remove(inside), nullptr);

  // Finds and releases in one step; the result tells whether there was a match, so a second call
  // gives false.
  EXPECT_TRUE(table.RemoveMatching("me", "cat", kRequestPhoneCall));
  EXPECT_FALSE(table.RemoveMatching("me", "cat", kRequestPhoneCall));
  EXPECT_EQ(table.Size(), 0u);
}

TEST(PendingRequestTableTest, ClearReleasesEverything) {
  PendingRequestTable table;
  // Five requests with the same texts, so Clear has to empty the table by its entries and not by
  // distinct keys.
  for (int i = 0; i < 5; ++i) table.Add(MakePendingRequest(kRequestPhoneCall, "me", "p", "", 1000));
  table.Clear();
  EXPECT_EQ(table.Size(), 0u);
  std::vector<PendingRequestPtr> expired;
  table.Tick(&expired);
  EXPECT_TRUE(expired.empty());
  // Destroying a table with requests in it releases them (checked under ASan).
  table.Add(MakePendingRequest(kRequestPhoneCall, "me", "p", "", 1000));
}

}  // namespace
}  // namespace veq
