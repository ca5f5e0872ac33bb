// What every test component shares: the control object of the module, the
// reference count with its life counters, and the factory template.
//
// Threads: AddRef and Release may be called from any thread; the count is
// atomic.
#pragma once

#include <atomic>
#include <new>

#include "apps/test_components/test_components_control.h"
#include "audio/component_interfaces.h"

namespace veq::test_components {

// The module's one control object.
TestComponentsControl& Control();

template <typename Interface>
class TestComponent : public Interface {
 public:
  explicit TestComponent(LifeControl& life) : life_(life) {}

  void AddRef() override {
    life_.addRefs++;
    references_++;
  }
  bool Initialize() override {
    life_.initializeCalls++;
    return !life_.initializeFails;
  }
  void Release() override {
    life_.releases++;
    if (--references_ == 0) Destroy();
  }

 protected:
  virtual ~TestComponent() { life_.destroyed++; }
  // Ends the instance once its last reference is gone.
  virtual void Destroy() { delete this; }

 private:
  LifeControl& life_;
  std::atomic<int32_t> references_{1};
};

// A factory's body: a new component with one reference, or null when the
// factory is steered to fail.
template <typename Component, typename... Arguments>
void* MakeComponent(LifeControl& life, Arguments&&... arguments) {
  if (life.factoryFails) return nullptr;
  auto* component = new (std::nothrow) Component(static_cast<Arguments&&>(arguments)...);
  if (component == nullptr) return nullptr;
  life.made++;
  return static_cast<IComponent*>(component);
}

void* MakeCapture();
void* MakeRender();
void* MakeCodec1();
void* MakeCodec2();
void* MakeCodec3();

}  // namespace veq::test_components
