// The relay's message codec: the published sample messages (RFC 5769) parsed
// and checked, messages built and read back, and tables of malformed input.
#include "p2p/stun_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace veq::stun {
namespace {

using Bytes = std::vector<uint8_t>;

// The length comes from the view, so a literal such as "key" gives a range of 3 bytes and its
// terminating zero never becomes part of the key.
platform::ByteRange Range(std::string_view s) { return {s.data(), s.size()}; }

// Copies the four octets in the order given, so the result holds the same bytes on hosts of either
// byte order. Building the number with shifts would reverse it on a little-endian host, and the
// comparisons with parsed addresses would fail. Ports, by contrast, are plain host numbers in
// these tests.
uint32_t Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  uint32_t address;
  std::memcpy(&address, bytes, 4);  // network byte order
  return address;
}

// Used as the integrity key just as it stands, unlike the long-term password further down, which
// first goes through LongTermKey. The first three samples share it.
const std::string kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

// RFC 5769 2.1: a Binding request with a short-term credential.
const Bytes kSampleRequest = {
    0x00, 0x01, 0x00, 0x58,  // Binding request, length 88
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,  // transaction id
    0x80, 0x22, 0x00, 0x10,  // SOFTWARE, 16 bytes
    0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c, 0x69, 0x65, 0x6e, 0x74,
    0x00, 0x24, 0x00, 0x04,  // PRIORITY
    0x6e, 0x00, 0x01, 0xff,
    0x80, 0x29, 0x00, 0x08,  // ICE-CONTROLLED
    0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36,
    0x00, 0x06, 0x00, 0x09,  // USERNAME "evtj:h6vY", padded with spaces
    0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76, 0x59, 0x20, 0x20, 0x20,
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY
    0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2,
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT
    0xe5, 0x7a, 0x3b, 0xcf,
};

// RFC 5769 2.2: its success response, mapped address 192.0.2.1:32853.
const Bytes kSampleIpv4Response = {
    0x01, 0x01, 0x00, 0x3c,  // Binding success, length 60
    0x21, 0x12, 0xa4, 0x42,
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,
    0x80, 0x22, 0x00, 0x0b,  // SOFTWARE "test vector"
    0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS
    0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY
    0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74,
    0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT
    0xc0, 0x7d, 0x4c, 0x96,
};

// RFC 5769 2.3: the same response with an IPv6 mapped address.
const Bytes kSampleIpv6Response = {
    0x01, 0x01, 0x00, 0x48,
    0x21, 0x12, 0xa4, 0x42,
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,
    0x80, 0x22, 0x00, 0x0b,
    0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x14,  // XOR-MAPPED-ADDRESS, IPv6
    0x00, 0x02, 0xa1, 0x47, 0x01, 0x13, 0xa9, 0xfa, 0xa5, 0xd3, 0xf1, 0x79,
    0xbc, 0x25, 0xf4, 0xb5, 0xbe, 0xd2, 0xb9, 0xd9,
    0x00, 0x08, 0x00, 0x14,
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84,
    0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41,
    0x80, 0x28, 0x00, 0x04,
    0xc8, 0xfb, 0x0b, 0x4c,
};

