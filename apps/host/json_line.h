// JsonLine: builds the one-line JSON objects that veq-host and the chat relay
// print, one per notification, command result or relay event.
//
// Texts are byte strings: printable ASCII is written as is, everything else
// (control bytes, bytes of 0x80 and above) as \u00XX, so every line is plain
// ASCII and a reader that maps each \u00XX back to the byte XX gets the exact
// bytes. Every object starts with "kind", "op" and "time_ms" (MonotonicMs of
// monotonic_clock.h: on Linux CLOCK_MONOTONIC, comparable between processes
// of one machine).
//
// Threads: a JsonLine is a plain value used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "apps/host/monotonic_clock.h"

namespace veq::host {

// Appends `bytes` as a quoted JSON string.
void AppendJsonString(std::string_view bytes, std::string* out);

class JsonLine {
 public:
  // Starts {"kind":kind,"op":op,"time_ms":now.
  JsonLine(std::string_view kind, std::string_view op);

  JsonLine& Text(std::string_view key, std::string_view value);
  // A text that may be null: written as JSON null.
  JsonLine& NullableText(std::string_view key, const char* value);
  JsonLine& Int(std::string_view key, int64_t value);
  JsonLine& Bool(std::string_view key, bool value);
  JsonLine& Number(std::string_view key, double value);
  // `json` must be one complete JSON value; it is inserted unchanged.
  JsonLine& Raw(std::string_view key, std::string_view json);

  // The finished object with its closing brace and a line feed.
  std::string Finish() const;

 private:
  void Key(std::string_view key);

  std::string text_;
};

}  // namespace veq::host
