/*
 * Agrees one key per direction for a channel, then seals outgoing call data and opens incoming
 * call data with them. Agree turns the key pair made by the constructor, the partner's public key
 * and the channel identity into a send key, a receive key and the associated data that Seal and
 * Open share. Until it succeeds, both refuse to work. Sealing advances a counter that supplies the
 * nonce and travels in clear ahead of the ciphertext, while opening reads that counter back and
 * checks it against a sliding window of 128.
 */
#include "channel/audio_seal.h"

#include <sodium.h>

#include <cstring>

namespace veq {
namespace {

// Binds a direction key to the channel: BLAKE2b-256 keyed with the session
// key over this label and the identity.
constexpr char kDirectionLabel[] = "VEQ sealed audio v1";
constexpr size_t kFingerprintBytes = 8;
constexpr size_t kNonceBytes = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;  // 12

static_assert(crypto_kx_PUBLICKEYBYTES == kSealPublicKeyBytes, "X25519 public key size");
static_assert(crypto_kx_SECRETKEYBYTES == 32 && crypto_kx_SESSIONKEYBYTES == 32, "kx sizes");
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == 32, "AEAD key size");
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kSealTagBytes, "AEAD tag size");
static_assert(kReplayWindow == 128, "the window is two 64-bit words");

// The label is hashed with its terminating zero, because sizeof counts it. Both phones must hash
// the same bytes, so any change to the label or the order of the updates gives keys that no longer
// match the partner's.
bool BindKey(const uint8_t* sessionKey, const std::string& identity, uint8_t* out) {
  crypto_generichash_state state;
  if (crypto_generichash_init(&state, sessionKey, 32, 32) != 0) return false;
  crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(kDirectionLabel),
                            sizeof kDirectionLabel);
  crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(identity.data()),
                            identity.size());
  const bool done = crypto_generichash_final(&state, out, 32) == 0;
  sodium_memzero(&state, sizeof state);
  return done;
}

void WriteCounter(uint64_t counter, uint8_t* out) {
  for (int i = 0; i < kSealCounterBytes; ++i) out[i] = static_cast<uint8_t>(counter >> (8 * i));
}

uint64_t ReadCounter(const uint8_t* in) {
  uint64_t counter = 0;
  for (int i = kSealCounterBytes - 1; i >= 0; --i) counter = (counter << 8) | in[i];
  return counter;
}

// Works from the counter's wire bytes, not its integer value, so sender and receiver build the
// same nonce on any byte order.
void MakeNonce(const uint8_t* counter, uint8_t* nonce) {
  std::memset(nonce, 0, kNonceBytes);
  std::memcpy(nonce, counter, kSealCounterBytes);
}

}  // namespace

// Both sides must pass identical values in this order: the text enters the keys and the associated
// data, so one differing byte makes Open return kForged.
std::string SealIdentity(const std::string& storageId, const std::string& seed,
                         const std::string& channelId) {
  return storageId + ";" + seed + ";" + channelId;
}

AudioSeal::AudioSeal() {
  // sodium_init is safe to call from several threads and more than once.
  if (sodium_init() < 0) return;
  ready_ = crypto_kx_keypair(publicKey_.data(), secretKey_.data()) == 0;
}

AudioSeal::~AudioSeal() {
  sodium_memzero(secretKey_.data(), secretKey_.size());
  sodium_memzero(sendKey_.data(), sendKey_.size());
  sodium_memzero(receiveKey_.data(), receiveKey_.size());
}

