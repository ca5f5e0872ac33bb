// What the component registry holds: components named by a ComponentId, made
// by a factory, and shared by reference counting. The interfaces of the
// audio components themselves are in audio/component_interfaces.h.
//
// Threads: declarations only; see the registry and each component.
#pragma once

#include <cstdint>

namespace veq {

using ComponentId = int32_t;

// Every component's first three operations.
class IComponent {
 public:
  virtual void AddRef() = 0;       // 1
  virtual bool Initialize() = 0;   // 2
  virtual void Release() = 0;      // 3: the holder never touches the instance again

 protected:
  ~IComponent() = default;
};

// A factory makes a new instance, with one reference, and returns the address
// of its IComponent part (the object's address under the single inheritance
// used here); null when it cannot make one.
using ComponentFactory = void* (*)();

}  // namespace veq
