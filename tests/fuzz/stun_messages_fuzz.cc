// The relay's message codec on a hostile datagram: the input is one datagram
// from a relay server. Checks that a message that parses keeps every
// attribute inside the datagram, that rebuilding it from what was read gives
// a message that parses to the same attributes (and, with integrity and a
// fingerprint added, checks under its key only), that the typed reads agree
// with a rebuilt value, that a ChannelData frame stays inside the datagram
// and rewrites to its own header, and that the first-byte classification
// agrees with both parsers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "p2p/stun_message.h"
#include "tests/fuzz/fuzz_script.h"

namespace {

using veq::test::Fail;
namespace stun = veq::stun;

constexpr std::string_view kKey = "fuzz key";

bool Inside(const uint8_t* p, size_t n, const uint8_t* data, size_t size) {
  return p >= data && n <= size && p - data <= static_cast<std::ptrdiff_t>(size - n);
}

void CheckTypedReads(const stun::StunMessage& m) {
  stun::Ipv4Endpoint endpoint;
  if (m.GetXorAddress(stun::attr::kXorPeerAddress, &endpoint)) {
    stun::StunBuilder b(stun::Method::kSend, stun::MessageClass::kIndication, m.id());
    b.AddXorAddress(stun::attr::kXorPeerAddress, endpoint);
    std::vector<uint8_t> built;
    stun::StunMessage again;
    stun::Ipv4Endpoint read;
    if (!b.Finish({}, false, &built) ||
        stun::StunMessage::Parse(built.data(), built.size(), &again) != stun::StunParseResult::kOk ||
        !again.GetXorAddress(stun::attr::kXorPeerAddress, &read) || read.address != endpoint.address ||
        read.port != endpoint.port) {
      Fail("an address does not survive a rebuild");
    }
  }
  stun::ErrorCode error;
  if (m.GetErrorCode(&error)) {
    if (error.code < 300 || error.code > 699 || error.reason.size() > stun::kMaxReasonLength) {
      Fail("an error code out of range");
    }
  }
  uint16_t channel = 0;
  if (m.GetChannelNumber(&channel) && (channel < stun::kFirstChannel || channel > stun::kLastChannel)) {
    Fail("a channel out of range");
  }
  uint32_t lifetime;
  (void)m.GetUint32(stun::attr::kLifetime, &lifetime);
  std::string_view text;
  if (m.GetText(stun::attr::kNonce, stun::kMaxNonceLength, &text) && text.size() > stun::kMaxNonceLength) {
    Fail("a text beyond its limit");
  }
}

void CheckRebuild(const stun::StunMessage& m) {
  // The same method, class, id and attributes, with integrity and a fingerprint.
  stun::StunBuilder b(static_cast<stun::Method>(m.method()), m.messageClass(), m.id());
  for (size_t i = 0; i < m.attributeCount(); ++i) {
    const stun::StunAttribute& a = m.attributes()[i];
    b.Add(a.type, a.value, a.length);
  }
  std::vector<uint8_t> built;
  if (!b.Finish({kKey.data(), kKey.size()}, true, &built)) {
    // Only a message with no room left for the two attributes may be refused.
    return;
  }
  stun::StunMessage again;
  if (stun::StunMessage::Parse(built.data(), built.size(), &again) != stun::StunParseResult::kOk) {
    Fail("a rebuilt message does not parse");
  }
  if (again.type() != m.type() || again.id() != m.id() || again.attributeCount() != m.attributeCount() ||
      !again.hasFingerprint() || !again.hasIntegrity()) {
    Fail("a rebuilt message reads differently");
  }
  for (size_t i = 0; i < m.attributeCount(); ++i) {
    const stun::StunAttribute& x = m.attributes()[i];
    const stun::StunAttribute& y = again.attributes()[i];
    if (x.type != y.type || x.length != y.length || std::memcmp(x.value, y.value, x.length) != 0) {
      Fail("a rebuilt attribute differs");
    }
  }
  if (!again.CheckIntegrity({kKey.data(), kKey.size()})) Fail("integrity fails under its own key");
  if (again.CheckIntegrity({"other", 5})) Fail("integrity passes under another key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const stun::RelayDatagramKind kind = stun::ClassifyRelayDatagram(data, size);
  stun::StunMessage m;
  if (stun::StunMessage::Parse(data, size, &m) == stun::StunParseResult::kOk) {
    if (kind != stun::RelayDatagramKind::kStun) Fail("a message not classified as one");
    if (m.attributeCount() > stun::kMaxAttributes) Fail("too many attributes kept");
    for (size_t i = 0; i < m.attributeCount(); ++i) {
      const stun::StunAttribute& a = m.attributes()[i];
      if (!Inside(a.value, a.length, data, size)) Fail("an attribute outside the datagram");
    }
    (void)m.CheckIntegrity({kKey.data(), kKey.size()});
    CheckTypedReads(m);
    CheckRebuild(m);
  }
  stun::ChannelData frame;
  if (stun::ParseChannelData(data, size, &frame)) {
    if (kind != stun::RelayDatagramKind::kChannelData) Fail("a frame not classified as one");
    if (!Inside(frame.data, frame.length, data, size) || frame.data != data + stun::kChannelDataHeaderSize) {
      Fail("a frame's data outside the datagram");
    }
    uint8_t head[stun::kChannelDataHeaderSize];
    if (!stun::WriteChannelDataHeader(frame.channel, frame.length, head) ||
        std::memcmp(head, data, sizeof head) != 0) {
      Fail("a frame's header does not rewrite to itself");
    }
  }
  return 0;
}
