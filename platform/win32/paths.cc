// Win32 implementation of platform/paths.h: drive C: exists, so a path on it
// is a real path and is left as it is.
#include "platform/paths.h"

#include <string>

namespace veq::platform {

std::string LocalPath(const char* path) { return path != nullptr ? std::string(path) : std::string(); }

}  // namespace veq::platform
