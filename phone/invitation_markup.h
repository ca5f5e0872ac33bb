// The invitation markup: a piece of font markup, carried inside an invitation,
// that holds the keys of the caller's registration with the rendezvous server:
//
//   <text><font size="9" color="#000000" name="FONT">#P2P invitation#
//   :storageid=S;seed=T;serverip:A;serverport:P;channelid:C;PeerPublicIP:D;</font></text>
//
// (one line; FONT is the four bytes 0xCB 0xCE 0xCC 0xE5, D is 1 or 0).
//
// Threads: plain functions over their arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace veq {

constexpr size_t kInvitationMarkupLimit = 511;  // bytes, no terminating zero counted
constexpr char kInvitationTag[] = "#P2P invitation#";

// Value capacities of a parsed markup; a longer value makes the markup invalid.
constexpr size_t kMarkupKeyTextLimit = 127;      // characters: storage id, seed, channel id
constexpr size_t kMarkupServerAddressLimit = 15;  // characters
constexpr size_t kMarkupServerPortLimit = 7;      // characters

// The values a markup carries.
struct InvitationKeys {
  std::string storageIdText;
  std::string seedText;
  std::string serverAddress;
  int32_t serverPort = 0;
  std::string channelIdText;
  int32_t peerPublic = 0;  // 1 or 0
};

// Writes the markup for the six values of a registration into `markup`. Null
// texts are empty. False, and `markup` left empty, when the result would be
// longer than kInvitationMarkupLimit.
bool BuildInvitationMarkup(const char* serverAddress, int32_t serverPort, int32_t storageId,
                           const char* seed, const char* channelId, bool peerPublic,
                           std::string* markup);

// Parses the markup out of a whole received chat text: from the first
// "#P2P invitation#", each key is searched from where the previous value
// began (so a value that holds a later key's name is taken for that key); a
// value starts one character after its key and ends before the next ';'. Of
// PeerPublicIP's value only the first character counts ('1' gives 1).
// False when the tag or a key is missing, a value has no ';' after it, or a
// value is longer than its capacity; `keys` then holds nothing useful.
bool ParseInvitationMarkup(const char* text, InvitationKeys* keys);

}  // namespace veq
