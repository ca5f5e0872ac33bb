// RenderPool: ten renderers, made with the pool, each lent to one channel at a
// time. The pool owns its renderers.
//
// Threads: the host's thread and the P2P threads that report a channel's
// state, one at a time (the phone serialises them); no lock.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/audio_renderer.h"

namespace veq {

constexpr int32_t kRenderPoolSize = 10;

class RenderPool {
 public:
  // Makes a renderer for every place; one that cannot be made leaves its
  // place empty.
  RenderPool();
  ~RenderPool();

  RenderPool(const RenderPool&) = delete;
  RenderPool& operator=(const RenderPool&) = delete;

  // Lends the first place not in use, from place 0 up: its renderer, or null
  // for an empty place. Null when all places are in use.
  AudioRenderer* Acquire();

  // Whether a place is not in use, so that Acquire would lend one.
  bool HasFreePlace() const;

  // Takes a renderer back, stopping it when it is started. False for null or
  // for a renderer that is not the pool's; nothing changes then.
  bool Release(AudioRenderer* renderer);

  // Stops every renderer and takes it back.
  void StopAll();

  // StopAll, then closes every renderer.
  void CloseAll();

 private:
  std::unique_ptr<AudioRenderer> renderers_[kRenderPoolSize];
  bool inUse_[kRenderPoolSize] = {};
};

}  // namespace veq
