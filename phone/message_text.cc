/*
 * Builds and reads messages of line-feed-ended fields in fixed buffers. Both AppendText forms and
 * AppendInt go through AppendBytes, which alone checks the space left. On the reading side, Load
 * turns line feeds into zeros, and each read then measures its field with strnlen and moves the
 * position past it.
 */
#include "phone/message_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace veq {
namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

}  // namespace

int32_t DecimalValue(std::string_view text) {
  const size_t count = text.size();
  size_t i = 0;
  while (i < count && IsBlank(text[i])) ++i;
  bool negative = false;
  if (i < count && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // 2147483648, one more than kMax, so it is formed in 64 bits.
  constexpr int64_t kMinMagnitude = -static_cast<int64_t>(std::numeric_limits<int32_t>::min());
  const int64_t limit = negative ? kMinMagnitude : kMax;
  int64_t magnitude = 0;
  for (; i < count && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Clamping at each digit keeps the 64-bit product from overflowing, however many digits
    // follow.
    magnitude = std::min<int64_t>(magnitude * 10 + (text[i] - '0'), limit);
  }
  return static_cast<int32_t>(negative ? -magnitude : magnitude);
}

bool IsPhoneMessageMarker(const char* field) {
  return field != nullptr && std::strcmp(field, kPhoneMessageMarker) == 0;
}

PhoneMessageWriter::PhoneMessageWriter(uint16_t capacity)
    : capacity_(std::min(capacity, kInvitationCapacity)) {}

bool PhoneMessageWriter::AppendInt(int32_t value) {
  // The longest value, -2147483648, takes 11 characters, so the conversion always fits.
  char digits[16];
  const auto result = std::to_chars(digits, digits + sizeof(digits), value);
  return AppendBytes(digits, static_cast<size_t>(result.ptr - digits));
}

bool PhoneMessageWriter::AppendText(const char* text) {
  return AppendBytes(text, text == nullptr ? 0 : std::strlen(text));
}

bool PhoneMessageWriter::AppendText(const std::string& text) {
  return AppendBytes(text.data(), text.size());
}

bool PhoneMessageWriter::AppendBytes(const char* bytes, size_t count) {
  if (failed_) return false;
  // The field, its line feed and the zero that always follows the message.
  const size_t room = capacity_ == 0 ? 0 : static_cast<size_t>(capacity_ - 1 - position_);
  // Equality is refused too, since the line feed needs a byte: with capacity 512 and nothing
  // written, room is 511 and the longest field is 510.
  if (count >= room) {
    failed_ = true;
    return false;
  }
  if (count > 0) std::memcpy(buffer_.data() + position_, bytes, count);
  position_ = static_cast<uint16_t>(position_ + count);
  buffer_[position_++] = kFieldEnd;
  length_ = position_;
  return true;
}

PhoneMessageReader::PhoneMessageReader(uint16_t capacity)
    : capacity_(std::min(capacity, kTellReaderCapacity)) {}

bool PhoneMessageReader::Load(const char* text) {
  // Clears any earlier text and leaves the zero that ends a last field without a line feed.
  buffer_.fill(0);
  loadedLength_ = 0;
  position_ = 0;
  if (text == nullptr) return false;
  // Stops counting at the capacity, so a longer text is refused without being scanned to its end.
  const size_t length = strnlen(text, capacity_);
  if (length >= capacity_) return false;
  std::memcpy(buffer_.data(), text, length);
  std::replace(buffer_.begin(), buffer_.begin() + length, kFieldEnd, '\0');
  loadedLength_ = length;
  return true;
}

std::string PhoneMessageReader::ReadText() { return ReadLongText(kFieldReadLimit - 1); }

std::string PhoneMessageReader::ReadLongText(size_t limit) {
  if (AtEnd()) return std::string();
  const char* field = buffer_.data() + position_;
  const size_t available = strnlen(field, loadedLength_ - position_);
  // Whole with its zero when it fits the limit; otherwise `limit + 1` bytes
  // of it, and the next read goes on inside the field.
  if (available <= limit) {
    // May land one past loadedLength_ after a last field without a line feed; AtEnd therefore
    // compares with >=.
    position_ += available + 1;
    return std::string(field, available);
  }
  // With limit 98, a field of 250 characters comes back as 99, 99 and 52.
  position_ += limit + 1;
  return std::string(field, limit + 1);
}

int32_t PhoneMessageReader::ReadInt() {
  if (AtEnd()) return 0;
  const char* field = buffer_.data() + position_;
  const size_t available = strnlen(field, loadedLength_ - position_);
  position_ += available + 1;
  return DecimalValue(std::string_view(field, available));
}

}  // namespace veq
