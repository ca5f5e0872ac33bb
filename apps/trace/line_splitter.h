// Cuts one connection's byte stream into trace lines.
//
// Writers separate their tokens with one blank and end a line with a line
// feed, often followed by the blank of the line-feed token, and some send a
// line in several writes. A line is what lies between two line feeds, with
// the blanks (and a carriage return) around it removed; lines left empty are
// skipped. A line longer than kMaxTraceLineBytes is passed on in pieces of that
// size, so a writer that never ends its line cannot make the viewer grow.
//
// Threads: one splitter belongs to one connection and is used by one thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace veq::trace {

constexpr size_t kMaxTraceLineBytes = 4096;

class LineSplitter {
 public:
  using LineHandler = std::function<void(std::string_view line)>;

  // Adds received bytes; every line they complete goes to `handler`.
  void Add(std::string_view bytes, const LineHandler& handler);

  // The connection ended: what is left, if anything, goes out as a last line.
  void Finish(const LineHandler& handler);

 private:
  static void Emit(std::string_view line, const LineHandler& handler);

  std::string pending_;  // bytes of the line not yet ended
};

}  // namespace veq::trace
