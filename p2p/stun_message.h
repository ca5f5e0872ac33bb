// StunMessage and StunBuilder: the messages of STUN and of its relay
// extension (TURN) that a relay client exchanges with a standard relay server,
// and the ChannelData frames that carry a call's datagrams through it.
//
// Wire form (all integers big-endian):
//   header, 20 bytes: type(2) length(2) cookie 21 12 A4 42(4) transaction id(12)
//     type: two zero bits, then the method's 12 bits with the class's two bits
//     between them (see MessageType); length: the bytes after the header, a
//     multiple of 4.
//   attributes, back to back until the end: type(2) length(2) value(length),
//     then padding to a multiple of 4 (any bytes; ignored).
//   MESSAGE-INTEGRITY (HMAC-SHA1 over the message before it, the header's
//     length counting up to its end) and FINGERPRINT (CRC-32 of the message
//     before it, XOR 5354554E) come last, in this order. Attributes between
//     the two are ignored, as the protocol says.
//   ChannelData: channel(2, 4000-7FFF) length(2) data(length); over UDP the
//     datagram may carry up to 3 bytes of padding after the data.
//
// Addresses are IPv4 in network byte order and ports in host byte order, as
// in platform/socket.h. A parsed message is a view: the bytes it was parsed
// from must outlive it.
//
// Threads: none of its own; a builder or a parsed message belongs to the
// thread that made it.
#pragma once

#include "platform/hashes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace veq::stun {

constexpr uint32_t kMagicCookie = 0x2112A442u;
constexpr size_t kHeaderSize = 20;              // bytes
constexpr size_t kAttributeHeaderSize = 4;      // bytes: type and length
constexpr size_t kIntegritySize = 20;           // bytes of MESSAGE-INTEGRITY's value
constexpr uint32_t kFingerprintXor = 0x5354554Eu;
constexpr size_t kMaxMessageSize = kHeaderSize + 0xFFFC;  // the length field's limit
constexpr size_t kMaxAttributes = 32;           // a message with more is refused

// Longest text values accepted (bytes), the protocol's limits.
constexpr size_t kMaxUsernameLength = 513;
constexpr size_t kMaxRealmLength = 763;
constexpr size_t kMaxNonceLength = 763;
constexpr size_t kMaxReasonLength = 763;

constexpr size_t kChannelDataHeaderSize = 4;  // bytes: channel and length
constexpr uint16_t kFirstChannel = 0x4000;    // channel numbers a client may bind
constexpr uint16_t kLastChannel = 0x7FFF;

constexpr uint8_t kTransportUdp = 17;  // REQUESTED-TRANSPORT's value for UDP

enum class Method : uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,  // indication only
  kData = 0x007,  // indication only
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
};

enum class MessageClass : uint8_t {
  kRequest = 0,
  kIndication = 1,
  kSuccess = 2,
  kError = 3,
};

// Attribute types.
namespace attr {
constexpr uint16_t kMappedAddress = 0x0001;
constexpr uint16_t kUsername = 0x0006;
constexpr uint16_t kMessageIntegrity = 0x0008;
constexpr uint16_t kErrorCode = 0x0009;
constexpr uint16_t kUnknownAttributes = 0x000A;
constexpr uint16_t kChannelNumber = 0x000C;
constexpr uint16_t kLifetime = 0x000D;  // seconds
constexpr uint16_t kXorPeerAddress = 0x0012;
constexpr uint16_t kData = 0x0013;
constexpr uint16_t kRealm = 0x0014;
constexpr uint16_t kNonce = 0x0015;
constexpr uint16_t kXorRelayedAddress = 0x0016;
constexpr uint16_t kEvenPort = 0x0018;
constexpr uint16_t kRequestedTransport = 0x0019;
constexpr uint16_t kDontFragment = 0x001A;
constexpr uint16_t kXorMappedAddress = 0x0020;
constexpr uint16_t kReservationToken = 0x0022;
constexpr uint16_t kSoftware = 0x8022;
constexpr uint16_t kFingerprint = 0x8028;
}  // namespace attr

// Attribute types below this must be understood by whoever receives them.
constexpr uint16_t kFirstOptionalAttribute = 0x8000;

using TransactionId = std::array<uint8_t, 12>;

struct Ipv4Endpoint {
  uint32_t address = 0;  // network byte order
  uint16_t port = 0;     // host byte order
};

struct ErrorCode {
  int code = 0;              // 300 to 699
  std::string_view reason;   // UTF-8, as sent
};

// The header's type field of a method and class, and back. MethodOf and
// ClassOf take any type whose two top bits are zero.
uint16_t MessageType(Method method, MessageClass messageClass);
uint16_t MethodOf(uint16_t type);  // the 12 method bits
MessageClass ClassOf(uint16_t type);

// A fresh transaction id from the system's secure random source. False when
// the source failed.
bool NewTransactionId(TransactionId* id);

// The long-term credential key: MD5 of "username:realm:password". The texts
// are used as they are (no SASLprep): the relay's credentials are ASCII.
bool LongTermKey(std::string_view username, std::string_view realm, std::string_view password,
                 platform::Md5Digest* key);

