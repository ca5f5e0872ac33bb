// The chat relay's framing on a hostile byte stream: the first input byte
// chooses how the stream is cut into reads, the rest is the stream. Checks
// that each decoded frame is exactly the bytes it consumed (re-encoding it
// gives them back), that fields stay within their limits, that the cut does
// not change what is decoded, and that an error is final.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/host/relay_frame.h"
#include "tests/fuzz/fuzz_script.h"

namespace {

using veq::test::Fail;
using veq::host::FrameDecoder;
using veq::host::RelayFrame;

struct Decoded {
  std::vector<std::string> frames;  // each re-encoded
  bool failed = false;
};

// Takes every frame the decoder has, checking each against the stream.
void Drain(FrameDecoder* decoder, const std::string& stream, size_t fed, size_t* consumed,
           Decoded* out) {
  for (;;) {
    RelayFrame frame;
    const FrameDecoder::Result result = decoder->Next(&frame);
    if (result == FrameDecoder::Result::kError) {
      out->failed = true;
      if (decoder->Next(&frame) != FrameDecoder::Result::kError) Fail("an error is not final");
      return;
    }
    if (result == FrameDecoder::Result::kNeedMore) {
      if (decoder->BufferedBytes() != fed - *consumed) Fail("buffered bytes miscounted");
      return;
    }
    if (frame.sender.size() > veq::host::kMaxIdentityBytes ||
        frame.receiver.size() > veq::host::kMaxIdentityBytes ||
        frame.text.size() > veq::host::kMaxTextBytes) {
      Fail("a field beyond its limit");
    }
    std::string encoded;
    if (!veq::host::EncodeFrame(frame.sender, frame.receiver, frame.text, &encoded)) {
      Fail("a decoded frame does not encode");
    }
    if (stream.compare(*consumed, encoded.size(), encoded) != 0) {
      Fail("a frame differs from the bytes it consumed");
    }
    *consumed += encoded.size();
    out->frames.push_back(std::move(encoded));
  }
}

Decoded DecodeInPieces(const std::string& stream, uint8_t cut) {
  FrameDecoder decoder;
  Decoded out;
  size_t fed = 0;
  size_t consumed = 0;
  // Read sizes cycle through a pattern chosen by `cut`: 1 byte reads, the
  // relay's chunk size, and sizes that split headers.
  const size_t step = 1 + (cut % 29);
  size_t piece = step;
  while (fed < stream.size() && !out.failed) {
    const size_t size = cut == 0 ? veq::host::kRelayReadChunkBytes : piece;
    const size_t take = size < stream.size() - fed ? size : stream.size() - fed;
    decoder.Append(stream.data() + fed, take);
    fed += take;
    Drain(&decoder, stream, fed, &consumed, &out);
    piece = piece * 7 % 97 + step;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Decoded pieces = DecodeInPieces(stream, data[0]);
  const Decoded whole = DecodeInPieces(stream, 0);
  if (pieces.failed != whole.failed || pieces.frames != whole.frames) {
    Fail("the cut of the stream changed what was decoded");
  }
  return 0;
}
