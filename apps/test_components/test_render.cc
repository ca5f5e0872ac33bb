// The test render component: counts what it is given, keeps the last write
// and tells the sources of test frames apart.
//
// Threads: Write runs on the library's data thread, the other operations on
// its control threads; counters are atomics, the source table is guarded by
// the control object's lock.
#include <cstring>

#include "apps/test_components/test_component_base.h"

namespace veq::test_components {

namespace {

void CountFrame(TestComponentsControl& control, const uint8_t* samples, int32_t length) {
  FrameView frame;
  const bool recognised = ReadFrame(samples, length, &frame);
  if (recognised) control.framesRendered++;
  else control.unrecognisedWrites++;

  platform::MutexLock hold(&control.lock);
  const int32_t kept = length < kMaxDecodedBytes ? length : kMaxDecodedBytes;
  std::memcpy(control.lastWrite, samples, static_cast<size_t>(kept));
  control.lastWriteLength = kept;
  if (!recognised) return;

  SourceStats* stats = nullptr;
  for (int32_t i = 0; i < control.sourceCount && stats == nullptr; ++i) {
    if (std::strncmp(control.sources[i].tag, frame.tag, kFrameTagBytes) == 0) {
      stats = &control.sources[i];
    }
  }
  if (stats == nullptr) {
    if (control.sourceCount == kMaxSources) return;
    stats = &control.sources[control.sourceCount++];
    std::memcpy(stats->tag, frame.tag, sizeof(stats->tag));
  } else if (frame.sequence != stats->lastSequence + 1) {
    stats->gaps++;
  }
  stats->frames++;
  stats->lastSequence = frame.sequence;
  if (!frame.intact) stats->damaged++;
}

class TestRender final : public TestComponent<IRenderComponent> {
 public:
  TestRender() : TestComponent(Control().render.life) {}

  bool Open(int32_t a, int32_t b, int32_t c, int32_t d) override {
    RenderControl& control = Control().render;
    control.openCalls++;
    control.openArguments[0] = a;
    control.openArguments[1] = b;
    control.openArguments[2] = c;
    control.openArguments[3] = d;
    return !control.openFails;
  }

  bool Start() override {
    Control().render.startCalls++;
    return !Control().render.startFails;
  }

  bool Write(const uint8_t* samples, int32_t length) override {
    RenderControl& control = Control().render;
    control.writeCalls++;
    if (samples == nullptr || length < 0) return false;
    control.bytesWritten += length;
    CountFrame(Control(), samples, length);
    return !control.writeFails;
  }

  bool Stop() override {
    Control().render.stopCalls++;
    return !Control().render.stopFails;
  }
};

}  // namespace

void* MakeRender() { return MakeComponent<TestRender>(Control().render.life); }

}  // namespace veq::test_components
