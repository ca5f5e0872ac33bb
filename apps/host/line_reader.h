// LineReader: a thread that reads lines from a file descriptor (the commands on
// standard input) and hands each to a callback.
//
// Threads: Start and Stop are called by the owning thread. The callbacks run on
// the reader thread. Stop wakes the reader through a pipe, joins it, and no
// callback runs after it returns. On Windows a blocked read of a pipe cannot
// be woken reliably: Stop marks the reader stopped instead (no callback runs
// after it returns) and leaves the thread, detached, blocked until the process
// ends.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "platform/mutex.h"

namespace veq::host {

class LineReader {
 public:
  LineReader() = default;
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // `onLine` gets each line without its line feed; `onEnd` is called once when
  // the input ends or fails (not after Stop).
  bool Start(int fd, std::function<void(std::string line)> onLine, std::function<void()> onEnd);
  void Stop();

 private:
  void Loop(int fd, std::function<void(std::string)> onLine, std::function<void()> onEnd);

#ifdef _WIN32
  // Shared by Stop and the reader; a callback runs only with stopped_ false,
  // under mutex_, so Stop waits for one in progress.
  platform::Mutex mutex_;
  bool stopped_ GUARDED_BY(mutex_) = false;
#else
  int wake_[2] = {-1, -1};  // written by Stop, read by the reader
#endif
  std::thread thread_;
};

}  // namespace veq::host
