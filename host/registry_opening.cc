// Opens the component registry while the library loads, before any export can
// be called: the library takes its registry pointer from the section now, so
// the components modules that publish a table must be loaded before it.
#include "support/component_registry.h"

namespace {

struct RegistryOpening {
  RegistryOpening() { veq::RegisterComponent(0, nullptr); }
};

const RegistryOpening registryOpening;

}  // namespace
