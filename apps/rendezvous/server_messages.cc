/*
 * Starts messages with the common header, appends text items and formats IPv4 addresses as text.
 */
#include "apps/rendezvous/server_messages.h"

#include <arpa/inet.h>

namespace veq {

P2PMessage BuildServerMessage(uint32_t type) {
  P2PMessage message;
  message.SetHeader(kP2PProtocol, type, kP2PVersion);
  return message;
}

void AddTextItem(P2PMessage* message, uint16_t tag, std::string_view text) {
  message->AddItem(tag, static_cast<uint32_t>(text.size()), text.data());
}

std::string DottedText(uint32_t address) {
  in_addr raw;
  // inet_ntop reads network order, so the host-order value is converted first: 0xC0000207 gives
  // 192.0.2.7.
  raw.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &raw, text, sizeof text);
  return text;
}

std::string EndpointText(uint32_t address, uint16_t port) {
  return DottedText(address) + ":" + std::to_string(port);
}

}  // namespace veq
