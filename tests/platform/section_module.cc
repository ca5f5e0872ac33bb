// A separately loaded module that opens a section through the platform runtime.
#include "platform/shared_memory.h"

#if defined(_WIN32)
#define VEQ_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define VEQ_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

VEQ_MODULE_EXPORT void* OpenSectionInModule(const char* name, unsigned size, bool* existed) {
  veq::platform::SectionHandle section = veq::platform::CreateOrOpenSection(name, size, existed);
  if (section == nullptr) return nullptr;
  void* view = veq::platform::MapSection(section);
  veq::platform::CloseSection(section);
  return view;
}
