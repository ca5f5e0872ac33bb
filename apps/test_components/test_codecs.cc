// The three test codecs, one of each form: identity copies unless steered
// (test_components_control.h, CodecMode).
//
// Threads: Encode and Decode may run on two threads at once; the codecs keep
// no state besides the atomic counters of the control object.
#include <cstring>

#include "apps/test_components/test_component_base.h"

namespace veq::test_components {

namespace {

// The output of one call in the steered mode: its length, or a negative
// "no output" for kFail. Writes what a successful call produces.
int32_t Produce(CodecControl& control, const uint8_t* input, int32_t inputLength,
                uint8_t* output, int32_t outputLimit) {
  control.lastInputLength = inputLength;
  const CodecMode mode = control.mode;
  if (mode == CodecMode::kFail) return control.value;
  if (mode == CodecMode::kFixed) {
    const int32_t length = control.value;
    if (length > 0) std::memset(output, 0xA5, static_cast<size_t>(length < outputLimit ? length : outputLimit));
    return length;
  }
  if (inputLength <= 0 || input == nullptr) return 0;
  const int32_t length = inputLength < outputLimit ? inputLength : outputLimit;
  std::memcpy(output, input, static_cast<size_t>(length));
  return length;
}

CodecControl& CodecOf(int32_t index) { return Control().codecs[index]; }

class TestCodecWithCell final : public TestComponent<ICodecWithLengthCell> {
 public:
  TestCodecWithCell() : TestComponent(CodecOf(0).life) {}

  bool Encode(const uint8_t* input, int32_t inputLength, uint8_t* output,
              int32_t* outputLength) override {
    CodecOf(0).encodeCalls++;
    return Run(input, inputLength, output, kMaxEncodedBytes, outputLength);
  }
  bool Decode(const uint8_t* input, int32_t inputLength, uint8_t* output,
              int32_t* outputLength) override {
    CodecOf(0).decodeCalls++;
    return Run(input, inputLength, output, kMaxDecodedBytes, outputLength);
  }

 protected:
  ~TestCodecWithCell() override { CodecOf(0).releaseStamp = ++Control().releaseClock; }

 private:
  static bool Run(const uint8_t* input, int32_t inputLength, uint8_t* output, int32_t limit,
                  int32_t* outputLength) {
    CodecControl& control = CodecOf(0);
    const int32_t length = Produce(control, input, inputLength, output, limit);
    if (outputLength != nullptr) *outputLength = length;
    if (control.mode == CodecMode::kFail) return false;
    return length > 0;
  }
};

class TestCodecWithResult final : public TestComponent<ICodecWithResult> {
 public:
  explicit TestCodecWithResult(int32_t index) : TestComponent(CodecOf(index).life), index_(index) {}

  int32_t Encode(const uint8_t* input, int32_t inputLength, uint8_t* output) override {
    CodecOf(index_).encodeCalls++;
    return Produce(CodecOf(index_), input, inputLength, output, kMaxEncodedBytes);
  }
  int32_t Decode(const uint8_t* input, int32_t inputLength, uint8_t* output) override {
    CodecOf(index_).decodeCalls++;
    return Produce(CodecOf(index_), input, inputLength, output, kMaxDecodedBytes);
  }

 protected:
  ~TestCodecWithResult() override { CodecOf(index_).releaseStamp = ++Control().releaseClock; }

 private:
  const int32_t index_;
};

}  // namespace

void* MakeCodec1() { return MakeComponent<TestCodecWithCell>(CodecOf(0).life); }
void* MakeCodec2() { return MakeComponent<TestCodecWithResult>(CodecOf(1).life, 1); }
void* MakeCodec3() { return MakeComponent<TestCodecWithResult>(CodecOf(2).life, 2); }

}  // namespace veq::test_components
