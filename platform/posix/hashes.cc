// The hashes over nettle (HMAC-SHA1, MD5) and zlib (CRC-32).
#include "platform/hashes.h"

#include <nettle/hmac.h>
#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <zlib.h>

#include <climits>

namespace veq::platform {

bool HmacSha1(ByteRange key, std::initializer_list<ByteRange> parts, Sha1Digest* out) {
  hmac_sha1_ctx context;
  hmac_sha1_set_key(&context, key.size, static_cast<const uint8_t*>(key.data));
  for (const ByteRange& part : parts) {
    // An empty range may carry a null pointer, so it is skipped and never reaches nettle.
    if (part.size > 0) hmac_sha1_update(&context, part.size, static_cast<const uint8_t*>(part.data));
  }
  hmac_sha1_digest(&context, out->size(), out->data());
  return true;
}

bool Md5(std::initializer_list<ByteRange> parts, Md5Digest* out) {
  md5_ctx context;
  md5_init(&context);
  // Updates accumulate in the context, so the digest does not depend on where the message is
  // split.
  for (const ByteRange& part : parts) {
    if (part.size > 0) md5_update(&context, part.size, static_cast<const uint8_t*>(part.data));
  }
  md5_digest(&context, out->size(), out->data());
  return true;
}

uint32_t Crc32(std::initializer_list<ByteRange> parts) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (const ByteRange& part : parts) {
    // zlib takes lengths as uInt; feed a larger range in pieces.
    const auto* bytes = static_cast<const Bytef*>(part.data);
    size_t left = part.size;
    // An empty range must not reach zlib: crc32 with a null buffer returns the initial value and
    // would discard the running checksum.
    while (left > 0) {
      // With 64-bit sizes, 5368709120 bytes go as 4294967295, then 1073741825.
      uInt piece = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
      crc = crc32(crc, bytes, piece);
      bytes += piece;
      left -= piece;
    }
  }
  // uLong may be 64 bits wide, but the checksum fills only the low 32.
  return static_cast<uint32_t>(crc);
}

}  // namespace veq::platform
