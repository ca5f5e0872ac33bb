/*
 * Keeps the machine's interface addresses as dotted text and decides reachability by looking for
 * an observed address among them.
 */
#include "p2p/local_addresses.h"

#include <cstring>

#include "platform/socket.h"

namespace veq {

LocalAddressList::LocalAddressList(const uint32_t* addresses, int count) {
  for (int i = 0; i < count && i < kLocalAddressSlots; ++i) {
    platform::FormatDottedAddress(addresses[i], addresses_[count_]);
    ++count_;
  }
}

LocalAddressList& LocalAddressList::Instance() {
  // Built once, on first use, and never deleted, so it stays valid for threads still running at
  // process exit.
  static LocalAddressList* list = [] {
    uint32_t found[kLocalAddressSlots] = {};
    const int count = platform::ListInterfaceAddresses(found, kLocalAddressSlots);
    return new LocalAddressList(found, count > 0 ? count : 0);
  }();
  return *list;
}

const char* LocalAddressList::address(int index) const {
  if (index < 0 || index >= count_) return "";
  return addresses_[index];
}

bool LocalAddressList::Contains(const char* text) const {
  if (text == nullptr) return false;
  for (int i = 0; i < count_; ++i) {
    if (std::strcmp(addresses_[i], text) == 0) return true;
  }
  return false;
}

void LocalAddressList::DecideReachability(const char* observed) {
  int32_t expected = kReachabilityUnknown;
  const int32_t decided = Contains(observed) ? kReachabilityPublic : kReachabilityBehindNat;
  // Exchanges only while the value is still unknown, so the first decision stands and later or
  // concurrent calls change nothing.
  reachability_.compare_exchange_strong(expected, decided);
}

}  // namespace veq
