// LineOutput: writes whole lines to a file descriptor, one writer at a time.
//
// Threads: any thread may call Write; the mutex keeps lines from interleaving
// and each line is written out before Write returns (no buffering in between).
#pragma once

#include <string_view>

#include "platform/mutex.h"

namespace veq::host {

class LineOutput {
 public:
  explicit LineOutput(int fd) : fd_(fd) {}
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // False when the descriptor no longer takes data (the reader went away).
  bool Write(std::string_view line);

 private:
  platform::Mutex mutex_;
  const int fd_ GUARDED_BY(mutex_);  // written to only under mutex_
};

}  // namespace veq::host
