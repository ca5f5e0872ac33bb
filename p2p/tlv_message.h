// P2PMessage: the tagged message that is the whole payload of one P2P
// datagram, exchanged with the rendezvous server and with peers.
//
// Wire form (all integers little-endian):
//   P2PHeader, 16 bytes: protocol(2) version(2) reserved(2) reserved(2)
//                        type(4) reserved(4)
//   items, back to back until the datagram ends, each:
//                        tag(2) length(4) value(length) trailer C0 80
// There is no item count and no total length.
//
// A message is built by one thread and then only read; it has no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace veq {

// Header values of every message this system builds.
constexpr int16_t kP2PProtocol = 29;
constexpr int16_t kP2PVersion = 1;

constexpr size_t kP2PHeaderSize = 16;    // bytes
constexpr size_t kItemOverhead = 8;      // bytes: tag, length and trailer around a value
constexpr uint8_t kItemTrailer0 = 0xC0;  // the two trailer bytes after every value
constexpr uint8_t kItemTrailer1 = 0x80;

// Every send serialises into a fresh buffer of this size; a message that does
// not fit is refused.
constexpr size_t kSendBufferSize = 16641;  // bytes

// Message types (the header's type field).
constexpr uint32_t REGISTER_INVITER = 0;  // client to server
constexpr uint32_t REGISTER_REPLY = 1;    // server to client
constexpr uint32_t kUnusedType2 = 2;      // never sent; ignored on receipt
constexpr uint32_t PAIR_LAN = 3;          // server to client
constexpr uint32_t PAIR_INVITER = 4;      // server to client
constexpr uint32_t PAIR_INVITEE = 5;      // server to client
constexpr uint32_t REGISTER_INVITEE = 6;  // client to server
constexpr uint32_t HOLE_PROBE_2 = 7;      // peer to peer
constexpr uint32_t HOLE_ACK_2 = 8;        // peer to peer
constexpr uint32_t DATA = 9;              // peer to peer
constexpr uint32_t HOLE_PROBE = 10;       // peer to peer
constexpr uint32_t HOLE_ACK = 11;         // peer to peer

// Extensions between our own phones and our own rendezvous server. A server
// or client that knows only the types above ignores these (it drops types it
// does not handle), so they are safe to send to anyone; only our server
// answers them, and only what it answers tells a phone that a peer is ours.
constexpr uint32_t EXT_HELLO = 64;          // client to server, after each registration
constexpr uint32_t EXT_GRANT = 65;          // server to client, the answer to a hello
constexpr uint32_t EXT_PEER = 66;           // server to client: the paired peer's features
constexpr uint32_t EXT_RELAY_ADDRESS = 67;  // client to server to peer

// Feature bits of EXT_HELLO, EXT_GRANT and EXT_PEER, sent as decimal text.
constexpr uint32_t kFeatureRelay = 1;        // relaying through a TURN server
constexpr uint32_t kFeatureSealedAudio = 2;  // sealed call data
constexpr uint32_t kKnownFeatures = kFeatureRelay | kFeatureSealedAudio;

// Item tags, by message. Items are added in ascending tag order, except that
// tags marked "repeated" occur once per value.
namespace tags {
// REGISTER_INVITER
constexpr uint16_t kInviterLocalAddress = 1;  // repeated: one per local address
constexpr uint16_t kInviterSeed = 2;
constexpr uint16_t kInviterChannelId = 3;
// REGISTER_REPLY
constexpr uint16_t kReplyStorageId = 1;        // decimal text
constexpr uint16_t kReplyUnread = 2;           // never read
constexpr uint16_t kReplyObservedAddress = 3;  // where the server sees the client
constexpr uint16_t kReplyPresence = 4;         // must be present; value unused
constexpr uint16_t kReplyChannelId = 5;        // the registering client's channel id
// PAIR_LAN, PAIR_INVITER, PAIR_INVITEE
constexpr uint16_t kPairPeerAddress = 1;
constexpr uint16_t kPairPeerPort = 2;  // decimal text
constexpr uint16_t kPairPeerSeed = 3;  // the inviter's seed
constexpr uint16_t kPairInviteeChannelId = 4;
constexpr uint16_t kPairInviterChannelId = 5;
constexpr uint16_t kPairPeerLocalAddress = 6;  // PAIR_LAN only; repeated
// REGISTER_INVITEE
constexpr uint16_t kInviteeStorageId = 1;
constexpr uint16_t kInviteePeerSeed = 2;
constexpr uint16_t kInviteePeerChannelId = 3;
constexpr uint16_t kInviteeChannelId = 4;
constexpr uint16_t kInviteeSeed = 5;
constexpr uint16_t kInviteeLocalAddress = 6;  // repeated: one per local address
constexpr uint16_t kInviteePublic = 7;        // kPublicMarker, only when public
// HOLE_PROBE, HOLE_PROBE_2, HOLE_ACK, HOLE_ACK_2
constexpr uint16_t kHoleSeed = 1;       // the sender's peer seed
constexpr uint16_t kHoleChannelId = 2;  // the receiver's channel id
// DATA (channel id and seed the other way round from the hole messages)
constexpr uint16_t kDataChannelId = 1;  // the receiver's channel id
constexpr uint16_t kDataSeed = 2;
constexpr uint16_t kDataPayload = 3;
// EXT_HELLO, EXT_GRANT, EXT_PEER, EXT_RELAY_ADDRESS
constexpr uint16_t kExtChannelId = 1;  // the receiver's (from the server) or sender's own
constexpr uint16_t kExtFeatures = 2;   // not in EXT_RELAY_ADDRESS: decimal text of a bitmask
// EXT_GRANT, only when the server relays and the hello asked for it
constexpr uint16_t kExtTurnServer = 3;    // "a.b.c.d:port"
constexpr uint16_t kExtTurnUsername = 4;  // "EXPIRY:name"
constexpr uint16_t kExtTurnPassword = 5;  // base64 of HMAC-SHA1(secret, username)
constexpr uint16_t kExtTurnLifetime = 6;  // seconds, decimal text
// EXT_RELAY_ADDRESS
constexpr uint16_t kExtRelayAddress = 2;  // "a.b.c.d:port" of a TURN allocation
}  // namespace tags

