// AudioCodec: the process's encoder and decoder. It forwards to the first codec
// component present, in order of preference codec 1, codec 2, codec 3; with
// none present it encodes and decodes nothing.
//
// Threads: Encode runs on the capture component's thread, Decode on the P2P
// dispatcher thread, everything else on the host's thread. The codec takes no
// lock: ReleaseAll and destruction must not overlap an Encode or Decode (the
// phone stops capture and its channels before it releases the codec).
#pragma once

#include <cstdint>

#include "audio/component_interfaces.h"

namespace veq {

class IAudioCodec {
 public:
  // Output length in bytes; 0 or less means nothing was produced.
  virtual int32_t Encode(const uint8_t* input, uint8_t* output, int32_t inputLength) = 0;  // 1
  virtual int32_t Decode(const uint8_t* input, uint8_t* output, int32_t inputLength) = 0;  // 2
  virtual bool ReleaseAll() = 0;                                                           // 3

 protected:
  ~IAudioCodec() = default;
};

class AudioCodec final : public IAudioCodec {
 public:
  // Takes a fresh instance of each codec component that can be had.
  AudioCodec();
  ~AudioCodec();  // performs ReleaseAll

  AudioCodec(const AudioCodec&) = delete;
  AudioCodec& operator=(const AudioCodec&) = delete;

  // `output` must hold kMaxEncodedBytes (Encode) or kMaxDecodedBytes (Decode).
  int32_t Encode(const uint8_t* input, uint8_t* output, int32_t inputLength) override;
  int32_t Decode(const uint8_t* input, uint8_t* output, int32_t inputLength) override;
  // Releases codec 1, then codec 3, then codec 2, each if held. Always true.
  bool ReleaseAll() override;

  // Whether any codec component is held.
  bool HasCodec() const;

 private:
  enum class Direction { kEncode, kDecode };
  int32_t Run(Direction direction, const uint8_t* input, uint8_t* output, int32_t inputLength);

  ICodecWithLengthCell* codec1_ = nullptr;
  ICodecWithResult* codec2_ = nullptr;
  ICodecWithResult* codec3_ = nullptr;
};

// The process's one codec, made on the first call; null only when it cannot be
// made. Host's thread.
AudioCodec* GetAudioCodec();

// Releases the codec's components and destroys the process's codec, so that
// the next GetAudioCodec makes a new one. Host's thread.
void DestroyAudioCodec();

}  // namespace veq
