// Hashes that the relay's messages need: HMAC-SHA1 and MD5 for their
// long-term credentials, CRC-32 for their FINGERPRINT. Computed by the
// system's or a well-kept library's code (nettle and zlib on POSIX, CNG and
// ntdll on Windows), never by our own.
//
// Every function takes its input as a list of byte ranges hashed back to back,
// so that a caller can hash a message with one field replaced without copying
// it. Secure random bytes (for transaction ids) are SecureRandom in clock.h.
//
// Threads: all functions may be called from any thread at once; they keep no
// state between calls (the Windows algorithm handles are opened once and then
// only read).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace veq::platform {

constexpr size_t kSha1Size = 20;  // bytes
constexpr size_t kMd5Size = 16;   // bytes

using Sha1Digest = std::array<uint8_t, kSha1Size>;
using Md5Digest = std::array<uint8_t, kMd5Size>;

// One range of bytes to hash; `size` 0 with any `data` is an empty range.
struct ByteRange {
  const void* data = nullptr;
  size_t size = 0;
};

// HMAC-SHA1 of the concatenated `parts` under `key`. False only when the
// system's algorithm could not be used (Windows), `*out` then undefined.
bool HmacSha1(ByteRange key, std::initializer_list<ByteRange> parts, Sha1Digest* out);

// MD5 of the concatenated `parts`. False as for HmacSha1.
bool Md5(std::initializer_list<ByteRange> parts, Md5Digest* out);

// The CRC-32 of ISO 3309 and ITU-T V.42 (zlib's, reflected polynomial
// 0xEDB88320) of the concatenated `parts`. Cannot fail.
uint32_t Crc32(std::initializer_list<ByteRange> parts);

}  // namespace veq::platform
