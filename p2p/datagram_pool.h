// DatagramPool: ReceivedDatagram objects kept for reuse. The receive thread
// fills datagrams and the dispatcher thread is done with them; memory
// allocated on one thread and freed on another contends on the allocator's
// locks, so the datagrams go back and forth through the pool instead, and a
// whole batch at a time. At most kDatagramPoolLimit are kept, the rest are
// deleted.
//
// Threads: any. `lock_` guards `spare_`; new datagrams are made and surplus
// ones deleted outside it.
#pragma once

#include <cstdint>

#include "p2p/received_datagram.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace veq {

constexpr int32_t kDatagramPoolLimit = 256;

class DatagramPool {
 public:
  DatagramPool() = default;
  DatagramPool(const DatagramPool&) = delete;
  DatagramPool& operator=(const DatagramPool&) = delete;
  ~DatagramPool();  // deletes the spare ones

  // Appends `count` datagrams to `out`: spare ones first, then new ones;
  // fewer when out of memory. Their contents are left as they were.
  void Take(int32_t count, DatagramList& out) EXCLUDES(lock_);
  // Keeps the datagrams of `list`, which is left empty, for reuse.
  void Give(DatagramList& list) EXCLUDES(lock_);
  int32_t SpareCount() EXCLUDES(lock_);

 private:
  platform::Mutex lock_;
  DatagramList spare_ GUARDED_BY(lock_);
};

}  // namespace veq