bool AudioSeal::Agree(const SealPublicKey& peerKey, bool inviter, const std::string& identity) {
  if (!ready_ || agreed_) return false;
  uint8_t rx[crypto_kx_SESSIONKEYBYTES];
  uint8_t tx[crypto_kx_SESSIONKEYBYTES];
  // Both refuse a peer key whose shared secret is all zeros (a low-order point).
  const int derived =
      inviter ? crypto_kx_client_session_keys(rx, tx, publicKey_.data(), secretKey_.data(),
                                              peerKey.data())
              : crypto_kx_server_session_keys(rx, tx, publicKey_.data(), secretKey_.data(),
                                              peerKey.data());
  bool bound = false;
  if (derived == 0) {
    // The client's tx equals the server's rx, so each side's send key is the other's receive key.
    // A failure in any step of the chain leads to the wipe below.
    bound = BindKey(tx, identity, sendKey_.data()) && BindKey(rx, identity, receiveKey_.data()) &&
            crypto_generichash(associated_.data(), associated_.size(),
                               reinterpret_cast<const uint8_t*>(identity.data()),
                               identity.size(), nullptr, 0) == 0;
  }
  sodium_memzero(rx, sizeof rx);
  sodium_memzero(tx, sizeof tx);
  // The secret key stays in place here, so Agree can be called again with another peer key.
  if (!bound) {
    sodium_memzero(sendKey_.data(), sendKey_.size());
    sodium_memzero(receiveKey_.data(), receiveKey_.size());
    return false;
  }
  sodium_memzero(secretKey_.data(), secretKey_.size());

  // The fingerprint: inviter's key first, so both sides write the same text.
  const SealPublicKey& first = inviter ? publicKey_ : peerKey;
  const SealPublicKey& second = inviter ? peerKey : publicKey_;
  uint8_t both[2 * kSealPublicKeyBytes];
  std::memcpy(both, first.data(), kSealPublicKeyBytes);
  std::memcpy(both + kSealPublicKeyBytes, second.data(), kSealPublicKeyBytes);
  uint8_t digest[kFingerprintBytes];
  crypto_generichash(digest, sizeof digest, both, sizeof both, nullptr, 0);
  char hex[2 * kFingerprintBytes + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  fingerprint_ = hex;
  agreed_ = true;
  return true;
}

int32_t AudioSeal::Seal(const uint8_t* data, int32_t length, uint8_t* out, int32_t capacity) {
  if (!agreed_ || (!data && length > 0) || !out || length < 0) return -1;
  // Subtracting from the capacity avoids the overflow that length + 24 could cause near the
  // int32_t limit. Sealing 100 bytes needs a capacity of 124.
  if (capacity - kSealOverheadBytes < length) return -1;
  if (sendCounter_ == UINT64_MAX) return -1;  // never reuse a nonce
  WriteCounter(sendCounter_++, out);
  uint8_t nonce[kNonceBytes];
  MakeNonce(out, nonce);
  unsigned long long sealed = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out + kSealCounterBytes, &sealed, data,
                                            static_cast<unsigned long long>(length),
                                            associated_.data(), associated_.size(), nullptr,
                                            nonce, sendKey_.data());
  // The sealed count already includes the tag: 100 clear bytes give 116, and the counter makes
  // 124.
  return kSealCounterBytes + static_cast<int32_t>(sealed);
}

OpenResult AudioSeal::Open(const uint8_t* data, int32_t length, uint8_t* out, int32_t capacity,
                           int32_t* opened) {
  *opened = 0;
  if (!agreed_ || !data || length < kSealOverheadBytes) return OpenResult::kTooShort;
  if (length - kSealOverheadBytes > capacity) return OpenResult::kTooLarge;
  const uint64_t counter = ReadCounter(data);
  // The window is looked at first, so a replay costs no decryption; it is
  // moved only once the tag has been checked.
  if (anyOpened_ && counter <= highest_) {
    // Cannot wrap, since counter is at most highest_. With highest_ 200, counter 130 has age 70,
    // which is bit 6 of word 1; counter 72 has age 128 and is refused.
    const uint64_t age = highest_ - counter;
    if (age >= kReplayWindow) return OpenResult::kReplayed;
    if (seen_[age / 64] & (uint64_t{1} << (age % 64))) return OpenResult::kReplayed;
  }
  uint8_t nonce[kNonceBytes];
  MakeNonce(data, nonce);
  unsigned long long clear = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          out, &clear, nullptr, data + kSealCounterBytes,
          static_cast<unsigned long long>(length - kSealCounterBytes), associated_.data(),
          associated_.size(), nonce, receiveKey_.data()) != 0) {
    // Returning before the window moves keeps a forged high counter from making genuine packets
    // look too old.
    return OpenResult::kForged;
  }
  if (!anyOpened_ || counter > highest_) {
    // The first packet may carry any counter; the full-window shift starts it with an empty
    // window.
    const uint64_t shift = anyOpened_ ? counter - highest_ : kReplayWindow;
    // Bit i of the window stands for counter highest_ - i: moving the top
    // up by `shift` moves every bit up as far.
    const uint64_t low = seen_[0];
    const uint64_t high = seen_[1];
    // Shifting a 64-bit word by 64 or more is undefined in C++, hence the separate cases. In the
    // last one shift is 1 to 63; with 3, the top three bits of low become the bottom three of
    // high.
    if (shift >= kReplayWindow) {
      seen_ = {0, 0};
    } else if (shift >= 64) {
      seen_ = {0, low << (shift - 64)};
    } else {
      seen_ = {low << shift, (high << shift) | (low >> (64 - shift))};
    }
    highest_ = counter;
    anyOpened_ = true;
    seen_[0] |= 1;
  } else {
    // A late packet fills its gap without moving the top; the check above has already limited age
    // to 127.
    const uint64_t age = highest_ - counter;
    seen_[age / 64] |= uint64_t{1} << (age % 64);
  }
  *opened = static_cast<int32_t>(clear);
  return OpenResult::kOpened;
}

}  // namespace veq
