// POSIX implementation of platform/paths.h: there is no drive C:, so a path on
// it is taken relative to the current working directory.
#include "platform/paths.h"

#include <cctype>
#include <string>

namespace veq::platform {

std::string LocalPath(const char* path) {
  if (path == nullptr) return std::string();
  const bool onDriveC = (path[0] == 'C' || path[0] == 'c') && path[1] == ':';
  if (!onDriveC) return path;
  const char* rest = path + 2;
  while (*rest == '/' || *rest == '\\') ++rest;  // "C:/x", "C:\x" and "C:x" alike
  std::string local(rest);
  for (char& c : local) {
    if (c == '\\') c = '/';
  }
  return local;
}

}  // namespace veq::platform
