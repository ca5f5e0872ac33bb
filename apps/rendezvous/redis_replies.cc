/*
 * Turns hiredis reply trees into plain values for the store, checking shape before use.
 * ReadDecision takes the path of a script's answer: Text reads its first element, OutcomeOf maps
 * that word to an outcome, SplitFields cuts the registration value into views, and DecodeHello and
 * Decode fill the result from them. IsError and ParseRedirect serve error replies, which the store
 * handles before it asks for a decision. ReadSlotMap fills a whole slot table through a callback
 * that gives each master's node index. The views point into the reply, so they must not outlive
 * it.
 */
#include "apps/rendezvous/redis_replies.h"

#include <hiredis/hiredis.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "p2p/tlv_message.h"

namespace veq {

// The word must end at a blank or at the end of the text, so "ASK" does not match an error that
// starts with "ASKING".
bool IsError(const redisReply* reply, const char* word) {
  const size_t length = std::strlen(word);
  return reply->type == REDIS_REPLY_ERROR && reply->len >= length &&
         std::strncmp(reply->str, word, length) == 0 &&
         (reply->len == length || reply->str[length] == ' ');
}

// Reads the reply's text without checking its type, so call it only on a reply known to hold text,
// as OnReply does after IsError. The outputs count only when it returns true.
bool ParseRedirect(const redisReply* reply, std::string* host, uint16_t* port) {
  const std::string text(reply->str, reply->len);
  const size_t space = text.rfind(' ');
  // The last colon splits host from port, so a host that has colons itself stays whole: "MOVED 1
  // ::1:6381" gives "::1" and 6381.
  const size_t colon = text.rfind(':');
  if (space == std::string::npos || colon == std::string::npos || colon < space) return false;
  const std::string digits = text.substr(colon + 1);
  // Five digits at most keep strtoul far from overflow; the range check below then refuses 65536
  // to 99999.
  if (digits.empty() || digits.size() > 5 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
  if (value == 0 || value > 65535) return false;
  *host = text.substr(space + 1, colon - space - 1);
  *port = static_cast<uint16_t>(value);
  return !host->empty() && host->size() <= 255;
}

std::string Text(const redisReply* reply) {
  return reply != nullptr && (reply->type == REDIS_REPLY_STRING ||
                              reply->type == REDIS_REPLY_STATUS)
             ? std::string(reply->str, reply->len)
             : std::string();
}

namespace {

StoreOutcome OutcomeOf(const std::string& word) {
  static const std::map<std::string, StoreOutcome> words = {
      {"new", StoreOutcome::kNew},
      {"repeat", StoreOutcome::kRepeat},
      {"rebound", StoreOutcome::kRebound},
      {"repeat_other_port", StoreOutcome::kRepeatOtherPort},
      {"paired", StoreOutcome::kPaired},
      {"unknown", StoreOutcome::kUnknownStorageId},
      {"mismatch", StoreOutcome::kKeyMismatch},
      {"already_paired", StoreOutcome::kAlreadyPaired},
      {"first_hello", StoreOutcome::kRepeat},
  };
  // A word not listed, such as "collision", reads as kUnavailable; OnReply deals with an inviter's
  // collision before it gets here.
  auto it = words.find(word);
  return it == words.end() ? StoreOutcome::kUnavailable : it->second;
}

uint32_t ParseId(const std::string& text) {
  return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// The party whose five fields start at `first` among a registration's fields.
Party Decode(const std::vector<std::string_view>& fields, size_t first) {
  // A view has no terminating NUL, so each field is copied before strtoul; an empty field reads as
  // 0.
  auto number = [&](size_t i) {
    return std::strtoul(std::string(fields[first + i]).c_str(), nullptr, 10);
  };
  Party party;
  party.SetIds(fields[first], fields[first + 1]);
  party.address = static_cast<uint32_t>(number(2));
  party.port = static_cast<uint16_t>(number(3));
  const std::string locals(fields[first + 4]);
  const char* cursor = locals.c_str();
  // strtoul skips the blank between addresses, and the bound ends the loop however many the field
  // lists.
  while (*cursor != '\0' && party.localCount < kMaxLocalAddresses) {
    char* end = nullptr;
    party.local[party.localCount++] = static_cast<uint32_t>(std::strtoul(cursor, &end, 10));
    if (end == cursor) break;
    cursor = end;
  }
  return party;
}

// A hello field: empty (none said) or the features as decimal digits.
bool DecodeHello(std::string_view field, StoredHello* hello) {
  *hello = StoredHello();
  // An empty field is valid and leaves `said` false, while "0" sets it with no features.
  if (field.empty()) return true;
  constexpr size_t kMaxDigits = 10;  // 4294967295
  if (field.size() > kMaxDigits) return false;
  uint64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // Ten digits fit in 64 bits, so 4294967296 is seen here as too large instead of wrapping to 0.
  if (value > UINT32_MAX) return false;
  hello->said = true;
  hello->features = static_cast<uint32_t>(value) & kKnownFeatures;
  return true;
}

// A registration's value as its fields; false when it is not one.
bool SplitFields(const redisReply* value, std::vector<std::string_view>* fields) {
  if (value->type != REDIS_REPLY_STRING) return false;
  std::string_view rest(value->str, value->len);
  fields->clear();
  while (!rest.empty() && fields->size() < kRegistrationFields) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) return false;
    fields->push_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  // Text left over means a fourteenth field or more; a short count means the value ended early.
  // Empty fields count, since each still has its '\n'.
  return rest.empty() && fields->size() == kRegistrationFields;
}

}  // namespace

StoreResult ReadDecision(const redisReply* reply, uint32_t storageId, const Party& inviter) {
  StoreResult result;
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements < 1) {
    return result;
  }
  const std::string word = Text(reply->element[0]);
  const StoreOutcome outcome = OutcomeOf(word);
  if (outcome == StoreOutcome::kNew) {
    // The outcome is set last, so a wrong element count returns the result as it was built.
    if (reply->elements != 2) return result;
    result.registration.storageId = ParseId(Text(reply->element[1]));
    result.registration.inviter = inviter;
    result.outcome = outcome;
    return result;
  }
  result.outcome = outcome;
  if (reply->elements < 3) return result;  // a refusal
  std::vector<std::string_view> fields;
  StoredRegistration& registration = result.registration;
  if (!SplitFields(reply->element[2], &fields) ||
      !DecodeHello(fields[6], &registration.inviterHello) ||
      !DecodeHello(fields[7], &registration.inviteeHello)) {
    // A fresh result, because the outcome and perhaps one hello are already set in the old one.
    return StoreResult();
  }
  const std::string id = Text(reply->element[1]);
  // The invitee and hello scripts answer '' here, as their caller named the id; the inviter script
  // sends the id it found.
  registration.storageId = id.empty() ? storageId : ParseId(id);
  registration.paired = fields[0] == "1";
  registration.inviter = Decode(fields, 1);
  // Field 0 is the flag, 1 to 5 the inviter, 6 and 7 the hellos, 8 to 12 the invitee.
  if (registration.paired) registration.invitee = Decode(fields, 8);
  result.firstHello = word == "first_hello";
  return result;
}


bool ReadSlotMap(const redisReply* reply, const std::string& answered,
                 const std::function<int(const std::string& host, uint16_t port)>& nodeFor,
                 std::array<int16_t, kClusterSlots>* slots) {
  slots->fill(-1);
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) return false;
  for (size_t i = 0; i < reply->elements; ++i) {
    const redisReply* range = reply->element[i];
    // The element count is tested first, since the later tests index up to element 2. A malformed
    // range is skipped and the others still count.
    if (range->type != REDIS_REPLY_ARRAY || range->elements < 3 ||
        range->element[0]->type != REDIS_REPLY_INTEGER ||
        range->element[1]->type != REDIS_REPLY_INTEGER ||
        range->element[2]->type != REDIS_REPLY_ARRAY || range->element[2]->elements < 2) {
      continue;
    }
    const long long first = range->element[0]->integer;
    const long long last = range->element[1]->integer;
    const redisReply* master = range->element[2];
    // Checked before nodeFor, which may add a node in the store, and before the bounds index the
    // table.
    if (first < 0 || last >= static_cast<long long>(kClusterSlots) || first > last ||
        master->element[0]->type != REDIS_REPLY_STRING ||
        master->element[1]->type != REDIS_REPLY_INTEGER || master->element[1]->integer <= 0 ||
        master->element[1]->integer > 65535 || master->element[0]->len > 255) {
      continue;
    }
    std::string host(master->element[0]->str, master->element[0]->len);
    if (host.empty() || host == "?") host = answered;
    const int index = nodeFor(host, static_cast<uint16_t>(master->element[1]->integer));
    if (index < 0 || index > INT16_MAX) continue;
    // Both ends belong to the range: 0 to 5460 fills 5461 slots. Where ranges overlap, the later
    // one wins.
    for (long long slot = first; slot <= last; ++slot) {
      (*slots)[static_cast<size_t>(slot)] = static_cast<int16_t>(index);
    }
  }
  return true;
}

}  // namespace veq
