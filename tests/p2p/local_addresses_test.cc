/*
 * Checks a bounded list of IPv4 addresses and its one-time decision whether an observed address is
 * among them. ListOf turns dotted texts into the numeric form the constructor takes, and the list
 * gives them back as text. The first two tests build their own lists; the last reads the
 * process-wide one, whose content depends on the machine, so it checks only general rules.
 */
#include "p2p/local_addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/socket.h"

namespace veq {
namespace {

LocalAddressList ListOf(std::vector<const char*> texts) {
  std::vector<uint32_t> addresses;
  for (const char* text : texts) addresses.push_back(platform::ParseDottedAddress(text));
  return LocalAddressList(addresses.data(), static_cast<int>(addresses.size()));
}

TEST(LocalAddressListTest, ListsAddressesInOrderUpToEight) {
  LocalAddressList two = ListOf({"10.0.0.2", "192.168.1.5"});
  ASSERT_EQ(two.count(), 2);
  EXPECT_STREQ(two.address(0), "10.0.0.2");
  EXPECT_STREQ(two.address(1), "192.168.1.5");
  // An index past the count gives an empty string, not null.
  EXPECT_STREQ(two.address(2), "");

  std::vector<const char*> ten = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5",
                                  "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9", "10.0.0.10"};
  LocalAddressList many = ListOf(ten);
  EXPECT_EQ(many.count(), kLocalAddressSlots);
  // Of the ten given, the first eight are kept and the rest dropped.
  EXPECT_STREQ(many.address(7), "10.0.0.8");

  LocalAddressList none(nullptr, 0);
  EXPECT_EQ(none.count(), 0);
  // At 15 characters this is as long as a dotted address gets.
  EXPECT_STREQ(ListOf({"255.255.255.254"}).address(0), "255.255.255.254");
}

TEST(LocalAddressListTest, ReachabilityIsDecidedOnceByExactText) {
  const struct {
    const char* observed;
    bool isPublic;
  } cases[] = {
      {"192.168.1.5", true},
      {"10.0.0.2", true},
      {"203.0.113.7", false},
      {"192.168.1.50", false},  // not equal, though it starts the same
      {"192.168.1.", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.observed != nullptr ? c.observed : "(absent)");
    LocalAddressList list = ListOf({"10.0.0.2", "192.168.1.5"});
    EXPECT_TRUE(list.IsUnknown());
    // An absent address also settles the question, as not public.
    list.DecideReachability(c.observed);
    EXPECT_FALSE(list.IsUnknown());
    EXPECT_EQ(list.IsPublic(), c.isPublic);
    // A later decision with the other outcome changes nothing.
    list.DecideReachability(c.isPublic ? "203.0.113.7" : "10.0.0.2");
    EXPECT_EQ(list.IsPublic(), c.isPublic);
  }

  LocalAddressList empty(nullptr, 0);
  // With no addresses nothing can match, not even loopback.
  empty.DecideReachability("127.0.0.1");
  EXPECT_FALSE(empty.IsPublic());
}

TEST(LocalAddressListTest, ProcessListHoldsInterfaceAddresses) {
  ASSERT_TRUE(platform::StartSockets());
  const LocalAddressList& list = LocalAddressList::Instance();
  EXPECT_EQ(&list, &LocalAddressList::Instance());
  ASSERT_GE(list.count(), 1);  // loopback at the least
  for (int i = 0; i < list.count(); ++i) {
    const std::string text = list.address(i);
    EXPECT_NE(platform::ParseDottedAddress(text.c_str()), platform::kNoAddress) << text;
    // Loopback appears only as the one address of a host without another.
    if (list.count() > 1) {
      // rfind with position 0 tests only the start of the text.
      EXPECT_NE(text.rfind("127.", 0), 0u) << text;
    }
  }
  platform::StopSockets();
}

}  // namespace
}  // namespace veq
