// Windows form of phone_library.h: LoadLibraryA and GetProcAddress. A DLL's
// exports are process-wide already, so the components DLL needs no global
// flag for the library to reach it.
#include "apps/host/phone_library.h"

#include <windows.h>

namespace veq::host {
namespace {

std::string LastLoadError(const std::string& path) {
  return "LoadLibrary " + path + " failed with error " + std::to_string(GetLastError());
}

template <typename Function>
Function Find(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

bool LoadComponentsModule(const std::string& path, ComponentsModule* module, std::string* error) {
  HMODULE handle = LoadLibraryA(path.c_str());
  if (handle == nullptr) {
    *error = LastLoadError(path);
    return false;
  }
  module->handle = handle;
  module->configure = Find<VeqComponentsConfigureFunction>(handle, kVeqComponentsConfigureName);
  module->report = Find<VeqComponentsReportFunction>(handle, kVeqComponentsReportName);
  return true;
}

bool LoadPhoneLibrary(const std::string& path, PhoneLibrary* library, std::string* error) {
  HMODULE handle = LoadLibraryA(path.c_str());
  if (handle == nullptr) {
    *error = LastLoadError(path);
    return false;
  }
  library->handle = handle;
  library->createPhone = Find<decltype(library->createPhone)>(handle, "CreatePhone");
  library->getPhone = Find<decltype(library->getPhone)>(handle, "GetPhone");
  if (library->createPhone == nullptr || library->getPhone == nullptr) {
    *error = path + " does not export CreatePhone and GetPhone";
    return false;
  }
  return true;
}

}  // namespace veq::host
