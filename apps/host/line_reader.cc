/*
 * Runs a thread that waits on the input and on a wake pipe together, cuts what it reads into lines
 * and hands each to a callback. Start creates the pipe before the thread, and Stop joins the
 * thread before closing the pipe, so the reader never polls a closed wake descriptor.
 */
#include "apps/host/line_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace veq::host {
namespace {

constexpr size_t kReadChunkBytes = 4096;
// A longer line is handed on in pieces of this size (and then fails to parse).
constexpr size_t kMaxLineBytes = 256 * 1024;

}  // namespace

LineReader::~LineReader() { Stop(); }

bool LineReader::Start(int fd, std::function<void(std::string)> onLine, std::function<void()> onEnd) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return false;
  thread_ = std::thread(&LineReader::Loop, this, fd, std::move(onLine), std::move(onEnd));
  return true;
}

void LineReader::Stop() {
  // Covers a reader that never started or is already stopped, so the destructor can call Stop
  // again.
  if (!thread_.joinable()) return;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  wake_[0] = wake_[1] = -1;
}

void LineReader::Loop(int fd, std::function<void(std::string)> onLine, std::function<void()> onEnd) {
  std::string pending;
  char chunk[kReadChunkBytes];
  for (;;) {
    pollfd polls[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(polls, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Tested before the input, so a stop wins even when more data is waiting.
    if (polls[0].revents != 0) return;  // Stop: no onEnd
    if (polls[1].revents == 0) continue;
    const ssize_t received = ::read(fd, chunk, sizeof chunk);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) break;
    pending.append(chunk, static_cast<size_t>(received));
    size_t begin = 0;
    for (size_t end; (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
      onLine(pending.substr(begin, end - begin));
    }
    // Keeps the unfinished tail for the next read: "ab\ncd" delivers "ab" and leaves "cd".
    pending.erase(0, begin);
    if (pending.size() >= kMaxLineBytes) {
      onLine(pending);
      pending.clear();
    }
  }
  // A last line without a line feed is still delivered, before onEnd.
  if (!pending.empty()) onLine(pending);
  onEnd();
}

}  // namespace veq::host
