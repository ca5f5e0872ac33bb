// What the driver reports about its own cost: datagrams sent and CPU time.
//
// Threads: any; each call reads the kernel's counters afresh.
#pragma once

#include <cstdint>

namespace veq::driver {

struct ProcessStats {
  // UDP datagrams sent from this network namespace (the kernel's OutDatagrams
  // counter); in a lab namespace the driver is the only sender. -1 when the
  // counter cannot be read.
  int64_t datagramsSent = -1;
  double cpuMs = 0;  // user and system time of the whole process
};

ProcessStats ReadProcessStats();

}  // namespace veq::driver