// RFC 5769 2.4: a request with a long-term credential (no FINGERPRINT).
const std::string kLongTermUsername = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
const std::string kLongTermPassword = "TheMatrIX";  // after SASLprep
const std::string kLongTermRealm = "example.org";
const std::string kLongTermNonce = "f//499k954d6OL34oL9FSTvy64sA";
// The length 0x60 is 96: USERNAME takes 4 + 18 + 2 bytes with padding, NONCE 4 + 28, REALM 4 + 11
// + 1 and MESSAGE-INTEGRITY 4 + 20. Padding here is zeros, not the spaces of the other samples,
// which is why the builder can reproduce this message exactly.
const Bytes kSampleLongTermRequest = {
    0x00, 0x01, 0x00, 0x60,
    0x21, 0x12, 0xa4, 0x42,
    0x78, 0xad, 0x34, 0x33, 0xc6, 0xad, 0x72, 0xc0, 0x29, 0xda, 0x41, 0x2e,
    0x00, 0x06, 0x00, 0x12,  // USERNAME, 18 bytes
    0xe3, 0x83, 0x9e, 0xe3, 0x83, 0x88, 0xe3, 0x83, 0xaa, 0xe3, 0x83, 0x83,
    0xe3, 0x82, 0xaf, 0xe3, 0x82, 0xb9, 0x00, 0x00,
    0x00, 0x15, 0x00, 0x1c,  // NONCE, 28 bytes
    0x66, 0x2f, 0x2f, 0x34, 0x39, 0x39, 0x6b, 0x39, 0x35, 0x34, 0x64, 0x36, 0x4f, 0x4c,
    0x33, 0x34, 0x6f, 0x4c, 0x39, 0x46, 0x53, 0x54, 0x76, 0x79, 0x36, 0x34, 0x73, 0x41,
    0x00, 0x14, 0x00, 0x0b,  // REALM "example.org"
    0x65, 0x78, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x6f, 0x72, 0x67, 0x00,
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY
    0xf6, 0x70, 0x24, 0x65, 0x6d, 0xd6, 0x4a, 0x3e, 0x02, 0xb8,
    0xe0, 0x71, 0x2e, 0x85, 0xc9, 0xa2, 0x8c, 0xa8, 0x96, 0x66,
};

// One StunMessage takes all four samples in turn, so each Parse has to replace whatever the one
// before left behind: hasFingerprint, for example, must go from true back to false by the last
// sample.
TEST(StunMessage, SampleMessagesParseAndCheck) {
  StunMessage m;
  ASSERT_EQ(StunMessage::Parse(kSampleRequest.data(), kSampleRequest.size(), &m), StunParseResult::kOk);
  EXPECT_TRUE(m.Is(Method::kBinding, MessageClass::kRequest));
  EXPECT_TRUE(m.hasFingerprint());
  // The message carries six attributes, but MESSAGE-INTEGRITY and FINGERPRINT are not counted.
  // What remains is SOFTWARE, PRIORITY, ICE-CONTROLLED and USERNAME.
  EXPECT_EQ(m.attributeCount(), 4u);
  std::string_view username;
  ASSERT_TRUE(m.GetText(attr::kUsername, kMaxUsernameLength, &username));
  // The attribute's length is 9, so the three spaces that pad it to 12 bytes are not part of the
  // text.
  EXPECT_EQ(username, "evtj:h6vY");
  EXPECT_TRUE(m.CheckIntegrity(Range(kShortTermPassword)));
  // Differs from the right password in its last character, so a check that ignored the end of the
  // key would be caught.
  EXPECT_FALSE(m.CheckIntegrity(Range("VOkJxbRl1RmTxUk/WvJxBu")));
  // Types from 0x8000 up may be ignored by a receiver that does not know them. SOFTWARE (0x8022)
  // comes first and is not in the list, yet it is passed over; PRIORITY (0x0024) lies below 0x8000
  // and is the one reported.
  EXPECT_EQ(m.FirstUnknownRequired({attr::kUsername}), 0x0024);  // PRIORITY

  ASSERT_EQ(StunMessage::Parse(kSampleIpv4Response.data(), kSampleIpv4Response.size(), &m),
            StunParseResult::kOk);
  EXPECT_TRUE(m.Is(Method::kBinding, MessageClass::kSuccess));
  EXPECT_EQ(m.id(), (TransactionId{0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae}));
  Ipv4Endpoint mapped;
  // Address and port travel XORed with the magic cookie. The port 0xa147 ^ 0x2112 gives 0x8055,
  // which is 32853, and e1 12 a6 43 ^ 21 12 a4 42 gives c0 00 02 01, which is 192.0.2.1.
  ASSERT_TRUE(m.GetXorAddress(attr::kXorMappedAddress, &mapped));
  EXPECT_EQ(mapped.address, Ipv4(192, 0, 2, 1));
  EXPECT_EQ(mapped.port, 32853);
  EXPECT_TRUE(m.CheckIntegrity(Range(kShortTermPassword)));

  // IPv6 is framed and checked, but its address is not one we read.
  ASSERT_EQ(StunMessage::Parse(kSampleIpv6Response.data(), kSampleIpv6Response.size(), &m),
            StunParseResult::kOk);
  EXPECT_FALSE(m.GetXorAddress(attr::kXorMappedAddress, &mapped));
  EXPECT_TRUE(m.CheckIntegrity(Range(kShortTermPassword)));

  ASSERT_EQ(StunMessage::Parse(kSampleLongTermRequest.data(), kSampleLongTermRequest.size(), &m),
            StunParseResult::kOk);
  EXPECT_FALSE(m.hasFingerprint());
  std::string_view realm, nonce;
  ASSERT_TRUE(m.GetText(attr::kRealm, kMaxRealmLength, &realm));
  ASSERT_TRUE(m.GetText(attr::kNonce, kMaxNonceLength, &nonce));
  EXPECT_EQ(realm, kLongTermRealm);
  EXPECT_EQ(nonce, kLongTermNonce);
  platform::Md5Digest key;
  // A long-term credential is not the key itself: username, realm and password, joined by colons,
  // are hashed with MD5, and the 16-byte digest is the key. The realm must therefore be the one in
  // the message, or the check fails even with the right password.
  ASSERT_TRUE(LongTermKey(kLongTermUsername, kLongTermRealm, kLongTermPassword, &key));
  EXPECT_TRUE(m.CheckIntegrity({key.data(), key.size()}));
  // Changes the case of the last letter. Deriving a key from a wrong password still succeeds; the
  // mistake shows up in CheckIntegrity.
  ASSERT_TRUE(LongTermKey(kLongTermUsername, kLongTermRealm, "TheMatrIx", &key));
  EXPECT_FALSE(m.CheckIntegrity({key.data(), key.size()}));
}

