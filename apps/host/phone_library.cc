/*
 * Opens the two shared objects and resolves their entry points by name into structs of function
 * pointers. The handles are kept and not closed here, so the pointers stay valid.
 */
#include "apps/host/phone_library.h"

#include <dlfcn.h>

namespace veq::host {
namespace {

std::string LastDlError() {
  // dlerror clears the message it returns, so it is called once, and its null is replaced before a
  // std::string is built from it.
  const char* text = dlerror();
  return text != nullptr ? text : "unknown dl error";
}

}  // namespace

bool LoadComponentsModule(const std::string& path, ComponentsModule* module, std::string* error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    *error = LastDlError();
    return false;
  }
  module->handle = handle;
  // A missing symbol still counts as success and leaves the pointer null, so callers test it
  // before the call.
  module->configure =
      reinterpret_cast<VeqComponentsConfigureFunction>(dlsym(handle, kVeqComponentsConfigureName));
  module->report = reinterpret_cast<VeqComponentsReportFunction>(dlsym(handle, kVeqComponentsReportName));
  return true;
}

bool LoadPhoneLibrary(const std::string& path, PhoneLibrary* library, std::string* error) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    *error = LastDlError();
    return false;
  }
  library->handle = handle;
  library->createPhone = reinterpret_cast<decltype(library->createPhone)>(dlsym(handle, "CreatePhone"));
  library->getPhone = reinterpret_cast<decltype(library->getPhone)>(dlsym(handle, "GetPhone"));
  if (library->createPhone == nullptr || library->getPhone == nullptr) {
    *error = path + " does not export CreatePhone and GetPhone";
    return false;
  }
  return true;
}

}  // namespace veq::host
