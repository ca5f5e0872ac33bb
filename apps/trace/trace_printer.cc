/*
 * Turns trace events into output records. Connected, Line and Closed all go through Record, which
 * builds either a text line or a JSON object, while Listening formats its own record because it
 * has no source. Each record takes its time when it is formatted, not when the bytes arrived. The
 * result of the write is handed back so that the caller can stop.
 */
#include "apps/trace/trace_printer.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "apps/host/json_line.h"

namespace veq::trace {
namespace {

// The wall-clock time, local ("HH:MM:SS.mmm") or UTC in ISO 8601.
std::string WallTime(bool iso) {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  std::tm parts{};
  if (iso) {
    ::gmtime_r(&now.tv_sec, &parts);
  } else {
    ::localtime_r(&now.tv_sec, &parts);
  }
  char text[64];
  // Division drops the remainder, so 999999 microseconds give 999 and the field never needs a
  // fourth digit.
  const int ms = static_cast<int>(now.tv_usec / 1000);
  if (iso) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min,
                  parts.tm_sec, ms);
  }
  return text;
}

std::string SourceText(const TraceSource& source) {
  std::string text = "#" + std::to_string(source.number) + " ";
  if (source.pid < 0) return text + "port " + std::to_string(source.port);
  text += "pid " + std::to_string(source.pid);
  // A process can choose its own name, so it is escaped like any other foreign text.
  if (!source.process.empty()) text += " (" + PrintableText(source.process) + ")";
  return text;
}

}  // namespace

std::string PrintableText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xE9 would be negative and print as more than two hex
    // digits; the cast keeps it at 233.
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, as \x5C, so a writer's literal "\x41" cannot be confused with
    // an escaped byte.
    if ((byte >= 0x20 && byte < 0x7F && byte != '\\') || byte == '\t') {
      text += c;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    }
  }
  return text;
}

bool TracePrinter::Listening(uint16_t port) {
  if (json_) {
    return out_->Write(host::JsonLine("trace", "listening")
                           .Text("time", WallTime(true))
                           .Int("port", port)
                           .Finish());
  }
  return out_->Write(WallTime(false) + " listening on 127.0.0.1:" + std::to_string(port) + "\n");
}

bool TracePrinter::Connected(const TraceSource& source) {
  return Record("connected", source, {}, false);
}

bool TracePrinter::Line(const TraceSource& source, std::string_view text) {
  return Record("line", source, text, true);
}

bool TracePrinter::Closed(const TraceSource& source) { return Record("closed", source, {}, false); }

bool TracePrinter::Record(const char* op, const TraceSource& source, std::string_view text,
                          bool hasText) {
  if (!json_) {
    std::string line = WallTime(false) + " " + SourceText(source) + " ";
    // Escaping turns a carriage return or escape byte inside the line into plain characters, so it
    // cannot disturb the terminal. Events without text read "-- connected" or "-- closed".
    line += hasText ? PrintableText(text) : std::string("-- ") + op;
    return out_->Write(line + "\n");
  }
  host::JsonLine json("trace", op);
  json.Text("time", WallTime(true))
      .Int("connection", static_cast<int64_t>(source.number))
      .Int("port", source.port);
  if (source.pid < 0) {
    json.Raw("pid", "null");
  } else {
    json.Int("pid", source.pid);
  }
  json.NullableText("process", source.process.empty() ? nullptr : source.process.c_str());
  if (hasText) json.Text("text", text);
  return out_->Write(json.Finish());
}

}  // namespace veq::trace
