// AudioSeal: the keys of one channel between two of our phones and the seal
// over every call data that the channel carries.
//
// Each side makes a fresh X25519 key pair for the channel, sends the public
// half to the partner through the chat, and derives one key per direction
// from both public keys and the shared secret (crypto_kx: the inviting side is
// the client, the invited side the server), each then bound to the channel's
// identity (the registration's storage id, seed and channel id, which both
// sides know) with keyed BLAKE2b. The secret key and the raw session keys are
// wiped as soon as the direction keys exist.
//
// A sealed call data, 24 bytes longer than the clear one:
//
//   offset 0   counter: 8 bytes, little-endian; the sender's packet number,
//              from 0, never reused under one key (the nonce is the counter
//              followed by four zero bytes)
//   offset 8   the clear call data, encrypted (ChaCha20-Poly1305 IETF)
//   end - 16   the tag over the ciphertext and the associated data, which is
//              BLAKE2b-256 of the channel's identity
//
// Open takes a counter only once, and only within the last kReplayWindow
// counters of the highest one opened; what is forged, altered, replayed or too
// old opens to nothing.
//
// Threads: none of its own; its owner (the connector) guards it with the call
// lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace veq {

constexpr size_t kSealPublicKeyBytes = 32;
constexpr int32_t kSealCounterBytes = 8;
constexpr int32_t kSealTagBytes = 16;
constexpr int32_t kSealOverheadBytes = kSealCounterBytes + kSealTagBytes;  // 24
constexpr uint64_t kReplayWindow = 128;  // packets

using SealPublicKey = std::array<uint8_t, kSealPublicKeyBytes>;

// What Open made of a datagram.
enum class OpenResult {
  kOpened,
  kTooShort,   // shorter than the overhead
  kTooLarge,   // longer than the caller's buffer allows
  kReplayed,   // counter already opened, or older than the window
  kForged,     // the tag does not match: altered, forged or under another key
};

// The channel's identity as both sides write it: the inviter's registration
// values, as the invitation carries them, joined with ';'.
std::string SealIdentity(const std::string& storageId, const std::string& seed,
                         const std::string& channelId);

class AudioSeal {
 public:
  // Makes a fresh key pair; Ready() is false when the random source or the
  // library could not be set up.
  AudioSeal();
  ~AudioSeal();  // wipes every key
  AudioSeal(const AudioSeal&) = delete;
  AudioSeal& operator=(const AudioSeal&) = delete;

  bool Ready() const { return ready_; }
  const SealPublicKey& PublicKey() const { return publicKey_; }

  // Derives the direction keys from the partner's public key. `inviter` says
  // which side of the pair this one is. False (and nothing kept) for a
  // low-order or otherwise unusable peer key, before Ready, or when keys are
  // already agreed. The secret key is wiped either way once it succeeded.
  bool Agree(const SealPublicKey& peerKey, bool inviter, const std::string& identity);
  bool Agreed() const { return agreed_; }

  // A short text that both sides compute alike (BLAKE2b of both public keys
  // in the pair's order), for users who compare it out of band. Empty before
  // Agree.
  const std::string& Fingerprint() const { return fingerprint_; }

  // Writes the sealed form of `length` bytes into `out` (room for length +
  // kSealOverheadBytes). Returns the sealed length, or -1 before Agree or when
  // the counter is spent.
  int32_t Seal(const uint8_t* data, int32_t length, uint8_t* out, int32_t capacity);
  // Opens a sealed call data into `out`; `*opened` is the clear length.
  OpenResult Open(const uint8_t* data, int32_t length, uint8_t* out, int32_t capacity,
                  int32_t* opened);

 private:
  bool ready_ = false;
  bool agreed_ = false;
  SealPublicKey publicKey_{};
  std::array<uint8_t, 32> secretKey_{};
  std::array<uint8_t, 32> sendKey_{};
  std::array<uint8_t, 32> receiveKey_{};
  std::array<uint8_t, 32> associated_{};  // BLAKE2b-256 of the identity
  std::string fingerprint_;
  uint64_t sendCounter_ = 0;
  // Replay window: the highest counter opened and one bit per counter below.
  bool anyOpened_ = false;
  uint64_t highest_ = 0;
  std::array<uint64_t, kReplayWindow / 64> seen_{};  // bit i: highest - i opened
};

}  // namespace veq
