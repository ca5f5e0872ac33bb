// Base64 (the standard alphabet with '=' padding), for the relay's
// credentials: their password is the base64 text of an HMAC.
//
// Threads: any; no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veq {

std::string Base64Encode(const void* data, size_t length);

// Decodes canonical base64 only: a multiple of 4 characters of the standard
// alphabet, '=' only as the last one or two, unused bits zero, no spaces.
// False (and `*out` left alone) for anything else.
bool Base64Decode(std::string_view text, std::vector<uint8_t>* out);

}  // namespace veq
