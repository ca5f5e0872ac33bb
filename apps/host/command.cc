/*
 * Turns one typed line into a Command by taking words off the front of a string_view. The first
 * word picks a row of a syntax table, and that row's kind decides how the remainder is read: as
 * separate operands, or as one peer followed by escaped text. A line that does not fit returns
 * false with a message in error, and the Command may then be partly filled.
 */
#include "apps/host/command.h"

#include <cerrno>
#include <cstdlib>
#include <cstdint>

namespace veq::host {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Takes the next word off the front of `rest`; empty when none is left.
std::string_view NextWord(std::string_view* rest) {
  size_t begin = 0;
  while (begin < rest->size() && IsSpace((*rest)[begin])) ++begin;
  size_t end = begin;
  while (end < rest->size() && !IsSpace((*rest)[end])) ++end;
  std::string_view word = rest->substr(begin, end - begin);
  // The separator after the word stays at the front of rest. RestOfLine relies on this: it strips
  // exactly that one character and keeps further blanks as part of the text.
  rest->remove_prefix(end);
  return word;
}

// `rest` without the one separator that follows the previous word. Trailing
// carriage returns are dropped (lines typed on other systems).
std::string_view RestOfLine(std::string_view rest) {
  if (!rest.empty() && IsSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return rest;
}

bool ParseInt32(std::string_view word, int32_t* value) {
  // Eleven characters hold the longest value, "-2147483648"; longer words are refused before
  // strtol sees them.
  if (word.empty() || word.size() > 11) return false;
  const std::string digits(word);
  char* end = nullptr;
  errno = 0;
  const long parsed = std::strtol(digits.c_str(), &end, 10);
  // *end must be the terminator, so "3x" fails. The range test matters where long has 64 bits,
  // since 2147483648 sets no errno there.
  if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) return false;
  *value = static_cast<int32_t>(parsed);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Syntax {
  const char* name;
  CommandKind kind;
  const char* usage;
};

constexpr Syntax kSyntax[] = {
    {"call", CommandKind::kCall, "call PEER [CHANNEL]"},
    {"answer", CommandKind::kAnswer, "answer PEER 1|3 [CHANNEL]"},
    {"hangup", CommandKind::kHangUp, "hangup"},
    {"start", CommandKind::kStart, "start"},
    {"state", CommandKind::kState, "state"},
    {"stats", CommandKind::kStats, "stats"},
    {"event-name", CommandKind::kEventName, "event-name CODE"},
    {"chat", CommandKind::kChat, "chat PEER TEXT"},
    {"receive", CommandKind::kReceive, "receive PEER TEXT"},
    {"create", CommandKind::kCreate, "create"},
    {"destroy", CommandKind::kDestroy, "destroy"},
    {"quit", CommandKind::kQuit, "quit"},
};

}  // namespace

bool DecodeEscapes(std::string_view text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out->push_back(text[i]);
      continue;
    }
    // Steps from the backslash to the escape letter; a text that ends in a lone backslash has none
    // and is refused.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case '\\': out->push_back('\\'); break;
      case 'x': {
        // Both digits must lie inside the text. In "\x4" i is 1 and the size is 3, so 1 + 2 >= 3
        // refuses it; "\x41" passes and gives 4 * 16 + 1 = 65, 'A'.
        if (i + 2 >= text.size()) return false;
        const int high = HexDigit(text[i + 1]);
        const int low = HexDigit(text[i + 2]);
        if (high < 0 || low < 0) return false;
        out->push_back(static_cast<char>(high * 16 + low));
        i += 2;
        break;
      }
      default: return false;
    }
  }
  return true;
}

bool ParseCommand(std::string_view line, Command* command, std::string* error) {
  *command = Command{};
  std::string_view rest = line;
  const std::string_view word = NextWord(&rest);
  // Success with kind still kNone, which the caller has to check for. Leading blanks are already
  // skipped here, so an indented '#' also starts a comment.
  if (word.empty() || word.front() == '#') return true;

  const Syntax* syntax = nullptr;
  for (const Syntax& candidate : kSyntax) {
    if (word == candidate.name) syntax = &candidate;
  }
  if (syntax == nullptr) {
    *error = "unknown command '" + std::string(word) + "'";
    return false;
  }
  command->kind = syntax->kind;
  command->name = syntax->name;
  const auto usage = [&] {
    *error = std::string("usage: ") + syntax->usage;
    return false;
  };

  switch (syntax->kind) {
    case CommandKind::kCall:
    case CommandKind::kAnswer: {
      command->peer = std::string(NextWord(&rest));
      if (command->peer.empty()) return usage();
      if (syntax->kind == CommandKind::kAnswer) {
        if (!ParseInt32(NextWord(&rest), &command->number)) return usage();
      }
      const std::string_view channel = NextWord(&rest);
      command->hasChannel = !channel.empty();
      command->channel = std::string(channel);
      // A leftover word is an error rather than ignored, so a channel name containing a space is
      // refused instead of being cut.
      if (!NextWord(&rest).empty()) return usage();
      return true;
    }
    case CommandKind::kEventName:
      if (!ParseInt32(NextWord(&rest), &command->number)) return usage();
      if (!NextWord(&rest).empty()) return usage();
      return true;
    case CommandKind::kChat:
    case CommandKind::kReceive: {
      command->peer = std::string(NextWord(&rest));
      if (command->peer.empty()) return usage();
      // Only one separator is dropped, so two spaces after the peer leave one at the start of the
      // text. A missing text is accepted as empty.
      if (!DecodeEscapes(RestOfLine(rest), &command->text)) {
        *error = "bad escape in text";
        return false;
      }
      return true;
    }
    default:
      if (!NextWord(&rest).empty()) return usage();
      return true;
  }
}

}  // namespace veq::host
