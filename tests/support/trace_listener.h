// A TCP listener on 127.0.0.1 at the trace port, standing in for the
// developer's trace viewer. Tests that use it must run serially.
#pragma once

#include <cstddef>
#include <string>

#include "tests/support/native_socket.h"

namespace veq::test {

class TraceListener {
 public:
  TraceListener() = default;
  TraceListener(const TraceListener&) = delete;
  TraceListener& operator=(const TraceListener&) = delete;
  ~TraceListener() { Stop(); }

  // Listens on 127.0.0.1:6101. False when the port cannot be taken.
  bool Start();
  // Start, then sends whatever earlier code left in the trace channel's
  // pending line and drops it, so that only later text is read.
  bool StartClean();
  // Closes the accepted connection and the listening socket.
  void Stop();

  // Whether a connection is waiting to be accepted within `waitMs`.
  bool ConnectionWaiting(int waitMs);
  // Reads until `count` bytes have arrived on the current connection
  // (accepting one first when there is none) or `waitMs` pass without a byte.
  std::string Read(size_t count, int waitMs = 5000);
  // Closes the accepted connection only.
  void DropConnection();

 private:
  NativeSocket listening_ = kNoNativeSocket;
  NativeSocket connection_ = kNoNativeSocket;
};

}  // namespace veq::test
