// The clock of the time_ms field that veq-host and the chat relay print.
//
// Linux: CLOCK_MONOTONIC, the clock of veq-trace and of the lab's scripts
// (Python's time.monotonic()), so lines of several processes merge by time.
// Windows: the performance counter, the clock of the platform's TickCount and
// so of the phone inside the same process. Under wine the performance counter
// is Linux's CLOCK_MONOTONIC_RAW, which runs apart from CLOCK_MONOTONIC by the
// clock corrections since boot (tests/windows/host_clock_test.py measures it).
//
// Threads: may be called from any thread.
#pragma once

namespace veq::host {

// Milliseconds of the monotonic clock above, with microsecond precision.
double MonotonicMs();

}  // namespace veq::host
