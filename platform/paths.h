// File paths that name Windows drives.
//
// The system writes its logs to "C:/xxx.log" and "C:/log1.txt". Where there is
// no drive C:, a path on drive C: maps to the process's current working
// directory: "C:/xxx.log" is "xxx.log" there ("c:", back slashes and "C:x"
// alike; back slashes after the drive become slashes). This is the one place
// where drive paths are resolved. Other paths are left as they are. On
// Windows every path is a real path and is left as it is.
#pragma once

#include "platform/export.h"

#include <string>

namespace veq::platform {

VEQ_PLATFORM_API std::string LocalPath(const char* path);

}  // namespace veq::platform
