/*
 * Builds a JSON object by appending to one string. Each member starts with Key, which writes the
 * comma if one is due, the quoted name and the colon; its value must follow at once. Finish closes
 * a copy, so the builder itself stays open.
 */
#include "apps/host/json_line.h"

#include <cstdio>

#include "apps/host/monotonic_clock.h"

namespace veq::host {

void AppendJsonString(std::string_view bytes, std::string* out) {
  out->push_back('"');
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"': out->append("\\\""); break;
      case '\\': out->append("\\\\"); break;
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      default:
        if (byte < 0x20 || byte >= 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          out->append(escaped);
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

JsonLine::JsonLine(std::string_view kind, std::string_view op) {
  // Must come before the first Key, which takes a length above 1 to mean that a member is already
  // there.
  text_.push_back('{');
  Text("kind", kind);
  Text("op", op);
  char now[32];
  std::snprintf(now, sizeof now, "%.3f", MonotonicMs());
  Raw("time_ms", now);
}

void JsonLine::Key(std::string_view key) {
  if (text_.size() > 1) text_.push_back(',');
  AppendJsonString(key, &text_);
  text_.push_back(':');
}

JsonLine& JsonLine::Text(std::string_view key, std::string_view value) {
  Key(key);
  AppendJsonString(value, &text_);
  return *this;
}

JsonLine& JsonLine::NullableText(std::string_view key, const char* value) {
  // Keeps null apart from an empty text, which is written as two quotes.
  if (value == nullptr) return Raw(key, "null");
  return Text(key, value);
}

JsonLine& JsonLine::Int(std::string_view key, int64_t value) {
  Key(key);
  text_.append(std::to_string(value));
  return *this;
}

JsonLine& JsonLine::Bool(std::string_view key, bool value) {
  return Raw(key, value ? "true" : "false");
}

JsonLine& JsonLine::Number(std::string_view key, double value) {
  char number[32];
  std::snprintf(number, sizeof number, "%.3f", value);
  return Raw(key, number);
}

JsonLine& JsonLine::Raw(std::string_view key, std::string_view json) {
  Key(key);
  text_.append(json);
  return *this;
}

std::string JsonLine::Finish() const { return text_ + "}\n"; }

}  // namespace veq::host