// Builds one message: attributes are appended in the order added, each padded
// with zeros; Finish adds MESSAGE-INTEGRITY and FINGERPRINT.
class StunBuilder {
 public:
  StunBuilder(Method method, MessageClass messageClass, const TransactionId& id);

  void Add(uint16_t type, const void* value, size_t length);
  void AddText(uint16_t type, std::string_view text) { Add(type, text.data(), text.size()); }
  void AddUint32(uint16_t type, uint32_t value);
  void AddXorAddress(uint16_t type, Ipv4Endpoint endpoint);
  void AddErrorCode(int code, std::string_view reason);
  void AddRequestedTransport(uint8_t protocol = kTransportUdp);
  void AddChannelNumber(uint16_t channel);

  // The finished message: MESSAGE-INTEGRITY under `key` unless its size is 0,
  // then FINGERPRINT when asked. False (and `*out` left alone) when the
  // message outgrew the length field or a hash failed.
  bool Finish(platform::ByteRange key, bool fingerprint, std::vector<uint8_t>* out);

 private:
  void SetLength(size_t attributesLength);

  std::vector<uint8_t> bytes_;
  bool tooLong_ = false;
};

struct StunAttribute {
  uint16_t type = 0;
  const uint8_t* value = nullptr;
  uint16_t length = 0;
};

enum class StunParseResult {
  kOk,
  kNotStun,            // too short, top bits set or no magic cookie
  kBadLength,          // the length field disagrees with the datagram or is not a multiple of 4
  kBadAttribute,       // an attribute runs past the end
  kTooManyAttributes,  // more than kMaxAttributes
  kBadIntegrity,       // MESSAGE-INTEGRITY of the wrong size
  kBadFingerprint,     // FINGERPRINT of the wrong size, not last, or wrong
};

// A received message, checked for its framing and its FINGERPRINT (when it
// has one). MESSAGE-INTEGRITY is checked only on request, with the key.
class StunMessage {
 public:
  // Parses `length` bytes at `data`, which must outlive `*out`.
  static StunParseResult Parse(const uint8_t* data, size_t length, StunMessage* out);

  uint16_t type() const { return type_; }
  uint16_t method() const { return MethodOf(type_); }
  MessageClass messageClass() const { return ClassOf(type_); }
  bool Is(Method method, MessageClass messageClass) const {
    return type_ == MessageType(method, messageClass);
  }
  const TransactionId& id() const { return id_; }
  bool hasIntegrity() const { return integrityOffset_ != 0; }
  bool hasFingerprint() const { return hasFingerprint_; }

  // The attributes before MESSAGE-INTEGRITY (or all of them), in order.
  const StunAttribute* attributes() const { return attributes_.data(); }
  size_t attributeCount() const { return count_; }

  // The first attribute of `type`, or null.
  const StunAttribute* Find(uint16_t type) const;

  // Typed reads of the first attribute of a type: false when it is missing
  // or malformed (a text longer than `maxLength`, an address that is not
  // IPv4, an error code outside 300-699).
  bool GetText(uint16_t type, size_t maxLength, std::string_view* text) const;
  bool GetUint32(uint16_t type, uint32_t* value) const;
  bool GetXorAddress(uint16_t type, Ipv4Endpoint* endpoint) const;
  bool GetErrorCode(ErrorCode* error) const;
  bool GetChannelNumber(uint16_t* channel) const;

  // True when the message has MESSAGE-INTEGRITY and it is right under `key`.
  bool CheckIntegrity(platform::ByteRange key) const;

  // The first attribute below kFirstOptionalAttribute whose type is not in
  // `known`, or 0 when there is none.
  uint16_t FirstUnknownRequired(std::initializer_list<uint16_t> known) const;

 private:
  const uint8_t* data_ = nullptr;
  uint16_t type_ = 0;
  TransactionId id_{};
  std::array<StunAttribute, kMaxAttributes> attributes_{};
  size_t count_ = 0;
  size_t integrityOffset_ = 0;  // where MESSAGE-INTEGRITY's header starts; 0 when absent
  bool hasFingerprint_ = false;
};

// What a datagram from a relay server is, by its first byte: a message's
// has its two top bits clear, a ChannelData frame's is 40-7F.
enum class RelayDatagramKind { kStun, kChannelData, kOther };
RelayDatagramKind ClassifyRelayDatagram(const uint8_t* data, size_t length);

struct ChannelData {
  uint16_t channel = 0;
  const uint8_t* data = nullptr;
  size_t length = 0;
};

// Writes the ChannelData header of `length` bytes on `channel` into `head`
// (the data follows it, unpadded). False when the channel is out of range or
// the data does not fit the length field.
bool WriteChannelDataHeader(uint16_t channel, size_t length, uint8_t (&head)[kChannelDataHeaderSize]);

// Parses one ChannelData datagram: a channel in range, the data within the
// datagram and at most 3 bytes after it. `out->data` points into `data`.
bool ParseChannelData(const uint8_t* data, size_t length, ChannelData* out);

}  // namespace veq::stun
