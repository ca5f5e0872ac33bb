/*
 * Turns message types and candidate addresses into text and appends it to files that LogFile opens
 * on demand. In a batched log, unflushed_ ties Write to Flush: the write that sets it returns
 * true, and Flush clears it so that the next write reports again.
 */
#include "p2p/p2p_logs.h"

#include <cstring>
#include <utility>

#include "platform/paths.h"

namespace veq {

LogFile::LogFile(std::string path) : path_(std::move(path)) {}

LogFile::LogFile(std::string path, Batched batched)
    : path_(std::move(path)), batched_(true), limit_(batched.limit) {}

LogFile::~LogFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool LogFile::OpenLocked() {
  file_ = std::fopen(path_.c_str(), "w");
  size_ = 0;
  return file_ != nullptr;
}

bool LogFile::Write(const char* text, size_t length) {
  platform::MutexLock guard(&mutex_);
  if (file_ == nullptr && !OpenLocked()) return false;
  // With a limit of 1048576 and size_ at 1048570, a 7-byte line restarts the file. The size_ > 0
  // test lets a text longer than the limit go whole into an empty file.
  if (batched_ && size_ > 0 && size_ + length > limit_) {
    // Start afresh: the file keeps the latest entries within its bound.
    std::fclose(file_);
    // Closing left nothing buffered, so the write below counts as a first one again.
    unflushed_ = false;
    if (!OpenLocked()) return false;
  }
  if (length > 0) std::fwrite(text, 1, length, file_);
  size_ += length;
  if (!batched_) {
    std::fflush(file_);
    return false;
  }
  const bool first = !unflushed_;
  unflushed_ = true;
  return first;
}

void LogFile::Flush() {
  platform::MutexLock guard(&mutex_);
  if (file_ != nullptr && unflushed_) std::fflush(file_);
  unflushed_ = false;
}

bool LogFile::HasUnflushed() {
  platform::MutexLock guard(&mutex_);
  return unflushed_;
}

// Both logs live until the process ends; they are never destroyed, so a
// thread that writes late in the process's exit still finds them.
LogFile& TypeLog() {
  static LogFile* log =
      new LogFile(platform::LocalPath(kTypeLogPath), LogFile::Batched{kTypeLogLimit});
  return *log;
}

LogFile& CandidateLog() {
  static LogFile* log = new LogFile(platform::LocalPath(kCandidateLogPath));
  return *log;
}

size_t FormatRadix32(uint32_t value, char* out) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuv";
  char reversed[kRadix32Capacity];
  size_t count = 0;
  // Digits come out lowest first: 1000 gives 8, then 31, which reversed reads "v8". The body runs
  // once even for 0, giving "0".
  do {
    reversed[count++] = kDigits[value % 32];
    value /= 32;
  } while (value != 0);
  for (size_t i = 0; i < count; ++i) out[i] = reversed[count - 1 - i];
  out[count] = '\0';
  return count;
}

bool LogMessageType(LogFile& log, uint32_t type) {
  char line[kRadix32Capacity + 1];
  size_t length = FormatRadix32(type, line);
  // The newline replaces the terminating zero, so the length must be passed on explicitly.
  line[length++] = '\n';
  return log.Write(line, length);
}

void LogCandidate(LogFile& log, const char* address) {
  if (address == nullptr) return;
  log.Write(address, std::strlen(address));
}

}  // namespace veq