TEST(StunBuilder, RebuildsTheSampleMessagesByteForByte) {
  TransactionId id;
  // The transaction id starts at byte 8, after the type (2 bytes), the length (2) and the cookie
  // (4), and is 12 bytes long.
  std::memcpy(id.data(), kSampleIpv4Response.data() + 8, id.size());
  StunBuilder response(Method::kBinding, MessageClass::kSuccess, id);
  response.AddText(attr::kSoftware, "test vector");
  response.AddXorAddress(attr::kXorMappedAddress, {Ipv4(192, 0, 2, 1), 32853});
  Bytes built;
  // The arguments are the integrity key, whether to append a FINGERPRINT, and the output. An empty
  // key, as used further down, leaves MESSAGE-INTEGRITY out.
  ASSERT_TRUE(response.Finish(Range(kShortTermPassword), true, &built));
  // The sample pads SOFTWARE with a space where the builder writes a zero;
  // the integrity and fingerprint cover padding, so compare with that byte set.
  Bytes expected = kSampleIpv4Response;
  // SOFTWARE's header is at byte 20 and its 11 characters fill bytes 24 to 34, so byte 35 is its
  // one byte of padding.
  expected[35] = 0;
  ASSERT_EQ(built.size(), expected.size());
  StunMessage m;
  ASSERT_EQ(StunMessage::Parse(built.data(), built.size(), &m), StunParseResult::kOk);
  EXPECT_TRUE(m.CheckIntegrity(Range(kShortTermPassword)));
  // 48 is the header (20), SOFTWARE with padding (16) and XOR-MAPPED-ADDRESS (12). The range
  // includes the length field, which must already count the two trailing attributes. The hashes
  // after it differ from the sample's because of the padding byte, so the Parse and CheckIntegrity
  // above stand in for comparing them.
  EXPECT_TRUE(std::equal(built.begin(), built.begin() + 48, expected.begin()));  // up to MESSAGE-INTEGRITY

  std::memcpy(id.data(), kSampleLongTermRequest.data() + 8, id.size());
  StunBuilder request(Method::kBinding, MessageClass::kRequest, id);
  // The attributes must be added in the sample's order, USERNAME, NONCE, REALM: the builder writes
  // them as they come, and the final comparison covers the whole message, its integrity value
  // included.
  request.AddText(attr::kUsername, kLongTermUsername);
  request.AddText(attr::kNonce, kLongTermNonce);
  request.AddText(attr::kRealm, kLongTermRealm);
  platform::Md5Digest key;
  ASSERT_TRUE(LongTermKey(kLongTermUsername, kLongTermRealm, kLongTermPassword, &key));
  ASSERT_TRUE(request.Finish({key.data(), key.size()}, false, &built));
  EXPECT_EQ(built, kSampleLongTermRequest);
}

