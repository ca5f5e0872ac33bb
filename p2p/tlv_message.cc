/*
 * Turns header fields and tagged items into little-endian bytes and back. Serialize sizes the
 * whole message first and then drives MessageWriter, which callers can also use directly; Parse
 * reads the header itself, then lets ItemReader walk the items and copies each through AddItem.
 * Writer and reader both keep a position that moves past a whole item per call, so a writer needs
 * its Header call before the first Item.
 */
#include "p2p/tlv_message.h"

#include <cstring>
#include <new>

namespace veq {

namespace {

constexpr size_t kTypeOffset = 8;      // bytes into the header
constexpr size_t kTagLengthSize = 6;   // bytes: tag(2) and length(4)
constexpr size_t kTrailerSize = 2;     // bytes

void Put16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value);
  out[1] = static_cast<uint8_t>(value >> 8);
}

void Put32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint16_t Get16(const uint8_t* in) {
  return static_cast<uint16_t>(in[0] | (in[1] << 8));
}

// Each byte is widened to unsigned before its shift; otherwise a top byte of 0x80 or more would be
// shifted into the sign bit of an int. The bytes 0B 00 00 00 give 11.
uint32_t Get32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) | (static_cast<uint32_t>(in[1]) << 8) |
         (static_cast<uint32_t>(in[2]) << 16) | (static_cast<uint32_t>(in[3]) << 24);
}

}  // namespace

void P2PMessage::SetHeader(int16_t protocol, uint32_t type, int16_t version) {
  if (protocol <= 0) return;
  header_.protocol = static_cast<uint16_t>(protocol);
  header_.type = type;
  header_.version = static_cast<uint16_t>(version);
}

bool P2PMessage::AddItem(uint16_t tag, uint32_t length, const void* value) {
  if (value == nullptr) return false;
  P2PItem item;
  item.tag = tag;
  item.length = length;
  const auto* bytes = static_cast<const uint8_t*>(value);
  // Leaves room for the zero appended below, which length does not count, so the append needs no
  // second allocation.
  item.value.reserve(static_cast<size_t>(length) + 1);
  item.value.assign(bytes, bytes + length);
  item.value.push_back(0);
  items_.push_back(std::move(item));
  return true;
}

bool P2PMessage::AddText(uint16_t tag, const char* text) {
  if (text == nullptr) return false;
  return AddItem(tag, static_cast<uint32_t>(std::strlen(text)), text);
}

size_t P2PMessage::SerializedSize() const {
  size_t size = kP2PHeaderSize;
  for (const P2PItem& item : items_) size += kItemOverhead + item.length;
  return size;
}

size_t P2PMessage::Serialize(uint8_t* out, size_t capacity) const {
  // Checking the full size first means the writer cannot run out of room halfway. One item of 5
  // bytes needs 16 + 8 + 5 = 29.
  if (out == nullptr || SerializedSize() > capacity) return 0;
  MessageWriter writer(out, capacity);
  writer.Header(header_);
  // The stored zero byte keeps the value pointer non-null even at length 0, so Item writes an
  // empty item instead of skipping it as absent.
  for (const P2PItem& item : items_) writer.Item(item.tag, item.length, item.value.data());
  return writer.size();
}

void MessageWriter::Header(const P2PHeader& header) {
  if (failed_ || capacity_ - position_ < kP2PHeaderSize) {
    failed_ = true;
    return;
  }
  uint8_t* out = out_ + position_;
  Put16(out + 0, header.protocol);
  Put16(out + 2, header.version);
  Put16(out + 4, header.reserved1);
  Put16(out + 6, header.reserved2);
  Put32(out + 8, header.type);
  Put32(out + 12, header.reserved3);
  position_ += kP2PHeaderSize;
}

void MessageWriter::Item(uint16_t tag, uint32_t length, const void* value) {
  if (value == nullptr) return;  // an absent value adds no item, as in AddItem
  // The overhead is tested before it is subtracted, so the second subtraction cannot wrap. With 12
  // bytes left, a 4-byte value fits and a 5-byte one sets failed_.
  if (failed_ || capacity_ - position_ < kItemOverhead ||
      capacity_ - position_ - kItemOverhead < length) {
    failed_ = true;
    return;
  }
  uint8_t* out = out_ + position_;
  Put16(out, tag);
  Put32(out + 2, length);
  out += kTagLengthSize;
  if (length > 0) std::memcpy(out, value, length);
  out += length;
  out[0] = kItemTrailer0;
  out[1] = kItemTrailer1;
  position_ += ItemWireSize(length);
}

void MessageWriter::Text(uint16_t tag, const char* text) {
  if (text == nullptr) return;
  Item(tag, static_cast<uint32_t>(std::strlen(text)), text);
}

// The pointer refers into items_, so adding another item can invalidate it.
const P2PItem* P2PMessage::FindLast(uint16_t tag) const {
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
    if (it->tag == tag) return &*it;
  }
  return nullptr;
}

const char* P2PMessage::LastText(uint16_t tag) const {
  const P2PItem* item = FindLast(tag);
  return item != nullptr ? item->text() : nullptr;
}

P2PMessage* NewMessage() { return new (std::nothrow) P2PMessage(); }

void DestroyMessage(P2PMessage* message) { delete message; }

P2PMessage* Parse(const uint8_t* data, size_t length) {
  if (data == nullptr || length < kP2PHeaderSize) return nullptr;
  P2PMessage* message = NewMessage();
  if (message == nullptr) return nullptr;
  P2PHeader& header = message->header_;
  header.protocol = Get16(data + 0);
  header.version = Get16(data + 2);
  header.reserved1 = Get16(data + 4);
  header.reserved2 = Get16(data + 6);
  header.type = Get32(data + 8);
  header.reserved3 = Get32(data + 12);

  ItemReader reader(data, length);
  uint16_t tag = 0;
  const uint8_t* value = nullptr;
  uint32_t valueLength = 0;
  while (reader.Next(&tag, &value, &valueLength)) message->AddItem(tag, valueLength, value);
  return message;
}

ItemReader::ItemReader(const uint8_t* data, size_t length)
    : data_(data),
      length_(data != nullptr && length >= kP2PHeaderSize ? length : 0),
      position_(kP2PHeaderSize) {}

bool ItemReader::Next(uint16_t* tag, const uint8_t** value, uint32_t* length) {
  // An item whose tag and length or value run past the end ends the walk.
  if (position_ >= length_ || length_ - position_ < kTagLengthSize) return false;
  const uint32_t valueLength = Get32(data_ + position_ + 2);
  // The trailer is not counted here, so a last item cut off right after its value is still
  // returned. In 27 bytes, an item at 16 with length 5 passes, since 27 - 16 - 6 = 5; position_
  // then becomes 29 and the next call stops.
  if (valueLength > length_ - position_ - kTagLengthSize) return false;
  *tag = Get16(data_ + position_);
  *value = data_ + position_ + kTagLengthSize;
  *length = valueLength;
  // The trailer is skipped unread; one that would lie past the end ends the
  // walk on the next call.
  position_ += kTagLengthSize + static_cast<size_t>(valueLength) + kTrailerSize;
  return true;
}

int32_t PeekType(const uint8_t* data, size_t length) {
  if (data == nullptr || length < kTypeOffset + 4) return -1;
  return static_cast<int32_t>(Get32(data + kTypeOffset));
}

}  // namespace veq
