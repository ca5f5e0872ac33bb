// The P2P client's two plain-text logs: the type log ("C:/xxx.log", one line
// per dispatched message type, in radix 32) and the candidate log
// ("C:/log1.txt", every probed candidate address, nothing between them).
//
// Threads: any. Each LogFile serialises its writes with its own mutex, so
// texts of concurrent writers never interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace veq {

constexpr char kTypeLogPath[] = "C:/xxx.log";
constexpr char kCandidateLogPath[] = "C:/log1.txt";
constexpr size_t kRadix32Capacity = 8;  // bytes: 7 digits of a 32-bit value and a zero

// A text file that is created or truncated by its first write and stays open
// from then on. A file that cannot be opened is not written; the next write
// tries again. Every write is flushed.
class LogFile {
 public:
  explicit LogFile(std::string path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void Write(const char* text, size_t length);
  const std::string& path() const { return path_; }

 private:
  std::mutex mutex_;
  const std::string path_;
  std::FILE* file_ = nullptr;  // guarded by mutex_
};

// The process-wide logs, at the local form of their paths (platform::LocalPath).
LogFile& TypeLog();
LogFile& CandidateLog();

// `value` in radix 32 with the digits 0-9 and a-v, into `out` (at least
// kRadix32Capacity bytes) with a zero; returns the digit count.
size_t FormatRadix32(uint32_t value, char* out);

// Appends the type as one radix-32 line.
void LogMessageType(LogFile& log, uint32_t type);
// Appends the address text exactly, with nothing after it.
void LogCandidate(LogFile& log, const char* address);

}  // namespace veq
