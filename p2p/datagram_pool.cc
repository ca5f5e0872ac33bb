/*
 * Recycles datagrams through one locked list, moving a batch per lock and leaving allocation and
 * deletion until the lock is released.
 */
#include "p2p/datagram_pool.h"

#include <new>

namespace veq {

DatagramPool::~DatagramPool() {
  platform::MutexLock hold(&lock_);
  spare_.DeleteAll();
}

void DatagramPool::Take(int32_t count, DatagramList& out) {
  int32_t missing = count;
  {
    platform::MutexLock hold(&lock_);
    while (missing > 0 && !spare_.empty()) {
      out.Append(spare_.Take());
      --missing;
    }
  }
  for (; missing > 0; --missing) {
    auto* datagram = new (std::nothrow) ReceivedDatagram;
    if (datagram == nullptr) return;
    out.Append(datagram);
  }
}

void DatagramPool::Give(DatagramList& list) {
  // Collects what exceeds the limit: with 250 spare and 10 given, 6 are kept and 4 land here,
  // deleted after the lock ends.
  DatagramList surplus;
  {
    platform::MutexLock hold(&lock_);
    if (spare_.count() + list.count() <= kDatagramPoolLimit) {
      spare_.AppendAll(list);
      return;
    }
    while (!list.empty() && spare_.count() < kDatagramPoolLimit) spare_.Append(list.Take());
  }
  surplus.AppendAll(list);
  surplus.DeleteAll();
}

int32_t DatagramPool::SpareCount() {
  platform::MutexLock hold(&lock_);
  return spare_.count();
}

}  // namespace veq
