/*
 * Encodes and decodes the messages and frames exchanged with a relay server. StunBuilder collects
 * a header and zero-padded attributes in one byte vector; Finish then works on a copy of it,
 * appending the integrity value and checksum and setting the length field. In the other direction
 * ClassifyRelayDatagram tells from the first byte whether StunMessage::Parse or ParseChannelData
 * applies. Parse checks the framing in a single pass and records pointers into the caller's bytes,
 * which the typed getters and CheckIntegrity read later, so that buffer must stay alive and
 * unchanged as long as the message is used.
 */
#include "p2p/stun_message.h"

#include "platform/clock.h"

#include <cstring>

namespace veq::stun {
namespace {

constexpr uint8_t kCookieBytes[4] = {0x21, 0x12, 0xA4, 0x42};
constexpr uint8_t kFamilyIpv4 = 0x01;
constexpr size_t kXorIpv4Size = 8;  // bytes: reserved, family, port, address

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Read32(const uint8_t* p) {
  // Each byte is widened to uint32_t before its shift: as a promoted int, a first byte of 0x80 or
  // more shifted by 24 would reach the sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Write32(uint8_t* p, uint32_t v) {
  Write16(p, static_cast<uint16_t>(v >> 16));
  Write16(p + 2, static_cast<uint16_t>(v));
}
// Rounds up to a multiple of 4: 0 stays 0, 4 stays 4 and 5 becomes 8.
size_t Padded(size_t length) { return (length + 3) & ~size_t{3}; }

// Compares two digests in time independent of where they differ.
bool SameDigest(const uint8_t* a, const uint8_t* b, size_t length) {
  uint8_t difference = 0;
  for (size_t i = 0; i < length; ++i) difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

uint16_t MessageType(Method method, MessageClass messageClass) {
  auto m = static_cast<uint16_t>(method);
  auto c = static_cast<uint16_t>(messageClass);
  // The class bits sit at bits 4 and 8, so the method is split in three around them. Allocate
  // (0x003) with class error (3) gives 0x003 | 0x010 | 0x100 = 0x113.
  return static_cast<uint16_t>((m & 0x000F) | ((m & 0x0070) << 1) | ((m & 0x0F80) << 2) |
                               ((c & 1) << 4) | ((c & 2) << 7));
}

uint16_t MethodOf(uint16_t type) {
  // Closes the gaps left by bits 4 and 8, so 0x113 gives method 0x003 again.
  return static_cast<uint16_t>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
}

MessageClass ClassOf(uint16_t type) {
  // Bit 4 becomes bit 0 and bit 8 becomes bit 1: 0x113 gives 1 | 2 = 3, an error.
  return static_cast<MessageClass>(((type >> 4) & 1) | ((type >> 7) & 2));
}

bool NewTransactionId(TransactionId* id) { return platform::SecureRandom(id->data(), id->size()); }

bool LongTermKey(std::string_view username, std::string_view realm, std::string_view password,
                 platform::Md5Digest* key) {
  static const char kColon = ':';
  return platform::Md5({{username.data(), username.size()},
                        {&kColon, 1},
                        {realm.data(), realm.size()},
                        {&kColon, 1},
                        {password.data(), password.size()}},
                       key);
}

// ---- StunBuilder

StunBuilder::StunBuilder(Method method, MessageClass messageClass, const TransactionId& id)
    : bytes_(kHeaderSize) {
  // The length field at offset 2 stays zero from the vector's initialisation until Finish fills it
  // in.
  Write16(bytes_.data(), MessageType(method, messageClass));
  std::memcpy(bytes_.data() + 4, kCookieBytes, 4);
  std::memcpy(bytes_.data() + 8, id.data(), id.size());
}

void StunBuilder::Add(uint16_t type, const void* value, size_t length) {
  // Testing the raw length first keeps Padded from wrapping and makes the 16-bit cast below
  // lossless. A refused attribute is dropped, but tooLong_ stays set, so Finish fails instead of
  // sending a message that lacks it.
  if (length > 0xFFFF || bytes_.size() + kAttributeHeaderSize + Padded(length) > kMaxMessageSize) {
    tooLong_ = true;
    return;
  }
  size_t at = bytes_.size();
  // The resize zero-fills the padding. The length written below is the unpadded one: a 5-byte
  // value says 5 but takes 4 + 8 = 12 bytes.
  bytes_.resize(at + kAttributeHeaderSize + Padded(length), 0);
  Write16(&bytes_[at], type);
  Write16(&bytes_[at + 2], static_cast<uint16_t>(length));
  // An empty text may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (length > 0) std::memcpy(&bytes_[at + kAttributeHeaderSize], value, length);
}

void StunBuilder::AddUint32(uint16_t type, uint32_t value) {
  uint8_t v[4];
  Write32(v, value);
  Add(type, v, sizeof v);
}

void StunBuilder::AddXorAddress(uint16_t type, Ipv4Endpoint endpoint) {
  uint8_t v[kXorIpv4Size] = {0, kFamilyIpv4};
  // The port is masked with the cookie's upper half, 0x2112: port 3478 (0x0D96) goes out as
  // 0x2C84.
  Write16(v + 2, static_cast<uint16_t>(endpoint.port ^ (kMagicCookie >> 16)));
  std::memcpy(v + 4, &endpoint.address, 4);  // network byte order already
  for (int i = 0; i < 4; ++i) v[4 + i] ^= kCookieBytes[i];
  Add(type, v, sizeof v);
}

void StunBuilder::AddErrorCode(int code, std::string_view reason) {
  if (code < 300 || code > 699 || reason.size() > kMaxReasonLength) {
    tooLong_ = true;  // a builder error: Finish refuses the message
    return;
  }
  std::vector<uint8_t> v(4 + reason.size());
  // The code travels as hundreds and remainder, so 438 is stored as 4 and 38; the two bytes before
  // them stay zero.
  v[2] = static_cast<uint8_t>(code / 100);
  v[3] = static_cast<uint8_t>(code % 100);
  if (!reason.empty()) std::memcpy(v.data() + 4, reason.data(), reason.size());
  Add(attr::kErrorCode, v.data(), v.size());
}

void StunBuilder::AddRequestedTransport(uint8_t protocol) {
  const uint8_t v[4] = {protocol, 0, 0, 0};
  Add(attr::kRequestedTransport, v, sizeof v);
}

void StunBuilder::AddChannelNumber(uint16_t channel) {
  uint8_t v[4] = {};
  Write16(v, channel);
  Add(attr::kChannelNumber, v, sizeof v);
}

void StunBuilder::SetLength(size_t attributesLength) {
  Write16(&bytes_[2], static_cast<uint16_t>(attributesLength));
}

bool StunBuilder::Finish(platform::ByteRange key, bool fingerprint, std::vector<uint8_t>* out) {
  // Both trailing attributes are counted before anything is written (24 bytes for integrity, 8 for
  // the fingerprint), so none of the length casts below can truncate.
  size_t extra = (key.size > 0 ? kAttributeHeaderSize + kIntegritySize : 0) +
                 (fingerprint ? kAttributeHeaderSize + 4 : 0);
  if (tooLong_ || bytes_.size() + extra > kMaxMessageSize) return false;
  // Working on a copy leaves the builder unchanged, so Finish can be called again, for instance
  // with another key, and a failed hash leaves no half-finished message behind.
  std::vector<uint8_t> message = bytes_;
  if (key.size > 0) {
    // The length counts up to the end of MESSAGE-INTEGRITY while it is
    // computed, not the FINGERPRINT after it.
    size_t at = message.size();
    // Must be set before hashing, since the header is part of the hashed bytes. With 8 bytes of
    // attributes, at is 28 and the length becomes 28 + 24 - 20 = 32.
    Write16(&message[2], static_cast<uint16_t>(at + kAttributeHeaderSize + kIntegritySize -
                                               kHeaderSize));
    platform::Sha1Digest mac;
    if (!platform::HmacSha1(key, {{message.data(), at}}, &mac)) return false;
    message.resize(at + kAttributeHeaderSize + kIntegritySize);
    Write16(&message[at], attr::kMessageIntegrity);
    Write16(&message[at + 2], kIntegritySize);
    std::memcpy(&message[at + kAttributeHeaderSize], mac.data(), mac.size());
  }
  if (fingerprint) {
    size_t at = message.size();
    // The checksum covers a length that already includes the fingerprint itself: continuing from
    // 28 bytes plus integrity, at is 52 and the length 52 + 8 - 20 = 40.
    Write16(&message[2], static_cast<uint16_t>(at + kAttributeHeaderSize + 4 - kHeaderSize));
    uint32_t crc = platform::Crc32({{message.data(), at}}) ^ kFingerprintXor;
    message.resize(at + kAttributeHeaderSize + 4);
    Write16(&message[at], attr::kFingerprint);
    Write16(&message[at + 2], 4);
    Write32(&message[at + kAttributeHeaderSize], crc);
  }
  // The only write of the length when neither trailing attribute was asked for; otherwise it
  // repeats the value already there.
  Write16(&message[2], static_cast<uint16_t>(message.size() - kHeaderSize));
  *out = std::move(message);
  return true;
}

// ---- StunMessage

StunParseResult StunMessage::Parse(const uint8_t* data, size_t length, StunMessage* out) {
  // The size test comes first because the other two read header bytes.
  if (length < kHeaderSize || (data[0] & 0xC0) != 0 || std::memcmp(data + 4, kCookieBytes, 4) != 0) {
    return StunParseResult::kNotStun;
  }
  size_t declared = Read16(data + 2);
  // An exact match is required, so a truncated datagram and one with extra bytes are both refused.
  if (declared % 4 != 0 || kHeaderSize + declared != length) return StunParseResult::kBadLength;

  // Filled in locally, so a failed parse leaves `*out` as it was.
  StunMessage m;
  m.data_ = data;
  m.type_ = Read16(data);
  std::memcpy(m.id_.data(), data + 8, m.id_.size());
  size_t at = kHeaderSize;
  while (at < length) {
    if (length - at < kAttributeHeaderSize) return StunParseResult::kBadAttribute;
    uint16_t type = Read16(data + at);
    uint16_t valueLength = Read16(data + at + 2);
    // The padding must be present even after the last attribute: a 5-byte value at offset 20 needs
    // the message to reach offset 32.
    size_t next = at + kAttributeHeaderSize + Padded(valueLength);
    if (next > length) return StunParseResult::kBadAttribute;
    const uint8_t* value = data + at + kAttributeHeaderSize;
    // Tested ahead of the integrity branch, which would otherwise skip a fingerprint that follows
    // MESSAGE-INTEGRITY.
    if (type == attr::kFingerprint) {
      if (valueLength != 4 || next != length) return StunParseResult::kBadFingerprint;
      if ((platform::Crc32({{data, at}}) ^ kFingerprintXor) != Read32(value)) {
        return StunParseResult::kBadFingerprint;
      }
      m.hasFingerprint_ = true;
    } else if (m.integrityOffset_ != 0) {
      // After MESSAGE-INTEGRITY only FINGERPRINT counts.
    } else if (type == attr::kMessageIntegrity) {
      // CheckIntegrity reads the 20 bytes without a bounds check of its own and relies on this
      // test.
      if (valueLength != kIntegritySize) return StunParseResult::kBadIntegrity;
      // An attribute starts at offset 20 or later, which leaves 0 free to mean absent.
      m.integrityOffset_ = at;
    } else {
      if (m.count_ == kMaxAttributes) return StunParseResult::kTooManyAttributes;
      m.attributes_[m.count_++] = StunAttribute{type, value, valueLength};
    }
    at = next;
  }
  *out = m;
  return StunParseResult::kOk;
}

const StunAttribute* StunMessage::Find(uint16_t type) const {
  for (size_t i = 0; i < count_; ++i) {
    // Points into this object's own array, so it is valid only while this StunMessage lives,
    // whereas the value bytes belong to the datagram.
    if (attributes_[i].type == type) return &attributes_[i];
  }
  return nullptr;
}

bool StunMessage::GetText(uint16_t type, size_t maxLength, std::string_view* text) const {
  const StunAttribute* a = Find(type);
  // An empty text is accepted, and the view handed out is not zero-terminated.
  if (a == nullptr || a->length > maxLength) return false;
  *text = std::string_view(reinterpret_cast<const char*>(a->value), a->length);
  return true;
}

bool StunMessage::GetUint32(uint16_t type, uint32_t* value) const {
  const StunAttribute* a = Find(type);
  if (a == nullptr || a->length != 4) return false;
  *value = Read32(a->value);
  return true;
}

bool StunMessage::GetXorAddress(uint16_t type, Ipv4Endpoint* endpoint) const {
  const StunAttribute* a = Find(type);
  if (a == nullptr || a->length != kXorIpv4Size || a->value[1] != kFamilyIpv4) return false;
  endpoint->port = static_cast<uint16_t>(Read16(a->value + 2) ^ (kMagicCookie >> 16));
  uint8_t address[4];
  for (int i = 0; i < 4; ++i) address[i] = static_cast<uint8_t>(a->value[4 + i] ^ kCookieBytes[i]);
  std::memcpy(&endpoint->address, address, 4);
  return true;
}

bool StunMessage::GetErrorCode(ErrorCode* error) const {
  const StunAttribute* a = Find(attr::kErrorCode);
  // The minimum is tested first so that the subtraction cannot wrap.
  if (a == nullptr || a->length < 4 || a->length - 4u > kMaxReasonLength) return false;
  // Only the low three bits hold the hundreds; the bits above them are ignored. Bytes 4 and 38
  // give 438.
  int hundreds = a->value[2] & 0x07;
  int number = a->value[3];
  if (hundreds < 3 || hundreds > 6 || number > 99) return false;
  error->code = hundreds * 100 + number;
  error->reason = std::string_view(reinterpret_cast<const char*>(a->value + 4), a->length - 4u);
  return true;
}

bool StunMessage::GetChannelNumber(uint16_t* channel) const {
  const StunAttribute* a = Find(attr::kChannelNumber);
  if (a == nullptr || a->length != 4) return false;
  uint16_t number = Read16(a->value);
  if (number < kFirstChannel || number > kLastChannel) return false;
  *channel = number;
  return true;
}

bool StunMessage::CheckIntegrity(platform::ByteRange key) const {
  if (integrityOffset_ == 0) return false;
  // The header as it was when the sender computed the value: its length
  // ending with MESSAGE-INTEGRITY.
  uint8_t header[kHeaderSize];
  std::memcpy(header, data_, kHeaderSize);
  // A FINGERPRINT after the integrity value makes the received length too large for the hash: with
  // integrity at offset 28, a received 40 is put back to 32. The change is made in a copy, as the
  // datagram is read-only.
  Write16(header + 2, static_cast<uint16_t>(integrityOffset_ + kAttributeHeaderSize +
                                            kIntegritySize - kHeaderSize));
  platform::Sha1Digest mac;
  // Hashing the patched header and the original body as two ranges avoids copying the body.
  if (!platform::HmacSha1(key,
                          {{header, kHeaderSize},
                           {data_ + kHeaderSize, integrityOffset_ - kHeaderSize}},
                          &mac)) {
    return false;
  }
  return SameDigest(mac.data(), data_ + integrityOffset_ + kAttributeHeaderSize, kIntegritySize);
}

uint16_t StunMessage::FirstUnknownRequired(std::initializer_list<uint16_t> known) const {
  // MESSAGE-INTEGRITY and whatever follows it are not in this array, so callers need not list it
  // in `known`.
  for (size_t i = 0; i < count_; ++i) {
    uint16_t type = attributes_[i].type;
    if (type >= kFirstOptionalAttribute) continue;
    bool isKnown = false;
    for (uint16_t k : known) isKnown = isKnown || k == type;
    if (!isKnown) return type;
  }
  return 0;
}

// ---- ChannelData

RelayDatagramKind ClassifyRelayDatagram(const uint8_t* data, size_t length) {
  if (length == 0) return RelayDatagramKind::kOther;
  if (data[0] < 0x40) return RelayDatagramKind::kStun;  // the two top bits of a message are 0
  if (data[0] >= 0x40 && data[0] <= 0x7F) return RelayDatagramKind::kChannelData;
  return RelayDatagramKind::kOther;
}

bool WriteChannelDataHeader(uint16_t channel, size_t length,
                            uint8_t (&head)[kChannelDataHeaderSize]) {
  if (channel < kFirstChannel || channel > kLastChannel || length > 0xFFFF) return false;
  Write16(head, channel);
  Write16(head + 2, static_cast<uint16_t>(length));
  return true;
}

bool ParseChannelData(const uint8_t* data, size_t length, ChannelData* out) {
  if (length < kChannelDataHeaderSize) return false;
  uint16_t channel = Read16(data);
  size_t dataLength = Read16(data + 2);
  if (channel < kFirstChannel || channel > kLastChannel) return false;
  size_t end = kChannelDataHeaderSize + dataLength;
  // The first test keeps the subtraction from wrapping. With 5 data bytes end is 9, so datagrams
  // of 9 to 12 bytes pass and one of 13 is refused.
  if (end > length || length - end > 3) return false;
  out->channel = channel;
  out->data = data + kChannelDataHeaderSize;
  out->length = dataLength;
  return true;
}

}  // namespace veq::stun
