#include "audio/audio_renderer.h"

#include "support/component_registry.h"

namespace veq {

namespace {

// The values the render component's Open is given.
constexpr int32_t kRenderOpenArguments[4] = {0, 0, 1, 0};

}  // namespace

AudioRenderer::AudioRenderer()
    : component_(static_cast<IRenderComponent*>(GetComponent(kRenderComponentId, true))) {
  if (component_ != nullptr) {
    opened_ = component_->Open(kRenderOpenArguments[0], kRenderOpenArguments[1],
                               kRenderOpenArguments[2], kRenderOpenArguments[3]);
  }
}

AudioRenderer::~AudioRenderer() {
  if (opened_) {
    Close();
  } else if (component_ != nullptr) {
    // A component that never opened is still ours to give up.
    IRenderComponent* component = component_;
    component_ = nullptr;
    component->Release();
  }
}

bool AudioRenderer::Start() {
  if (started_ && opened_) return true;
  if (!opened_ || !component_->Start()) return false;
  started_ = true;
  return true;
}

bool AudioRenderer::Write(const uint8_t* samples, int32_t length) {
  if (!opened_) return false;
  return component_->Write(samples, length);
}

bool AudioRenderer::Close() {
  if (component_ == nullptr || !opened_) return false;
  IRenderComponent* component = component_;
  component_ = nullptr;
  opened_ = false;
  // Without its component the renderer plays nothing, so it is not started.
  started_ = false;
  component->Release();
  return true;
}

bool AudioRenderer::Stop() {
  const bool wasStarted = started_;
  started_ = false;
  if (component_ == nullptr || !wasStarted) return false;
  return component_->Stop();
}

}  // namespace veq
