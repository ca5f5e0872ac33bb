// The rendezvous server's handler on a script of datagrams from four sources
// (two hosts behind one address, one elsewhere, one stranger). Each record's
// operation byte picks the source (low two bits) and how far the clock moves
// before it (the other bits, in steps of kClockStepMs; the largest step also
// expires old registrations). Checks what the server promises about its
// answers: at most five per datagram, each a well-formed frame around one
// message of a reply, pairing or extension type, no larger than the largest
// pairing message, sent only to the datagram's source or to an endpoint that
// holds an inviter's registration (an extension message: a registration of
// either side); replies and grants only to the source; the table within its
// bound.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apps/rendezvous/rendezvous_server.h"
#include "p2p/tlv_message.h"
#include "tests/fuzz/fuzz_script.h"
#include "tests/fuzz/fuzz_sources.h"
#include "transport/frame_header.h"

namespace {

using veq::test::Fail;

constexpr uint64_t kClockStepMs = 5000;
constexpr uint32_t kAnswerBytesPerSecond = veq::test::kRendezvousAnswerBytesPerSecond;
constexpr uint64_t kAnswerBurstSeconds = 4;
constexpr uint8_t kExpireStep = 63;
// A repeated invitee registration: a reply, two pairing messages and each
// side's EXT_PEER.
constexpr size_t kMaxAnswersPerDatagram = 5;
// The largest answer: a PAIR_LAN with the longest address, port and
// identifiers and every local address.
constexpr size_t kDottedAddressBytes = 15;
constexpr size_t kPortBytes = 5;
constexpr size_t kLargestAnswerBytes =
    veq::kFrameHeaderSize + veq::kP2PHeaderSize + veq::kItemOverhead * 6 + kDottedAddressBytes +
    kPortBytes + 3 * veq::kMaxIdentifierLength +
    veq::kMaxLocalAddresses * (veq::kItemOverhead + kDottedAddressBytes);

void CheckAnswer(const veq::OutgoingDatagram& answer, const veq::Endpoint& from,
                 const std::set<std::string>& inviters, const std::set<std::string>& registered) {
  const std::vector<uint8_t>& bytes = answer.bytes;
  if (bytes.size() <= veq::kFrameHeaderSize + veq::kP2PHeaderSize) Fail("an answer too short");
  if (bytes.size() > kLargestAnswerBytes) Fail("an answer larger than any pairing message");
  const veq::FrameHeader frame = veq::DecodeFrameHeader(bytes.data());
  const size_t payload = bytes.size() - veq::kFrameHeaderSize;
  if (frame.kind != veq::kFrameKind || frame.length != payload) Fail("an answer's frame header");
  veq::MessagePtr message(veq::Parse(bytes.data() + veq::kFrameHeaderSize, payload));
  if (!message || message->SerializedSize() != payload) Fail("an answer does not parse whole");
  const uint32_t type = message->type();
  if (type == veq::REGISTER_REPLY || type == veq::EXT_GRANT) {
    if (!(answer.to == from)) Fail("a reply or grant to another endpoint than the requester");
  } else if (type == veq::EXT_PEER || type == veq::EXT_RELAY_ADDRESS) {
    if (!(answer.to == from) && registered.count(answer.to.ToString()) == 0) {
      Fail("an extension message to an endpoint that never registered");
    }
  } else if (type == veq::PAIR_LAN || type == veq::PAIR_INVITER || type == veq::PAIR_INVITEE) {
    if (!(answer.to == from) && inviters.count(answer.to.ToString()) == 0) {
      Fail("a pairing message to an endpoint that is neither requester nor inviter");
    }
  } else {
    Fail("an answer of a type the server never sends");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  veq::ServerConfig config;
  config.maxRegistrations = veq::test::kRendezvousTableSize;
  config.extensionSlots = veq::test::kRendezvousExtensionSlots;
  config.randomSeed = veq::test::kRendezvousRandomSeed;
  config.sourceAnswerBytesPerSecond = kAnswerBytesPerSecond;
  veq::RendezvousServer server(config, nullptr);
  // Per source address: bytes it sent, and bytes sent in answer to it.
  std::map<std::string, uint64_t> sent;
  std::map<std::string, uint64_t> answered;
  // Endpoints that sent an inviter's registration the server answered, and
  // that sent any registration it answered.
  std::set<std::string> inviters;
  std::set<std::string> registered;
  uint64_t now = 0;

  veq::test::ScriptReader script(data, size);
  veq::test::Record record;
  std::vector<veq::OutgoingDatagram> out;
  while (script.Next(&record)) {
    const veq::Endpoint& from = veq::test::kRendezvousSources[record.op & 3];
    const uint8_t step = record.op >> 2;
    now += step * kClockStepMs;
    if (step == kExpireStep) server.Expire(now);

    out.clear();
    server.HandleDatagram(record.data, record.size, from, now, &out);
    if (out.size() > kMaxAnswersPerDatagram) Fail("more than five answers to one datagram");
    sent[from.address] += record.size;
    for (const veq::OutgoingDatagram& answer : out) {
      CheckAnswer(answer, from, inviters, registered);
      answered[from.address] += answer.bytes.size();
    }
    const uint64_t allowance =
        kAnswerBytesPerSecond * (kAnswerBurstSeconds + now / 1000) + sent[from.address];
    if (answered[from.address] > allowance) Fail("answers beyond the source's allowance");
    if (server.registrations() > config.maxRegistrations) Fail("the table beyond its bound");

    const int32_t type =
        record.size >= veq::kFrameHeaderSize + veq::kP2PHeaderSize
            ? veq::PeekType(record.data + veq::kFrameHeaderSize,
                            record.size - veq::kFrameHeaderSize)
            : -1;
    if (!out.empty() && type == static_cast<int32_t>(veq::REGISTER_INVITER)) {
      inviters.insert(from.ToString());
    }
    if (!out.empty() && (type == static_cast<int32_t>(veq::REGISTER_INVITER) ||
                         type == static_cast<int32_t>(veq::REGISTER_INVITEE))) {
      registered.insert(from.ToString());
    }
  }
  return 0;
}
