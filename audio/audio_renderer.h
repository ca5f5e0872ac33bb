// AudioRenderer: one render component (kRenderComponentId), opened when the
// renderer is made, for playing one channel's received audio.
//
// Threads: Write runs on the P2P dispatcher thread; the other operations run
// on the host's thread or on a P2P thread that reports a channel's state. The
// renderer takes no lock: the phone never runs two of its operations at once.
#pragma once

#include <cstdint>

#include "audio/component_interfaces.h"

namespace veq {

class IAudioRenderer {
 public:
  virtual bool Start() = 0;                                       // 1
  virtual bool Write(const uint8_t* samples, int32_t length) = 0;  // 2
  virtual bool Reserved3(intptr_t unused) = 0;                    // 3: always false
  virtual bool Close() = 0;                                       // 4
  virtual bool IsStarted() = 0;                                   // 5
  virtual bool Stop() = 0;                                        // 6

 protected:
  ~IAudioRenderer() = default;
};

class AudioRenderer final : public IAudioRenderer {
 public:
  // Takes a fresh render component and opens it with (0, 0, 1, 0).
  AudioRenderer();
  // Releases the component, opened or not.
  ~AudioRenderer();

  AudioRenderer(const AudioRenderer&) = delete;
  AudioRenderer& operator=(const AudioRenderer&) = delete;

  // True at once when started; else the component's Start when opened.
  bool Start() override;
  // The component's Write when opened, else false.
  bool Write(const uint8_t* samples, int32_t length) override;
  bool Reserved3(intptr_t unused) override { return false; }
  // Releases an opened component (true); false when none is open.
  bool Close() override;
  bool IsStarted() override { return started_; }
  // The component's Stop when started, else false; not started afterwards.
  bool Stop() override;

  bool IsOpened() const { return opened_; }

 private:
  IRenderComponent* component_ = nullptr;
  bool opened_ = false;   // the component's Open succeeded
  bool started_ = false;  // the component's Start succeeded, no Stop since
};

}  // namespace veq
