// The checks every side applies to the items of the extension messages
// (EXT_HELLO, EXT_GRANT, EXT_PEER, EXT_RELAY_ADDRESS) before it uses one of
// them: the client's dispatcher and the rendezvous server alike. Each takes a
// received item as it came and says whether it is what the item must be.
//
// Threads: any; no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "p2p/extension_handler.h"
#include "p2p/tlv_message.h"

namespace veq {

constexpr size_t kMaxFeaturesDigits = 10;      // 4294967295
constexpr size_t kMaxEndpointTextLength = 21;  // "255.255.255.255:65535"
constexpr size_t kMaxTurnUsernameLength = 128;
constexpr size_t kMaxTurnPasswordLength = 64;  // base64 of a SHA-1 HMAC is 28
constexpr uint32_t kMaxTurnLifetimeSeconds = 7 * 24 * 3600;

// A feature bitmask as decimal text: 1 to 10 digits, no sign, at most
// 2^32-1. Bits this build does not know are dropped.
bool ReadFeatures(const P2PItem* item, uint32_t* features);

// "a.b.c.d:port": a dotted IPv4 address (four numbers 0 to 255 without
// leading zeros) and a port 1 to 65535 without leading zeros. `*address`
// gets the dotted part.
bool ReadEndpointText(const P2PItem* item, std::string* address, uint16_t* port);
bool ReadEndpointText(std::string_view text, std::string* address, uint16_t* port);

// 1 to `maxLength` printable characters without blanks.
bool IsPrintableText(const P2PItem* item, size_t maxLength);

// An EXT_GRANT's items: the features (required) and, when all four TURN
// items are there and well formed, the TURN part. False when the features
// are missing or malformed; TURN items that are present but malformed make
// the whole grant false too, so that a half-read credential is never used.
bool ReadGrant(const P2PMessage& message, ExtensionGrant* grant);

}  // namespace veq
