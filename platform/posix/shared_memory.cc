// POSIX implementation of platform/shared_memory.h.
//
// A section is scoped to one process, and every module of the process links
// this one runtime, so the name table lives here, in the process's own memory,
// and a section is plain zero-filled memory of the process. Nothing is ever
// registered with the system: a section of a dead process (same pid or not)
// cannot be met, and nothing is left behind however the process ends.
//
// Threads: any. The name table, every section's handle count and its mapped
// flag are guarded by the table's mutex; the memory itself has no lock.
#include "platform/shared_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <new>
#include <string>

#include "platform/mutex.h"

namespace veq::platform {
namespace {

struct Section;

struct NameTable {
  Mutex mutex;
  std::map<std::string, Section*> byName GUARDED_BY(mutex);
  pid_t owner GUARDED_BY(mutex) = 0;  // the process the names belong to
};

// Made once and never destroyed, so that modules may still close handles from
// their static destructors.
NameTable& Names() {
  static NameTable* table = new NameTable;
  return *table;
}

struct Section {
  std::string name;  // empty for an unnamed section
  void* memory;
  size_t size;
  int handles GUARDED_BY(Names().mutex) = 0;
  // Once mapped, the memory stays for the life of the process.
  bool mapped GUARDED_BY(Names().mutex) = false;
};

}  // namespace

struct SectionObject {
  Section* section;
};

SectionHandle CreateOrOpenSection(const char* name, size_t size, bool* existed) {
  if (existed != nullptr) *existed = false;
  MutexLock hold(&Names().mutex);
  // A child made by fork inherits a copy of the table; its names are the
  // parent's, not its own, so the child starts with an empty table.
  if (Names().owner != getpid()) {
    Names().byName.clear();
    Names().owner = getpid();
  }
  const std::string key = name != nullptr ? name : "";
  Section* section = nullptr;
  if (!key.empty()) {
    auto found = Names().byName.find(key);
    if (found != Names().byName.end()) section = found->second;
  }
  const bool opened = section != nullptr;
  if (!opened) {
    if (size == 0) return nullptr;
    // Anonymous private memory is zero-filled and belongs to this process alone.
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    section = new (std::nothrow) Section{key, memory, size};
    if (section == nullptr) {
      munmap(memory, size);
      return nullptr;
    }
  }
  auto* handle = new (std::nothrow) SectionObject{section};
  if (handle == nullptr) {
    if (!opened) {
      munmap(section->memory, section->size);
      delete section;
    }
    return nullptr;
  }
  ++section->handles;
  if (!opened && !key.empty()) Names().byName.emplace(key, section);
  if (existed != nullptr) *existed = opened;
  return handle;
}

void* MapSection(SectionHandle handle) {
  if (handle == nullptr) return nullptr;
  MutexLock hold(&Names().mutex);
  handle->section->mapped = true;
  return handle->section->memory;
}

void CloseSection(SectionHandle handle) {
  if (handle == nullptr) return;
  Section* section = handle->section;
  delete handle;
  MutexLock hold(&Names().mutex);
  if (--section->handles > 0) return;
  // The last handle takes the name with it; views keep the memory.
  if (!section->name.empty()) {
    auto found = Names().byName.find(section->name);
    if (found != Names().byName.end() && found->second == section) Names().byName.erase(found);
  }
  if (!section->mapped) munmap(section->memory, section->size);
  delete section;
}

}  // namespace veq::platform
