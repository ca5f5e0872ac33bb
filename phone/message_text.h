// Phone messages: chat texts made of fields, one per line, that phones send each
// other through the host. The first field is the marker "@phone message@", the
// second the message type. Integers are written as signed decimal text.
//
// PhoneMessageWriter builds a message into a fixed buffer; PhoneMessageReader
// reads fields back out of a fixed copy of a received text. Neither ever reads
// or writes past its buffer, whatever the text holds.
//
// Threads: plain values; each object is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veq {

constexpr char kPhoneMessageMarker[] = "@phone message@";
constexpr char kFieldEnd = '\n';

// Writer capacities.
constexpr uint16_t kShortMessageCapacity = 512;   // bytes: types 2, 3, 4, 16, 17, 18
constexpr uint16_t kInvitationCapacity = 2040;    // bytes: type 1

// Reader capacities: a text of this length or more is not loaded.
constexpr uint16_t kTellReaderCapacity = 4080;        // bytes: telling the type
constexpr uint16_t kInvitationReaderCapacity = 2040;  // bytes: type 1
constexpr uint16_t kShortReaderCapacity = 510;        // bytes: the other types

// A text read copies at most this many bytes, its terminating zero included:
// a field of 99 characters or more is read as its first 99, and the next read
// continues inside the same field. Peers split long fields the same way.
constexpr size_t kFieldReadLimit = 99;  // bytes
// Field 8 of an invitation (the markup) is read whole, up to this many
// characters.
constexpr size_t kInvitationTextLimit = 511;  // characters

// The usual decimal conversion: leading blanks and a sign are allowed,
// conversion stops at the first non-digit, 0 without digits; saturated to the
// 32-bit range.
int32_t DecimalValue(std::string_view text);

// True when `field` is exactly the marker (nothing before or after it).
bool IsPhoneMessageMarker(const char* field);

// Builds one message. A field that would not fit is refused whole: the writer
// keeps what it had, marks itself failed and refuses every later field, so a
// cut message is never mistaken for a complete one. One zero byte always
// follows the written bytes inside the buffer, so a message is at most
// capacity - 1 bytes long, which is what a reader of the same capacity accepts.
class PhoneMessageWriter {
 public:
  // Capacities above kInvitationCapacity are taken as kInvitationCapacity.
  explicit PhoneMessageWriter(uint16_t capacity);

  // Appends the value's decimal text and a line feed.
  bool AppendInt(int32_t value);
  // Appends the text's bytes and a line feed; null is the empty text. A line
  // feed inside the text starts a further field.
  bool AppendText(const char* text);
  bool AppendText(const std::string& text);

  // The written bytes, followed by a zero byte.
  const char* Data() const { return buffer_.data(); }
  // Bytes written, the last line feed included, no terminating zero.
  uint16_t Length() const { return length_; }
  uint16_t Capacity() const { return capacity_; }
  // True once a field was refused.
  bool Failed() const { return failed_; }

 private:
  bool AppendBytes(const char* bytes, size_t count);

  std::array<char, kInvitationCapacity> buffer_{};
  uint16_t capacity_;
  uint16_t position_ = 0;
  uint16_t length_ = 0;
  bool failed_ = false;
};

// Reads fields in order from a copy of a received text. Reads before a
// successful Load, or past the end of the loaded text, yield "" or 0.
class PhoneMessageReader {
 public:
  // Capacities above kTellReaderCapacity are taken as kTellReaderCapacity.
  explicit PhoneMessageReader(uint16_t capacity);

  // Copies the text (null is not loaded) and turns every line feed into a
  // field end. A text of capacity bytes or more is not loaded: false, and
  // every read yields "" or 0.
  bool Load(const char* text);

  // The field at the read position: whole when it has at most
  // kFieldReadLimit - 1 characters, otherwise its first kFieldReadLimit
  // characters, and the next read continues inside the field.
  std::string ReadText();
  // As ReadText with `limit` in place of kFieldReadLimit - 1: whole up to
  // `limit` characters, otherwise the first limit + 1 characters.
  std::string ReadLongText(size_t limit);
  // The field at the read position as a decimal integer: leading blanks and a
  // sign are allowed, conversion stops at the first non-digit, 0 without
  // digits, saturated to the 32-bit range. Skips the whole field however long
  // it is.
  int32_t ReadInt();

  // True when no field is left to read.
  bool AtEnd() const { return position_ >= loadedLength_; }

 private:
  std::array<char, kTellReaderCapacity> buffer_{};
  uint16_t capacity_;
  size_t loadedLength_ = 0;  // bytes of the loaded text; a zero byte follows
  size_t position_ = 0;
};

}  // namespace veq
