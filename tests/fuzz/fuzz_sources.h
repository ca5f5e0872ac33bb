// What the fuzz targets and their seed generator agree on: the sources of
// datagrams, the settings of the server under test, and the placeholders that
// a datagram's bytes carry where a live client's channel id goes.
//
// Threads: constants.
#pragma once

#include <cstddef>
#include <cstdint>

#include "apps/rendezvous/rendezvous_server.h"

namespace veq::test {

// The rendezvous target's four sources: two hosts behind one address, a host
// behind another, and a stranger.
inline const Endpoint kRendezvousSources[4] = {
    {"198.19.1.1", 40001}, {"198.19.1.1", 40002}, {"198.18.1.2", 3030}, {"198.18.7.7", 6060}};
constexpr size_t kRendezvousTableSize = 8;
// Few slots for the registrations a hello may follow, so that inputs reach a
// slot taken by another registration.
constexpr size_t kRendezvousExtensionSlots = 4;
constexpr uint64_t kRendezvousRandomSeed = 1;
// A small answer allowance per source address, so that inputs reach it.
constexpr uint32_t kRendezvousAnswerBytesPerSecond = 1024;

// The P2P target's live clients, in order: an inviter still waiting for its
// pairing, an invitee, and a client connected to its peer. A datagram names
// client k's channel id with placeholder k; the target puts the real id in
// before the datagram is received.
constexpr int kFuzzClients = 3;
constexpr char kChannelPlaceholders[kFuzzClients][37] = {
    "AAAAAAAA-AAAA-AAAA-AAAA-AAAAAAAAAAAA",
    "BBBBBBBB-BBBB-BBBB-BBBB-BBBBBBBBBBBB",
    "CCCCCCCC-CCCC-CCCC-CCCC-CCCCCCCCCCCC",
};
// The connected client's peer, and the endpoint the invitee's data comes from.
constexpr char kPeerAddress[] = "198.18.1.2";
constexpr uint16_t kPeerPort = 3030;
// The invitee's inviter, as the invitation named it.
constexpr char kInviterSeed[] = "1111AAAA-2222-3333-4444-555566667777";
constexpr char kInviterChannelId[] = "9999AAAA-2222-3333-4444-555566667777";
constexpr char kInviteeStorageId[] = "4242";

// Operations of the P2P target's script (the record's operation byte).
enum P2POp : uint8_t {
  kOpDatagram = 0,    // [address 4][port 2] then the datagram, frame header first
  kOpDispatch = 1,    // the dispatcher takes every queued datagram
  kOpAdvance = 2,     // [ms 2]: the engine's tick count moves on; a second passes
  kOpRelease = 3,     // [client 1]: the client is released now
  kOpSendData = 4,    // [client 1] then the payload, sent with SendData
  kOpRelayed = 5,     // [address 4][port 2] then a P2P message (no frame header) that
                      // the connected client's TURN allocation received from there
  kP2POpCount = 6,
};

// Operations of the phone target's script. The peer byte picks one of
// kPhonePeers; the phone itself is kLocalUser.
enum PhoneOp : uint8_t {
  kPhoneMessage = 0,      // [peer] then the chat text
  kPhoneCall = 1,         // [peer]
  kPhoneAnswer = 2,       // [peer][answer]
  kPhoneHangUp = 3,
  kPhoneTick = 4,         // [count]
  kPhoneRegistered = 5,   // [peer][storage id, 2 bytes][public]
  kPhoneConnected = 6,    // [peer]
  kPhoneFailed = 7,       // [peer]
  kPhoneData = 8,         // [peer] then the data
  kPhoneHostHangsUp = 9,  // the host hangs up from inside its next notification
  kPhonePeerFeatures = 10,  // [peer][features]: the server vouches for the peer
  kPhonePeerKey = 11,     // [peer]: the peer sends a fresh key and takes the phone's
  kPhoneSealedData = 12,  // [peer] then call data, sealed with the peer's keys
  kPhoneOpCount = 13,
};
constexpr char kLocalUser[] = "alice";
inline const char* const kPhonePeers[] = {"bob", "carol", "dave", kLocalUser};
constexpr int kPhonePeerCount = 4;

}  // namespace veq::test
