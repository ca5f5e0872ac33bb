// The built-in rendezvous server address and the fixed ports of the P2P client.
//
// The address is a build setting: rendezvous_address.cc is compiled into one
// of two object libraries (veq_rendezvous_default, veq_rendezvous_lab), and
// whoever links veq_p2p links exactly one of them.
#pragma once

#include <cstdint>

namespace veq {

constexpr uint16_t kRendezvousPort = 6060;  // UDP port of the rendezvous server
constexpr uint16_t kP2PLocalPort = 3030;    // UDP port of every P2P client process

// Dotted IPv4 text of the rendezvous server; valid for the process's life.
const char* DefaultRendezvousAddress();

}  // namespace veq
