// Named shared-memory sections, scoped to the calling process.
//
// Every module of one process that opens the same name reaches the same memory;
// a process never opens a section that a dead process with the same pid left
// behind, and nothing is left in the system after the process exits.
//
// On POSIX the names are kept by this runtime, which every module of a process
// shares, and a section is memory of the process itself: no name is ever given
// to the system, so nothing can be left behind, not even by a crash, and no
// other process (a child made by fork included) can open a section. Every view
// of one section is the same address.
//
// On Windows a section is the system's paging-file mapping under the name as
// given, so that modules built by other compilers find it; the caller keeps it
// to the process by putting the process id into the name. The system frees a
// section with its last handle and view, so nothing outlives the process.
// Each MapSection is a view of its own, at an address of its own; a view may
// keep the name alive after the last handle is closed.
//
// Threads: any; the section's content has no lock.
#pragma once

#include "platform/export.h"

#include <cstddef>

namespace veq::platform {

struct SectionObject;
using SectionHandle = SectionObject*;

// Creates the section `name` of `size` bytes, zero-filled, or opens it when it
// exists already in this process (`*existed` tells which; an existing section
// keeps its own size). A null or empty name makes a section nobody else can
// open. A name lives as long as a handle of it is open. Null on failure.
VEQ_PLATFORM_API SectionHandle CreateOrOpenSection(const char* name, size_t size, bool* existed);

// Maps the whole section; the view stays valid for the life of the process,
// also after CloseSection. Null on failure.
VEQ_PLATFORM_API void* MapSection(SectionHandle section);

// Closes the handle; views stay valid.
VEQ_PLATFORM_API void CloseSection(SectionHandle section);

}  // namespace veq::platform
