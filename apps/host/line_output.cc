/*
 * Writes a whole line to the descriptor under one lock, looping because a single write may take
 * only part of it.
 */
#include "apps/host/line_output.h"

#include <errno.h>
#include <unistd.h>

namespace veq::host {

bool LineOutput::Write(std::string_view line) {
  platform::MutexLock hold(&mutex_);
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = ::write(fd_, line.data() + done, line.size() - done);
    // An interrupted write has taken no bytes, so it is simply repeated.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

}  // namespace veq::host
