// Loading a module (a shared library or DLL) as a host does, for tests that
// run on POSIX (dlopen) and on Windows (LoadLibrary) alike.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <string>

namespace veq::test {

// The loaded module, or null (ModuleError tells why).
inline void* LoadModule(const char* path) {
#if defined(_WIN32)
  return reinterpret_cast<void*>(LoadLibraryA(path));
#else
  return dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
}

// The address of an exported name, or null.
inline void* ModuleSymbol(void* module, const char* name) {
  if (module == nullptr) return nullptr;
#if defined(_WIN32)
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
#else
  return dlsym(module, name);
#endif
}

inline std::string ModuleError() {
#if defined(_WIN32)
  return "system error " + std::to_string(GetLastError());
#else
  const char* error = dlerror();
  return error != nullptr ? error : "";
#endif
}

}  // namespace veq::test
