/*
 * Gathers bytes in pending_ until a line feed or the size limit ends a line, then passes it on
 * trimmed; Finish flushes what is left.
 */
#include "apps/trace/line_splitter.h"

namespace veq::trace {

void LineSplitter::Emit(std::string_view line, const LineHandler& handler) {
  const size_t first = line.find_first_not_of(" \r");
  if (first == std::string_view::npos) return;
  const size_t last = line.find_last_not_of(" \r");
  handler(line.substr(first, last - first + 1));
}

void LineSplitter::Add(std::string_view bytes, const LineHandler& handler) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view part = bytes.substr(0, end);
    // pending_ is shorter than the limit here, so room is at least 1 and every pass consumes
    // input: with 4090 bytes pending, room is 6.
    const size_t room = kMaxTraceLineBytes - pending_.size();
    if (part.size() >= room) {
      // Too long for one line: the first piece goes out as it stands.
      pending_.append(part.substr(0, room));
      Emit(pending_, handler);
      pending_.clear();
      bytes.remove_prefix(room);
      continue;
    }
    pending_.append(part);
    if (end == std::string_view::npos) return;
    Emit(pending_, handler);
    pending_.clear();
    bytes.remove_prefix(end + 1);
  }
}

void LineSplitter::Finish(const LineHandler& handler) {
  Emit(pending_, handler);
  pending_.clear();
}

}  // namespace veq::trace
