// Loading the two modules veq-host needs: an audio components module first
// (its components must be registered before the phone looks for them), then
// the phone library. Neither is ever unloaded: the library's threads run until
// the process ends.
//
// Threads: called on the host thread before anything else runs.
#pragma once

#include <cstdint>
#include <string>

#include "apps/components_api.h"
#include "host/veq_phone.h"

namespace veq::host {

struct ComponentsModule {
  void* handle = nullptr;
  // Both optional in a module; null when it does not export them.
  VeqComponentsConfigureFunction configure = nullptr;
  VeqComponentsReportFunction report = nullptr;
};

struct PhoneLibrary {
  void* handle = nullptr;
  IPhone* (*createPhone)(IHostMessenger* host, const char* localId, const char* hostChannel,
                         const char* serverAddress, int32_t serverPort,
                         IChatSender* sender) = nullptr;
  IPhone* (*getPhone)() = nullptr;
};

// dlopen's with RTLD_NOW | RTLD_GLOBAL, so that the library can reach the
// module's symbols too.
bool LoadComponentsModule(const std::string& path, ComponentsModule* module, std::string* error);

// dlopen's the library and finds CreatePhone and GetPhone.
bool LoadPhoneLibrary(const std::string& path, PhoneLibrary* library, std::string* error);

}  // namespace veq::host
