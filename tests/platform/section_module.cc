// A separately loaded module that opens a section through the platform runtime.
#include "platform/shared_memory.h"

extern "C" __attribute__((visibility("default"))) void* OpenSectionInModule(const char* name, unsigned size,
                                                                             bool* existed) {
  veq::platform::SectionHandle section = veq::platform::CreateOrOpenSection(name, size, existed);
  if (section == nullptr) return nullptr;
  void* view = veq::platform::MapSection(section);
  veq::platform::CloseSection(section);
  return view;
}
