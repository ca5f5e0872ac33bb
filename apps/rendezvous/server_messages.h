// Small helpers for the messages the server builds and the addresses it
// writes into them, shared by the rendezvous handlers and the extension
// service.
//
// Threads: pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "p2p/tlv_message.h"

namespace veq {

// An empty message of `type` with this system's header.
P2PMessage BuildServerMessage(uint32_t type);
// Appends `text` as an item of `tag`, without a terminating zero.
void AddTextItem(P2PMessage* message, uint16_t tag, std::string_view text);
// "a.b.c.d" of an address in host order.
std::string DottedText(uint32_t address);
// "a.b.c.d:port".
std::string EndpointText(uint32_t address, uint16_t port);

}  // namespace veq
