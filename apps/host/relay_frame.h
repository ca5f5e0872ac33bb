// The chat relay's framing: how a host and the relay exchange chat texts over a
// Unix stream socket.
//
// Every frame is a 12-byte header of three little-endian 32-bit lengths
// followed by the three byte strings they measure:
//
//   offset 0   senderLength
//   offset 4   receiverLength
//   offset 8   textLength
//   offset 12  sender bytes, then receiver bytes, then text bytes
//
// The text is carried exactly as given (line feeds, any byte). Two frames have
// a fixed meaning: a host's first frame, the hello, names its identity as the
// sender with an empty receiver and text; the relay answers it with a welcome,
// an empty sender with the host's identity as receiver. Every other frame has a
// non-empty sender and receiver and is one chat text.
//
// Threads: plain values; a FrameDecoder belongs to the one thread reading its
// connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veq::host {

constexpr size_t kFrameHeaderBytes = 12;
constexpr uint32_t kMaxIdentityBytes = 1024;   // bytes, sender or receiver
constexpr uint32_t kMaxTextBytes = 64 * 1024;  // bytes, one chat text
constexpr size_t kRelayReadChunkBytes = 16 * 1024;  // bytes taken from a relay connection per read

struct RelayFrame {
  std::string sender;
  std::string receiver;
  std::string text;

  bool IsHello() const { return !sender.empty() && receiver.empty() && text.empty(); }
  bool IsWelcome() const { return sender.empty() && !receiver.empty() && text.empty(); }
};

// Appends the encoded frame to `out`. False (and `out` unchanged) when a field
// is longer than its limit.
bool EncodeFrame(std::string_view sender, std::string_view receiver, std::string_view text,
                 std::string* out);

// Splits a byte stream into frames. Bytes may arrive in any pieces.
class FrameDecoder {
 public:
  enum class Result { kFrame, kNeedMore, kError };

  void Append(const char* data, size_t length);

  // kFrame fills `frame` and consumes it; kNeedMore waits for more bytes;
  // kError means a length beyond its limit, after which the stream is unusable.
  Result Next(RelayFrame* frame);

  size_t BufferedBytes() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  size_t start_ = 0;  // first byte not yet consumed
  bool failed_ = false;
};

}  // namespace veq::host
