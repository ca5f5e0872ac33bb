// What every audio component shares: the reference count of AddRef and
// Release, and the factory template.
//
// Threads: AddRef and Release may be called from any thread; the count is
// atomic. The instance ends with its last reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "audio/component_interfaces.h"

namespace veq::audio_components {

template <typename Interface>
class Component : public Interface {
 public:
  void AddRef() override { references_++; }
  void Release() override {
    if (--references_ == 0) Destroy();
  }

 protected:
  virtual ~Component() = default;
  // Ends the instance once its last reference is gone.
  virtual void Destroy() { delete this; }

 private:
  std::atomic<int32_t> references_{1};
};

// Tells the user why a component cannot work, on standard error: the
// library shows nothing itself, and a host learns only that it failed.
inline void TellProblem(const char* role, const std::string& why) {
  std::fprintf(stderr, "veq-audio: %s: %s\n", role, why.c_str());
}

// A factory's body: a new component with one reference, or null.
template <typename Concrete>
void* MakeComponent() {
  auto* component = new (std::nothrow) Concrete;
  return component == nullptr ? nullptr : static_cast<IComponent*>(component);
}

}  // namespace veq::audio_components
