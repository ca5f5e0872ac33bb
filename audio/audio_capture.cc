#include "audio/audio_capture.h"

#include <new>

#include "support/component_registry.h"

namespace veq {

AudioCapture::~AudioCapture() { Close(); }

bool AudioCapture::Open() {
  if (component_ != nullptr) return false;
  // The block must outlive the component, which may write into it until it is
  // released; Close frees it only after the release.
  frameBlock_ = new (std::nothrow) uint8_t[kCaptureBlockBytes]();
  if (frameBlock_ == nullptr) return false;
  component_ = static_cast<ICaptureComponent*>(GetComponent(kCaptureComponentId, true));
  if (component_ == nullptr) {
    Close();
    return false;
  }
  component_->SetBuffers(frameBlock_);
  ready_ = component_->Open(0, frameBlock_);
  return true;
}

bool AudioCapture::Close() {
  if (component_ != nullptr) {
    ICaptureComponent* component = component_;
    component_ = nullptr;
    component->Release();
  }
  delete[] frameBlock_;
  frameBlock_ = nullptr;
  ready_ = false;
  started_ = false;
  return true;
}

bool AudioCapture::Start(ICaptureSink* sink) {
  if (!ready_) return false;
  if (!component_->Start(sink)) return false;
  started_ = true;
  return true;
}

bool AudioCapture::Stop() {
  started_ = false;
  if (component_ == nullptr) return false;
  return component_->Stop();
}

}  // namespace veq
