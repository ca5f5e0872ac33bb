// Win32 implementation of platform/shared_memory.h on file mappings backed by
// the paging file.
//
// The name goes to the system as it is, so that modules built by any
// compiler find the section by the name alone; the caller makes it private
// to the process by putting the process id into it. A section lives while a
// handle or a view of it is open, so nothing outlives the process.
//
// Threads: any; the system serialises creation and opening.
#include "platform/shared_memory.h"

#include <windows.h>

#include <cstdint>

namespace veq::platform {

SectionHandle CreateOrOpenSection(const char* name, size_t size, bool* existed) {
  if (existed != nullptr) *existed = false;
  const bool named = name != nullptr && *name != '\0';
  if (size == 0) {
    // Opening needs no size, creating does: only an existing name can be opened.
    if (!named) return nullptr;
    HANDLE opened = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
    if (opened != nullptr && existed != nullptr) *existed = true;
    return reinterpret_cast<SectionHandle>(opened);
  }
  const uint64_t bytes = size;
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                      static_cast<DWORD>(bytes >> 32), static_cast<DWORD>(bytes),
                                      named ? name : nullptr);
  if (section == nullptr) return nullptr;
  if (existed != nullptr) *existed = GetLastError() == ERROR_ALREADY_EXISTS;
  return reinterpret_cast<SectionHandle>(section);
}

void* MapSection(SectionHandle section) {
  if (section == nullptr) return nullptr;
  // Every call maps a new view; views are never unmapped, so each stays valid
  // for the life of the process, also after the handle is closed.
  return MapViewOfFile(reinterpret_cast<HANDLE>(section), FILE_MAP_ALL_ACCESS, 0, 0, 0);
}

void CloseSection(SectionHandle section) {
  if (section != nullptr) CloseHandle(reinterpret_cast<HANDLE>(section));
}

}  // namespace veq::platform