// The value of REGISTER_INVITEE's public item, sent without a zero.
constexpr char kPublicMarker[] = "SC_PUB";

struct P2PHeader {
  uint16_t protocol = 0;
  uint16_t version = 0;
  uint16_t reserved1 = 0;
  uint16_t reserved2 = 0;
  uint32_t type = 0;
  uint32_t reserved3 = 0;
};

// One item. `value` holds `length` bytes and one zero byte that is not sent,
// so a text value reads as a zero-terminated string.
struct P2PItem {
  uint16_t tag = 0;
  uint32_t length = 0;
  std::vector<uint8_t> value;

  const uint8_t* data() const { return value.data(); }
  const char* text() const { return reinterpret_cast<const char*>(value.data()); }
};

class P2PMessage {
 public:
  P2PMessage() = default;  // header all zero, no items

  // Sets protocol, type and version; a protocol that is not positive leaves
  // the header unchanged.
  void SetHeader(int16_t protocol, uint32_t type, int16_t version);

  // Appends an item holding a copy of `length` bytes of `value`. An absent
  // value adds no item (false).
  bool AddItem(uint16_t tag, uint32_t length, const void* value);
  // AddItem of a text with its byte length, without the terminating zero.
  bool AddText(uint16_t tag, const char* text);

  // Bytes the wire form takes: 16 plus, per item, 8 plus its length.
  size_t SerializedSize() const;
  // Writes the wire form into `out` and returns the bytes written; 0 (and
  // nothing written) when it does not fit in `capacity`.
  size_t Serialize(uint8_t* out, size_t capacity) const;

  const P2PHeader& header() const { return header_; }
  uint32_t type() const { return header_.type; }
  const std::vector<P2PItem>& items() const { return items_; }

  // The last item with `tag` (a repeated tag's last value counts), or null.
  const P2PItem* FindLast(uint16_t tag) const;
  // The text of FindLast(tag), or null when there is no such item.
  const char* LastText(uint16_t tag) const;

 private:
  friend P2PMessage* Parse(const uint8_t* data, size_t length);

  P2PHeader header_;
  std::vector<P2PItem> items_;
};

// Writes a message's wire form straight into a buffer, without building a
// P2PMessage: the header first, then the items in the order given (an absent
// value or text adds none). The bytes
// are those that P2PMessage::Serialize writes for the same header and items.
class MessageWriter {
 public:
  MessageWriter(uint8_t* out, size_t capacity) : out_(out), capacity_(out ? capacity : 0) {}

  void Header(const P2PHeader& header);
  void Item(uint16_t tag, uint32_t length, const void* value);
  void Text(uint16_t tag, const char* text);

  // Bytes written; 0 once anything did not fit (nothing more is written then).
  size_t size() const { return failed_ ? 0 : position_; }

 private:
  uint8_t* out_;
  size_t capacity_;
  size_t position_ = 0;
  bool failed_ = false;
};

// Walks the items of a message's wire form where they lie, without copying
// them: the same items, in the same order, as Parse keeps. The bytes must
// outlive the reader and the values it hands out.
class ItemReader {
 public:
  // Reads nothing when fewer than 16 bytes are given.
  ItemReader(const uint8_t* data, size_t length);

  // The next item's tag, value and value length; false once no item is left.
  bool Next(uint16_t* tag, const uint8_t** value, uint32_t* length);

 private:
  const uint8_t* data_;
  size_t length_;
  size_t position_;
};

// Bytes an item of `length` value bytes takes on the wire.
constexpr size_t ItemWireSize(size_t length) { return kItemOverhead + length; }

// An empty message; released with DestroyMessage. Null when out of memory.
P2PMessage* NewMessage();
void DestroyMessage(P2PMessage* message);

// Owns a message made by NewMessage or Parse; releases it with DestroyMessage.
struct MessageDeleter {
  void operator()(P2PMessage* message) const { DestroyMessage(message); }
};
using MessagePtr = std::unique_ptr<P2PMessage, MessageDeleter>;

// A new message read from `length` bytes, or null when fewer than 16 bytes
// are given. The header is taken as it stands; an item whose tag and length
// or value run past the end ends the parse, keeping the items before it.
// Trailer bytes are skipped without being looked at.
P2PMessage* Parse(const uint8_t* data, size_t length);

// The type field (the 32-bit value at offset 8) of a message's bytes, or -1
// when there are no bytes or too few to hold it.
int32_t PeekType(const uint8_t* data, size_t length);

}  // namespace veq
