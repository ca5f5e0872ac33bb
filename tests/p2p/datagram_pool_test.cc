// The pool of received datagrams: reuse first, and a bound on what it keeps.
#include "p2p/datagram_pool.h"

#include <gtest/gtest.h>

#include <set>

namespace veq {
namespace {

TEST(DatagramPoolTest, GivenDatagramsAreTakenAgainUpToTheLimitKept) {
  DatagramPool pool;
  DatagramList taken;
  pool.Take(kDatagramPoolLimit + 10, taken);  // all new
  ASSERT_EQ(taken.count(), kDatagramPoolLimit + 10);
  std::set<const ReceivedDatagram*> made;
  for (const ReceivedDatagram* d = taken.head(); d != nullptr; d = d->next) made.insert(d);

  pool.Give(taken);  // the ten beyond the limit are deleted
  EXPECT_TRUE(taken.empty());
  EXPECT_EQ(pool.SpareCount(), kDatagramPoolLimit);

  DatagramList again;
  pool.Take(3, again);
  ASSERT_EQ(again.count(), 3);
  for (const ReceivedDatagram* d = again.head(); d != nullptr; d = d->next) {
    EXPECT_EQ(made.count(d), 1u);
  }
  EXPECT_EQ(pool.SpareCount(), kDatagramPoolLimit - 3);
  again.DeleteAll();
}

}  // namespace
}  // namespace veq
