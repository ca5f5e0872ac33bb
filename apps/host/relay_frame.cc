/*
 * Converts between frames and bytes, with the same length limits in both directions. EncodeFrame
 * appends a complete frame to a string, while FrameDecoder collects stream bytes through Append
 * and gives them back as frames through repeated calls to Next. Consumed bytes are skipped by
 * moving start_ and removed later, so a run of small frames does not shift the buffer each time.
 */
#include "apps/host/relay_frame.h"

namespace veq::host {
namespace {

void PutU32(uint32_t value, std::string* out) {
  // Lowest byte first whatever the machine's own order: 300 is 0x12C and becomes 2C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>((value >> shift) & 0xFF));
}

uint32_t GetU32(const char* bytes) {
  uint32_t value = 0;
  // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise be
  // sign-extended and overwrite the higher bits.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[i]);
  return value;
}

}  // namespace

bool EncodeFrame(std::string_view sender, std::string_view receiver, std::string_view text,
                 std::string* out) {
  if (sender.size() > kMaxIdentityBytes || receiver.size() > kMaxIdentityBytes ||
      text.size() > kMaxTextBytes) {
    return false;
  }
  out->reserve(out->size() + kFrameHeaderBytes + sender.size() + receiver.size() + text.size());
  PutU32(static_cast<uint32_t>(sender.size()), out);
  PutU32(static_cast<uint32_t>(receiver.size()), out);
  PutU32(static_cast<uint32_t>(text.size()), out);
  out->append(sender);
  out->append(receiver);
  out->append(text);
  return true;
}

void FrameDecoder::Append(const char* data, size_t length) {
  // Drop the consumed prefix before it grows beyond what is still pending.
  if (start_ > 0 && start_ >= buffer_.size() - start_) {
    // With 1000 bytes buffered and start_ at 600, the 400 pending bytes are moved down; with
    // start_ at 100 nothing moves. The move therefore never copies more than it frees.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(data, length);
}

FrameDecoder::Result FrameDecoder::Next(RelayFrame* frame) {
  if (failed_) return Result::kError;
  if (BufferedBytes() < kFrameHeaderBytes) return Result::kNeedMore;
  const char* header = buffer_.data() + start_;
  const uint32_t senderLength = GetU32(header);
  const uint32_t receiverLength = GetU32(header + 4);
  const uint32_t textLength = GetU32(header + 8);
  // Checked before waiting for the body, so a bad header fails at once instead of making the
  // buffer grow towards its length. The largest valid frame is 12 + 1024 + 1024 + 65536 = 67596
  // bytes.
  if (senderLength > kMaxIdentityBytes || receiverLength > kMaxIdentityBytes ||
      textLength > kMaxTextBytes) {
    failed_ = true;
    return Result::kError;
  }
  const size_t total = kFrameHeaderBytes + senderLength + receiverLength + textLength;
  if (BufferedBytes() < total) return Result::kNeedMore;
  const char* body = header + kFrameHeaderBytes;
  frame->sender.assign(body, senderLength);
  frame->receiver.assign(body + senderLength, receiverLength);
  frame->text.assign(body + senderLength + receiverLength, textLength);
  start_ += total;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return Result::kFrame;
}

}  // namespace veq::host