TEST(StunBuilder, RelayMessagesReadBack) {
  TransactionId id;
  ASSERT_TRUE(NewTransactionId(&id));
  TransactionId other;
  ASSERT_TRUE(NewTransactionId(&other));
  // Responses are matched to requests by transaction id, so two ids made in succession must not be
  // equal.
  EXPECT_NE(id, other);

  const Method methods[] = {Method::kBinding, Method::kAllocate, Method::kRefresh, Method::kSend,
                            Method::kData, Method::kCreatePermission, Method::kChannelBind};
  const MessageClass classes[] = {MessageClass::kRequest, MessageClass::kIndication,
                                  MessageClass::kSuccess, MessageClass::kError};
  for (Method method : methods) {
    for (MessageClass c : classes) {
      uint16_t type = MessageType(method, c);
      // The two top bits of a message type are zero. That is what tells a STUN message from
      // ChannelData, whose first byte starts with the bits 01.
      EXPECT_EQ(type & 0xC000, 0);
      EXPECT_EQ(MethodOf(type), static_cast<uint16_t>(method));
      EXPECT_EQ(ClassOf(type), c);
    }
  }
  // The loop above would also pass with a wrong layout, as long as packing and unpacking agreed;
  // these literals pin the values on the wire. The class bits sit at 0x0010 and 0x0100, between
  // the method's bits: Allocate (3) with the error class (both bits set) is 0x0003 + 0x0110 =
  // 0x0113.
  EXPECT_EQ(MessageType(Method::kAllocate, MessageClass::kRequest), 0x0003);
  EXPECT_EQ(MessageType(Method::kAllocate, MessageClass::kError), 0x0113);
  EXPECT_EQ(MessageType(Method::kData, MessageClass::kIndication), 0x0017);
  EXPECT_EQ(MessageType(Method::kChannelBind, MessageClass::kSuccess), 0x0109);

  // No server would send this mix of attributes. Putting them in one message lets each typed
  // writer be read back by its typed reader.
  StunBuilder b(Method::kAllocate, MessageClass::kError, id);
  b.AddErrorCode(401, "Unauthorized");
  b.AddText(attr::kRealm, "veq");
  b.AddText(attr::kNonce, "abc");
  b.AddXorAddress(attr::kXorRelayedAddress, {Ipv4(203, 0, 113, 9), 49152});
  // All bits set is the extreme for the XOR: the port goes out as 0xffff ^ 0x2112 = 0xdeed and has
  // to come back as 65535 with no bit lost.
  b.AddXorAddress(attr::kXorPeerAddress, {Ipv4(255, 255, 255, 255), 65535});
  b.AddUint32(attr::kLifetime, 600);
  b.AddChannelNumber(0x4001);
  b.AddRequestedTransport();
  // Five bytes need three of padding, so this checks that the attribute keeps its true length of 5
  // while the message still ends on a multiple of 4.
  const uint8_t payload[5] = {1, 2, 3, 4, 5};
  b.Add(attr::kData, payload, sizeof payload);
  Bytes built;
  ASSERT_TRUE(b.Finish({}, true, &built));
  EXPECT_EQ(built.size() % 4, 0u);

  StunMessage m;
  ASSERT_EQ(StunMessage::Parse(built.data(), built.size(), &m), StunParseResult::kOk);
  EXPECT_TRUE(m.Is(Method::kAllocate, MessageClass::kError));
  EXPECT_EQ(m.id(), id);
  EXPECT_FALSE(m.hasIntegrity());
  // A message without MESSAGE-INTEGRITY must fail the check whatever the key. If absence counted
  // as success, leaving the attribute out would be enough to pass as authenticated.
  EXPECT_FALSE(m.CheckIntegrity(Range("any")));
  ErrorCode error;
  ASSERT_TRUE(m.GetErrorCode(&error));
  EXPECT_EQ(error.code, 401);
  EXPECT_EQ(error.reason, "Unauthorized");
  Ipv4Endpoint relayed, peer;
  ASSERT_TRUE(m.GetXorAddress(attr::kXorRelayedAddress, &relayed));
  EXPECT_EQ(relayed.address, Ipv4(203, 0, 113, 9));
  EXPECT_EQ(relayed.port, 49152);
  ASSERT_TRUE(m.GetXorAddress(attr::kXorPeerAddress, &peer));
  EXPECT_EQ(peer.address, Ipv4(255, 255, 255, 255));
  EXPECT_EQ(peer.port, 65535);
  uint32_t lifetime = 0;
  ASSERT_TRUE(m.GetUint32(attr::kLifetime, &lifetime));
  EXPECT_EQ(lifetime, 600u);
  uint16_t channel = 0;
  ASSERT_TRUE(m.GetChannelNumber(&channel));
  EXPECT_EQ(channel, 0x4001);
  const StunAttribute* data = m.Find(attr::kData);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(Bytes(data->value, data->value + data->length), Bytes(payload, payload + 5));
  // Lists each of the nine attribute types added above, so nothing is left to report and the
  // result is 0. Leaving one out would return its type, as PRIORITY shows in the sample test.
  EXPECT_EQ(m.FirstUnknownRequired({attr::kErrorCode, attr::kRealm, attr::kNonce,
                                    attr::kXorRelayedAddress, attr::kXorPeerAddress,
                                    attr::kLifetime, attr::kChannelNumber,
                                    attr::kRequestedTransport, attr::kData}),
            0);

  // What a builder refuses: a value past the length field, an error code out of range.
  StunBuilder tooLong(Method::kSend, MessageClass::kIndication, id);
  Bytes big(0x10000);
  // 0x10000 is one more than the 16-bit length field can hold. Adding reports nothing here; the
  // refusal comes out of Finish, so a caller has to check Finish before using the output.
  tooLong.Add(attr::kData, big.data(), big.size());
  EXPECT_FALSE(tooLong.Finish({}, false, &built));
  StunBuilder badCode(Method::kRefresh, MessageClass::kError, id);
  // An error response carries codes from 300 to 699, so 200 is refused even though it would fit
  // the field.
  badCode.AddErrorCode(200, "OK");
  EXPECT_FALSE(badCode.Finish({}, false, &built));
  // The largest message that fits, with both trailing attributes.
  StunBuilder largest(Method::kSend, MessageClass::kIndication, id);
  // The three attribute headers are those of DATA, MESSAGE-INTEGRITY and FINGERPRINT, and the
  // final 4 is the fingerprint's value. The rest must be a multiple of 4, or padding would push
  // the message past the limit.
  big.resize(kMaxMessageSize - kHeaderSize - 3 * kAttributeHeaderSize - kIntegritySize - 4);
  largest.Add(attr::kData, big.data(), big.size());
  ASSERT_TRUE(largest.Finish(Range("k"), true, &built));
  EXPECT_EQ(built.size(), kMaxMessageSize);
  ASSERT_EQ(StunMessage::Parse(built.data(), built.size(), &m), StunParseResult::kOk);
  EXPECT_TRUE(m.CheckIntegrity(Range("k")));
}

