/*
 * Lends out renderers by pairing each with an in-use flag at the same index; Acquire sets the
 * flag, Release and StopAll clear it.
 */
#include "audio/render_pool.h"

#include <new>

namespace veq {

RenderPool::RenderPool() {
  for (auto& renderer : renderers_) renderer.reset(new (std::nothrow) AudioRenderer());
}

RenderPool::~RenderPool() = default;

AudioRenderer* RenderPool::Acquire() {
  for (int32_t i = 0; i < kRenderPoolSize; ++i) {
    if (!inUse_[i]) {
      inUse_[i] = true;
      return renderers_[i].get();
    }
  }
  return nullptr;
}

bool RenderPool::HasFreePlace() const {
  for (bool used : inUse_) {
    if (!used) return true;
  }
  return false;
}

bool RenderPool::Release(AudioRenderer* renderer) {
  if (renderer == nullptr) return false;
  for (int32_t i = 0; i < kRenderPoolSize; ++i) {
    // Ownership is decided by comparing addresses, so a foreign pointer is not dereferenced.
    if (renderers_[i].get() != renderer) continue;
    inUse_[i] = false;
    if (renderer->IsStarted()) renderer->Stop();
    return true;
  }
  return false;
}

void RenderPool::StopAll() {
  for (int32_t i = 0; i < kRenderPoolSize; ++i) {
    if (renderers_[i] == nullptr) continue;
    // Needs no IsStarted check, since Stop on an idle renderer just returns false.
    renderers_[i]->Stop();
    inUse_[i] = false;
  }
}

void RenderPool::CloseAll() {
  // Must precede Close, which gives up the component that Stop needs.
  StopAll();
  for (auto& renderer : renderers_) {
    if (renderer != nullptr) renderer->Close();
  }
}

}  // namespace veq
