// TracePrinter: writes what veq-trace sees on standard output, one record a
// line, either as text or as JSON lines.
//
// Text:  "HH:MM:SS.mmm #N pid PID (NAME) TEXT", the local wall-clock time, the
//        connection's number and the sending process ("port PORT" when the
//        process could not be found). Bytes outside printable ASCII, other
//        than a tab, are written as \xHH.
// JSON:  {"kind":"trace","op":OP,"time_ms":...,"time":"YYYY-MM-DDTHH:MM:SS.mmmZ",...}
//        with OP "listening" (port), "connected", "line" (text) or "closed";
//        the last three carry connection, port, pid (null when unknown) and
//        process (null when unknown). time_ms is CLOCK_MONOTONIC in
//        milliseconds, the clock of veq-host's lines.
//
// Threads: used by the viewer's one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apps/host/line_output.h"

namespace veq::trace {

// One connection of a writer.
struct TraceSource {
  uint64_t number = 0;  // 1 for the first connection, counting up
  uint16_t port = 0;    // the writer's TCP port
  int pid = -1;         // the writer's process, -1 when unknown
  std::string process;  // its command name, empty when unknown
};

class TracePrinter {
 public:
  TracePrinter(host::LineOutput* out, bool json) : out_(out), json_(json) {}

  // Each returns false when standard output no longer takes lines.
  bool Listening(uint16_t port);
  bool Connected(const TraceSource& source);
  bool Line(const TraceSource& source, std::string_view text);
  bool Closed(const TraceSource& source);

 private:
  bool Record(const char* op, const TraceSource& source, std::string_view text, bool hasText);

  host::LineOutput* const out_;
  const bool json_;
};

// `bytes` for a terminal: printable ASCII and tabs as they are, every other
// byte as \xHH.
std::string PrintableText(std::string_view bytes);

}  // namespace veq::trace
