// Windows form of line_reader.h: ReadFile on the descriptor's system handle.
#include "apps/host/line_reader.h"

#include <io.h>
#include <windows.h>

namespace veq::host {
namespace {

constexpr DWORD kReadChunkBytes = 4096;
// A longer line is handed on in pieces of this size (and then fails to parse).
constexpr size_t kMaxLineBytes = 256 * 1024;

}  // namespace

LineReader::~LineReader() { Stop(); }

bool LineReader::Start(int fd, std::function<void(std::string)> onLine, std::function<void()> onEnd) {
  thread_ = std::thread(&LineReader::Loop, this, fd, std::move(onLine), std::move(onEnd));
  return true;
}

void LineReader::Stop() {
  if (!thread_.joinable()) return;
  {
    platform::MutexLock hold(&mutex_);
    stopped_ = true;
  }
  thread_.detach();
}

void LineReader::Loop(int fd, std::function<void(std::string)> onLine, std::function<void()> onEnd) {
  const HANDLE input = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  std::string pending;
  char chunk[kReadChunkBytes];
  // Hands `line` on unless Stop has run; false once it has.
  auto deliver = [&](std::string line) {
    platform::MutexLock hold(&mutex_);
    if (stopped_) return false;
    onLine(std::move(line));
    return true;
  };
  for (;;) {
    DWORD received = 0;
    if (input == INVALID_HANDLE_VALUE || !ReadFile(input, chunk, kReadChunkBytes, &received, nullptr) ||
        received == 0) {
      break;
    }
    pending.append(chunk, received);
    size_t begin = 0;
    for (size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
      std::string line = pending.substr(begin, end - begin);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!deliver(std::move(line))) return;
    }
    pending.erase(0, begin);
    if (pending.size() >= kMaxLineBytes) {
      if (!deliver(pending)) return;
      pending.clear();
    }
  }
  if (!pending.empty() && !deliver(pending)) return;
  platform::MutexLock hold(&mutex_);
  if (!stopped_) onEnd();
}

}  // namespace veq::host