// Replaces bytes at `at` of a copy of `message`.
Bytes Patched(const Bytes& message, size_t at, std::initializer_list<uint8_t> bytes) {
  // Overwrites without inserting, so the size stays the same, and `at` plus the number of bytes
  // must lie within the message. Length, integrity and fingerprint are not recomputed; the
  // malformed cases depend on that.
  Bytes copy = message;
  std::copy(bytes.begin(), bytes.end(), copy.begin() + static_cast<std::ptrdiff_t>(at));
  return copy;
}

// A 20-byte Binding request header that claims `length` bytes of attributes, high byte first,
// whether or not they follow. Header(20) writes 0x00, 0x14. The caller appends the matching bytes,
// or deliberately does not.
Bytes Header(uint16_t length) {
  return {0x00, 0x01, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
          0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
}

// Takes the message by value, so the shared samples stay unchanged. The length field is left as it
// was, which is how a datagram longer than its stated length is made.
Bytes Append(Bytes a, std::initializer_list<uint8_t> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(StunMessage, MalformedInputIsRefused) {
  Bytes noFingerprint(kSampleRequest.begin(), kSampleRequest.end() - 8);
  // Dropping the 8 bytes of FINGERPRINT brings the length from 88 to 80, which is 0x50. Without
  // this the message would be refused for its length and never reach the case being tested.
  noFingerprint[3] = 0x50;
  // Each attribute is an empty SOFTWARE of 4 bytes, well formed in itself, and the header states
  // their exact total, so their number is the single thing wrong.
  Bytes manyAttributes = Header((kMaxAttributes + 1) * 4);
  for (size_t i = 0; i <= kMaxAttributes; ++i) manyAttributes = Append(manyAttributes, {0x80, 0x22, 0, 0});
  // Offsets refer to the 108-byte sample request. Byte 3 is the low length byte: 0x54 is 84 and
  // 0x5c is 92, one step of 4 either side of the true 88. Byte 107 is the last byte of the
  // fingerprint, and byte 24 is the first letter of SOFTWARE. kNotStun is for input not recognised
  // as STUN at all; the other errors are for messages that pass that test and then break a rule.
  const struct {
    const char* what;
    Bytes message;
    StunParseResult result;
  } cases[] = {
      {"empty", {}, StunParseResult::kNotStun},
      {"shorter than a header", Bytes(kSampleRequest.begin(), kSampleRequest.begin() + 19),
       StunParseResult::kNotStun},
      {"top bits set (ChannelData)", Patched(kSampleRequest, 0, {0x40}), StunParseResult::kNotStun},
      {"top bit set", Patched(kSampleRequest, 0, {0x80}), StunParseResult::kNotStun},
      {"wrong cookie", Patched(kSampleRequest, 7, {0x43}), StunParseResult::kNotStun},
      {"length one short", Patched(kSampleRequest, 3, {0x54}), StunParseResult::kBadLength},
      {"length past the end", Patched(kSampleRequest, 3, {0x5c}), StunParseResult::kBadLength},
      {"length not a multiple of 4", Append(Header(3), {0, 0, 0}), StunParseResult::kBadLength},
      {"datagram longer than its length", Append(kSampleRequest, {0, 0, 0, 0}),
       StunParseResult::kBadLength},
      {"bare header", Header(0), StunParseResult::kOk},
      {"value past the end", Append(Header(8), {0x00, 0x06, 0x00, 0x05, 'a', 'b', 'c', 'd'}),
       StunParseResult::kBadAttribute},
      {"value's padding past the end", Append(Header(8), {0x00, 0x06, 0x00, 0x04, 'a', 'b', 'c', 'd'}),
       StunParseResult::kOk},
      {"huge value length", Append(Header(4), {0x00, 0x06, 0xff, 0xff}), StunParseResult::kBadAttribute},
      {"too many attributes", manyAttributes, StunParseResult::kTooManyAttributes},
      {"integrity of 16 bytes",
       Append(Header(20), {0x00, 0x08, 0x00, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       StunParseResult::kBadIntegrity},
      {"fingerprint wrong", Patched(kSampleRequest, 107, {0xd0}), StunParseResult::kBadFingerprint},
      {"fingerprint over changed bytes", Patched(kSampleRequest, 24, {0x54}),
       StunParseResult::kBadFingerprint},
      {"fingerprint not last", Append(Header(16), {0x80, 0x28, 0x00, 0x04, 0, 0, 0, 0, 0x80, 0x22, 0, 4, 'a', 'b', 'c', 'd'}),
       StunParseResult::kBadFingerprint},
      {"fingerprint of 8 bytes", Append(Header(12), {0x80, 0x28, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}),
       StunParseResult::kBadFingerprint},
      {"integrity without fingerprint", noFingerprint, StunParseResult::kOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StunMessage m;
    // For the empty row data() may be null, so Parse has to look at the size before it reads a
    // byte.
    EXPECT_EQ(StunMessage::Parse(c.message.data(), c.message.size(), &m), c.result);
  }
}

TEST(StunMessage, AttributesAfterIntegrityAndMalformedValuesAreNotRead) {
  // Bytes after MESSAGE-INTEGRITY are not covered by it: a reader never sees them.
  TransactionId id{};
  StunBuilder b(Method::kAllocate, MessageClass::kSuccess, id);
  b.AddUint32(attr::kLifetime, 600);
  Bytes built;
  ASSERT_TRUE(b.Finish(Range("key"), false, &built));
  // Adds a second LIFETIME of 1 and an XOR-RELAYED-ADDRESS, as someone without the key could do on
  // the way.
  Bytes extended = Append(built, {0x00, 0x0d, 0x00, 0x04, 0, 0, 0, 1, 0x00, 0x16, 0x00, 0x08, 0, 1, 0, 0, 0, 0, 0, 0});
  // The total is now 72 bytes (20 header, 8 LIFETIME, 24 integrity, 20 added), so the length
  // becomes 52. Setting the low byte is enough while the length stays below 256.
  extended[3] = static_cast<uint8_t>(extended.size() - kHeaderSize);
  StunMessage m;
  ASSERT_EQ(StunMessage::Parse(extended.data(), extended.size(), &m), StunParseResult::kOk);
  // Holds although the length field has changed: the hash is computed with the length as if the
  // message ended at MESSAGE-INTEGRITY, here 8 + 24 = 32, not the 52 now in the header.
  EXPECT_TRUE(m.CheckIntegrity(Range("key")));
  EXPECT_EQ(m.attributeCount(), 1u);
  EXPECT_EQ(m.Find(attr::kXorRelayedAddress), nullptr);
  uint32_t lifetime = 0;
  ASSERT_TRUE(m.GetUint32(attr::kLifetime, &lifetime));
  // 600 is the covered value. Reading 1 would mean the uncovered LIFETIME had been accepted.
  EXPECT_EQ(lifetime, 600u);

  // Values of the wrong shape are refused by the typed reads.
  const struct {
    const char* what;
    // The list does not own its bytes. They live as long as `values` because the rows are
    // initialised in place with braces; a list copied out of this scope would dangle.
    std::initializer_list<uint8_t> attribute;
  } values[] = {
      {"lifetime of 2 bytes", {0x00, 0x0d, 0x00, 0x02, 0, 1, 0, 0}},
      {"address of 4 bytes", {0x00, 0x16, 0x00, 0x04, 0, 1, 0, 0}},
      {"address of family 3", {0x00, 0x16, 0x00, 0x08, 0, 3, 0, 0, 0, 0, 0, 0}},
      {"error class 2", {0x00, 0x09, 0x00, 0x04, 0, 0, 2, 0}},
      {"error class 7", {0x00, 0x09, 0x00, 0x04, 0, 0, 7, 0}},
      {"error number 100", {0x00, 0x09, 0x00, 0x04, 0, 0, 4, 100}},
      {"error of 3 bytes", {0x00, 0x09, 0x00, 0x03, 0, 0, 4, 0}},
      {"channel below range", {0x00, 0x0c, 0x00, 0x04, 0x3f, 0xff, 0, 0}},
      {"channel above range", {0x00, 0x0c, 0x00, 0x04, 0x80, 0x00, 0, 0}},
      {"channel of 2 bytes", {0x00, 0x0c, 0x00, 0x02, 0x40, 0x00, 0, 0}},
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.what);
    Bytes message = Header(static_cast<uint16_t>(v.attribute.size()));
    message.insert(message.end(), v.attribute.begin(), v.attribute.end());
    // Each row is a complete attribute with its padding, so the framing is correct and Parse
    // accepts it. Checking the shape of a value is left to the typed reads.
    ASSERT_EQ(StunMessage::Parse(message.data(), message.size(), &m), StunParseResult::kOk);
    Ipv4Endpoint endpoint;
    ErrorCode error;
    uint16_t channel;
    // All four reads run on every row. The one that matches the attribute must refuse its value,
    // and the others must fail because their attribute is absent.
    EXPECT_FALSE(m.GetUint32(attr::kLifetime, &lifetime));
    EXPECT_FALSE(m.GetXorAddress(attr::kXorRelayedAddress, &endpoint));
    EXPECT_FALSE(m.GetErrorCode(&error));
    EXPECT_FALSE(m.GetChannelNumber(&channel));
  }

  // A text longer than the reader's limit.
  std::string longNonce(kMaxNonceLength + 1, 'n');
  StunBuilder n(Method::kAllocate, MessageClass::kError, id);
  n.AddText(attr::kNonce, longNonce);
  ASSERT_TRUE(n.Finish({}, false, &built));
  ASSERT_EQ(StunMessage::Parse(built.data(), built.size(), &m), StunParseResult::kOk);
  std::string_view text;
  // The limit is the caller's and is inclusive: the same nonce is refused at kMaxNonceLength and
  // returned at one more, which shows that its length was the reason.
  EXPECT_FALSE(m.GetText(attr::kNonce, kMaxNonceLength, &text));
  EXPECT_TRUE(m.GetText(attr::kNonce, kMaxNonceLength + 1, &text));
}

TEST(ChannelData, FramesAndClassifies) {
  uint8_t head[kChannelDataHeaderSize];
  // The header is the channel and the data length, each 16 bits, high byte first. The length
  // counts the data alone, without padding.
  ASSERT_TRUE(WriteChannelDataHeader(0x4000, 3, head));
  EXPECT_EQ(Bytes(head, head + 4), (Bytes{0x40, 0x00, 0x00, 0x03}));
  // Channels run from 0x4000 to 0x7FFF, and these two calls try the numbers just outside. The
  // third has a length one past what 16 bits can hold.
  EXPECT_FALSE(WriteChannelDataHeader(0x3FFF, 3, head));
  EXPECT_FALSE(WriteChannelDataHeader(0x8000, 3, head));
  EXPECT_FALSE(WriteChannelDataHeader(0x4000, 0x10000, head));

  // Up to three bytes after the data are taken as padding, as in the row with length 1 and eight
  // bytes in total; four are refused, since padding to a multiple of 4 never needs that many. In
  // the refused rows channel and length are placeholders that are not compared.
  const struct {
    const char* what;
    Bytes datagram;
    bool ok;
    uint16_t channel;
    size_t length;
  } cases[] = {
      {"three bytes", {0x40, 0x00, 0x00, 0x03, 7, 8, 9}, true, 0x4000, 3},
      {"padded", {0x7f, 0xff, 0x00, 0x01, 7, 0, 0, 0}, true, 0x7fff, 1},
      {"empty data", {0x40, 0x01, 0x00, 0x00}, true, 0x4001, 0},
      {"header only, cut", {0x40, 0x00, 0x00}, false, 0, 0},
      {"data past the end", {0x40, 0x00, 0x00, 0x04, 7, 8, 9}, false, 0, 0},
      {"four bytes after the data", {0x40, 0x00, 0x00, 0x00, 1, 2, 3, 4}, false, 0, 0},
      {"channel below range", {0x3f, 0xff, 0x00, 0x00}, false, 0, 0},
      {"channel above range", {0x80, 0x00, 0x00, 0x00}, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChannelData frame;
    ASSERT_EQ(ParseChannelData(c.datagram.data(), c.datagram.size(), &frame), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(frame.channel, c.channel);
    EXPECT_EQ(frame.length, c.length);
    // The data is a pointer into the datagram, not a copy, so the frame is usable only while the
    // datagram's buffer lives.
    EXPECT_EQ(frame.data, c.datagram.data() + kChannelDataHeaderSize);
  }

  // The two top bits of the first byte decide: 00 is STUN (0x01), 01 is ChannelData (0x4f), and 10
  // (0x80) and 11 (0xc0) are neither. One byte is enough, so the answer picks a parser and does
  // not mean that the datagram is well formed.
  const uint8_t stun[] = {0x01}, channel[] = {0x4f}, other[] = {0xc0}, high[] = {0x80};
  EXPECT_EQ(ClassifyRelayDatagram(stun, 1), RelayDatagramKind::kStun);
  EXPECT_EQ(ClassifyRelayDatagram(kSampleRequest.data(), kSampleRequest.size()), RelayDatagramKind::kStun);
  EXPECT_EQ(ClassifyRelayDatagram(channel, 1), RelayDatagramKind::kChannelData);
  EXPECT_EQ(ClassifyRelayDatagram(other, 1), RelayDatagramKind::kOther);
  EXPECT_EQ(ClassifyRelayDatagram(high, 1), RelayDatagramKind::kOther);
  // With size 0 the first byte must not be looked at, although here it would say STUN.
  EXPECT_EQ(ClassifyRelayDatagram(stun, 0), RelayDatagramKind::kOther);
}

}  // namespace
}  // namespace veq::stun
