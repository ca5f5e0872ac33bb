// Named shared-memory sections, scoped to the calling process.
//
// Every module of one process that opens the same name reaches the same memory;
// a process never opens a section that a dead process with the same pid left
// behind, and nothing is left in the system after the process exits.
//
// Threads: any; the section's content has no lock.
#pragma once

#include "platform/export.h"

#include <cstddef>

namespace veq::platform {

struct SectionObject;
using SectionHandle = SectionObject*;

// Creates the section `name` of `size` bytes, zero-filled, or opens it when it
// exists already in this process (`*existed` tells which). Null on failure.
VEQ_PLATFORM_API SectionHandle CreateOrOpenSection(const char* name, size_t size, bool* existed);

// Maps the whole section; the view stays valid for the life of the process,
// also after CloseSection. Null on failure.
VEQ_PLATFORM_API void* MapSection(SectionHandle section);

// Closes the handle; views stay valid.
VEQ_PLATFORM_API void CloseSection(SectionHandle section);

}  // namespace veq::platform
