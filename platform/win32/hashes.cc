// The hashes over the system's CNG (HMAC-SHA1, MD5) and ntdll (CRC-32).
#include "platform/hashes.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>

// ntdll's CRC-32 (the reflected polynomial 0xEDB88320, the same as zlib's):
// `initial` is the CRC of the bytes before, 0 for none.
extern "C" __declspec(dllimport) DWORD WINAPI RtlComputeCrc32(DWORD initial, const BYTE* data,
                                                             INT length);

namespace veq::platform {
namespace {

// The two algorithm providers, opened on first use and then only read: a
// provider handle may be used by several threads at once, each with a hash
// object of its own. A null handle means the system refused the algorithm.
struct Providers {
  BCRYPT_ALG_HANDLE hmacSha1 = nullptr;
  BCRYPT_ALG_HANDLE md5 = nullptr;
  Providers() {
    if (BCryptOpenAlgorithmProvider(&hmacSha1, BCRYPT_SHA1_ALGORITHM, nullptr,
                                    BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0) {
      hmacSha1 = nullptr;
    }
    if (BCryptOpenAlgorithmProvider(&md5, BCRYPT_MD5_ALGORITHM, nullptr, 0) != 0) md5 = nullptr;
  }
  // Kept open until the process ends: a hash may still run on another thread
  // while static objects are destroyed.
};

const Providers& TheProviders() {
  static const Providers* providers = new Providers();  // never destroyed, see above
  return *providers;
}

// Hashes `parts` with a new hash object of `algorithm` into `out`, `outSize`
// bytes; `key` is the secret of an HMAC provider, null for a plain hash.
bool Digest(BCRYPT_ALG_HANDLE algorithm, const ByteRange* key,
            std::initializer_list<ByteRange> parts, uint8_t* out, ULONG outSize) {
  if (algorithm == nullptr || (key != nullptr && key->size > ULONG_MAX)) return false;
  // An HMAC provider wants a secret pointer even for an empty key.
  static const UCHAR kEmpty = 0;
  PUCHAR secret = nullptr;
  ULONG secretSize = 0;
  if (key != nullptr) {
    secret = const_cast<PUCHAR>(key->size > 0 ? static_cast<const UCHAR*>(key->data) : &kEmpty);
    secretSize = static_cast<ULONG>(key->size);
  }
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptCreateHash(algorithm, &hash, nullptr, 0, secret, secretSize, 0) != 0) {
    return false;
  }
  bool ok = true;
  for (const ByteRange& part : parts) {
    auto* bytes = const_cast<PUCHAR>(static_cast<const UCHAR*>(part.data));
    size_t left = part.size;
    while (ok && left > 0) {
      ULONG piece = left > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(left);
      ok = BCryptHashData(hash, bytes, piece, 0) == 0;
      bytes += piece;
      left -= piece;
    }
  }
  ok = ok && BCryptFinishHash(hash, out, outSize, 0) == 0;
  BCryptDestroyHash(hash);
  return ok;
}

}  // namespace

bool HmacSha1(ByteRange key, std::initializer_list<ByteRange> parts, Sha1Digest* out) {
  return Digest(TheProviders().hmacSha1, &key, parts, out->data(), static_cast<ULONG>(out->size()));
}

bool Md5(std::initializer_list<ByteRange> parts, Md5Digest* out) {
  return Digest(TheProviders().md5, nullptr, parts, out->data(),
                static_cast<ULONG>(out->size()));
}

uint32_t Crc32(std::initializer_list<ByteRange> parts) {
  DWORD crc = 0;
  for (const ByteRange& part : parts) {
    const auto* bytes = static_cast<const BYTE*>(part.data);
    size_t left = part.size;
    while (left > 0) {
      INT piece = left > INT_MAX ? INT_MAX : static_cast<INT>(left);
      crc = RtlComputeCrc32(crc, bytes, piece);
      bytes += piece;
      left -= piece;
    }
  }
  return crc;
}

}  // namespace veq::platform
