/*
 * Turns the text items of extension messages into numbers, endpoints and a grant, refusing
 * whatever is not in exact form. The readers share one strict decimal parser, and lengths come
 * from the item, not from a terminating zero. ReadGrant combines them: features first, then the
 * TURN items as one unit. No state is kept between calls.
 */
#include "p2p/extension_messages.h"

#include <cstring>

namespace veq {

namespace {

// A decimal number of 1 to `maxDigits` digits without sign or leading zero
// (the number 0 itself excepted), at most `maximum`.
bool ReadNumber(const uint8_t* text, size_t length, size_t maxDigits, uint64_t maximum,
                uint64_t* value) {
  if (length == 0 || length > maxDigits) return false;
  if (length > 1 && text[0] == '0') return false;
  uint64_t number = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    number = number * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  // Checking the maximum only after the loop is enough: callers allow at most 10 digits, which
  // cannot overflow 64 bits.
  if (number > maximum) return false;
  *value = number;
  return true;
}

}  // namespace

bool ReadFeatures(const P2PItem* item, uint32_t* features) {
  uint64_t value = 0;
  if (item == nullptr ||
      !ReadNumber(item->data(), item->length, kMaxFeaturesDigits, UINT32_MAX, &value)) {
    return false;
  }
  *features = static_cast<uint32_t>(value) & kKnownFeatures;
  return true;
}

bool ReadEndpointText(const P2PItem* item, std::string* address, uint16_t* port) {
  if (item == nullptr) return false;
  return ReadEndpointText(std::string_view(item->text(), item->length), address, port);
}

bool ReadEndpointText(std::string_view endpoint, std::string* address, uint16_t* port) {
  if (endpoint.empty() || endpoint.size() > kMaxEndpointTextLength) return false;
  const auto* text = reinterpret_cast<const uint8_t*>(endpoint.data());
  const size_t length = endpoint.size();
  size_t position = 0;
  for (int part = 0; part < 5; ++part) {
    const size_t start = position;
    while (position < length && text[position] >= '0' && text[position] <= '9') ++position;
    uint64_t value = 0;
    const bool isPort = part == 4;
    if (!ReadNumber(text + start, position - start, isPort ? 5 : 3, isPort ? 65535 : 255,
                    &value)) {
      return false;
    }
    if (isPort) {
      if (position != length || value == 0) return false;
      *port = static_cast<uint16_t>(value);
      return true;
    }
    const char separator = part == 3 ? ':' : '.';
    if (position >= length || text[position] != separator) return false;
    // Stored before the port is checked, so `*address` may have changed even when the result is
    // false.
    if (part == 3) address->assign(reinterpret_cast<const char*>(text), position);
    ++position;
  }
  return false;
}

bool IsPrintableText(const P2PItem* item, size_t maxLength) {
  if (item == nullptr || item->length == 0 || item->length > maxLength) return false;
  for (uint32_t i = 0; i < item->length; ++i) {
    // A zero byte is refused here too, so accepted text is not cut short when used as a C string.
    if (item->value[i] <= ' ' || item->value[i] > '~') return false;
  }
  return true;
}

bool ReadGrant(const P2PMessage& message, ExtensionGrant* grant) {
  // Filled locally, so a refused message leaves the caller's grant untouched.
  ExtensionGrant read;
  if (!ReadFeatures(message.FindLast(tags::kExtFeatures), &read.serverFeatures)) return false;
  const P2PItem* server = message.FindLast(tags::kExtTurnServer);
  const P2PItem* username = message.FindLast(tags::kExtTurnUsername);
  const P2PItem* password = message.FindLast(tags::kExtTurnPassword);
  const P2PItem* lifetime = message.FindLast(tags::kExtTurnLifetime);
  // One TURN item makes all four required. The helpers refuse a null item themselves; `lifetime`
  // is dereferenced here and needs its own test first.
  if (server != nullptr || username != nullptr || password != nullptr || lifetime != nullptr) {
    uint64_t seconds = 0;
    if (!ReadEndpointText(server, &read.turnAddress, &read.turnPort) ||
        !IsPrintableText(username, kMaxTurnUsernameLength) ||
        !IsPrintableText(password, kMaxTurnPasswordLength) || lifetime == nullptr ||
        !ReadNumber(lifetime->data(), lifetime->length, 10, kMaxTurnLifetimeSeconds, &seconds) ||
        seconds == 0) {
      return false;
    }
    read.hasTurn = true;
    read.username.assign(username->text(), username->length);
    read.password.assign(password->text(), password->length);
    read.lifetimeSeconds = static_cast<uint32_t>(seconds);
  }
  *grant = std::move(read);
  return true;
}

}  // namespace veq
