// The P2P client's two plain-text logs: the type log ("C:/xxx.log", one line
// per dispatched message type, in radix 32) and the candidate log
// ("C:/log1.txt", every probed candidate address, nothing between them).
//
// The candidate log is flushed at every write. The type log gets a line per
// received message, thousands a second in a conference, so it is buffered
// (its owner flushes it when the traffic pauses, see Flush) and bounded: when
// a write would take it past kTypeLogLimit bytes, the file starts afresh, so
// it holds the latest entries and never grows without end.
//
// Threads: any. Each LogFile serialises its writes with its own mutex, so
// texts of concurrent writers never interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/mutex.h"

namespace veq {

constexpr char kTypeLogPath[] = "C:/xxx.log";
constexpr char kCandidateLogPath[] = "C:/log1.txt";
constexpr size_t kRadix32Capacity = 8;  // bytes: 7 digits of a 32-bit value and a zero
constexpr size_t kTypeLogLimit = 1024 * 1024;  // bytes the type log holds at most
constexpr uint32_t kTypeLogFlushMs = 1000;     // the longest a written line waits unflushed

// A text file that is created or truncated by its first write and stays open
// from then on. A file that cannot be opened is not written; the next write
// tries again. A plain log flushes every write; a batched one leaves its
// writes in the stream's buffer until Flush (or a full buffer), and starts
// the file afresh before a write that would take it past `limit` bytes.
class LogFile {
 public:
  struct Batched {
    size_t limit;  // bytes
  };

  explicit LogFile(std::string path);
  LogFile(std::string path, Batched batched);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // True when this write is the first one left waiting in a batched log's
  // buffer since its last Flush: whoever flushes it must now see to it.
  bool Write(const char* text, size_t length);
  // Hands buffered writes to the file; nothing to do when none are waiting.
  void Flush();
  // True when a write is waiting in the buffer.
  bool HasUnflushed();
  const std::string& path() const { return path_; }

 private:
  bool OpenLocked() REQUIRES(mutex_);

  platform::Mutex mutex_;
  const std::string path_;
  const bool batched_ = false;
  const size_t limit_ = 0;     // bytes, for a batched log
  std::FILE* file_ GUARDED_BY(mutex_) = nullptr;
  size_t size_ GUARDED_BY(mutex_) = 0;  // bytes written since the file was started
  bool unflushed_ GUARDED_BY(mutex_) = false;
};

// The process-wide logs, at the local form of their paths (platform::LocalPath).
LogFile& TypeLog();
LogFile& CandidateLog();

// `value` in radix 32 with the digits 0-9 and a-v, into `out` (at least
// kRadix32Capacity bytes) with a zero; returns the digit count.
size_t FormatRadix32(uint32_t value, char* out);

// Appends the type as one radix-32 line; true as LogFile::Write says.
bool LogMessageType(LogFile& log, uint32_t type);
// Appends the address text exactly, with nothing after it.
void LogCandidate(LogFile& log, const char* address);

}  // namespace veq
