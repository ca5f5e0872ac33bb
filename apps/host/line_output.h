// LineOutput: writes whole lines to a file descriptor, one writer at a time.
//
// Threads: any thread may call Write; the mutex keeps lines from interleaving
// and each line is written out before Write returns (no buffering in between).
#pragma once

#include <mutex>
#include <string_view>

namespace veq::host {

class LineOutput {
 public:
  explicit LineOutput(int fd) : fd_(fd) {}
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // False when the descriptor no longer takes data (the reader went away).
  bool Write(std::string_view line);

 private:
  std::mutex mutex_;
  const int fd_;  // guarded by mutex_ while writing
};

}  // namespace veq::host
