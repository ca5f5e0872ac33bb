/*
 * Checks how LocalPath turns given paths into local ones, with a separate expectation for Windows
 * and for other systems.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace veq::platform {
namespace {

#if defined(_WIN32)
TEST(Paths, EveryPathIsLeftAsItIs) {
  for (const char* path : {"C:/xxx.log", "C:/log1.txt", "c:\\logs\\a.txt", "D:/a.txt", "x.log", ""}) {
    EXPECT_EQ(LocalPath(path), path);
  }
  EXPECT_EQ(LocalPath(nullptr), "");
}
#else
// The drive prefix is matched in either case and with or without a slash after it: "C:x.log" and
// "c:/xxx.log" both become relative names, and backslashes after the prefix turn into slashes.
TEST(Paths, DriveCMapsToTheWorkingDirectory) {
  const struct {
    const char* given;
    const char* local;
  } cases[] = {
      {"C:/xxx.log", "xxx.log"},
      {"C:/log1.txt", "log1.txt"},
      {"c:/xxx.log", "xxx.log"},
      {"C:\\logs\\a.txt", "logs/a.txt"},
      {"C:x.log", "x.log"},
      {"/var/log/a.txt", "/var/log/a.txt"},  // not on drive C: left as it is
      {"D:/a.txt", "D:/a.txt"},
      {"x.log", "x.log"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalPath(c.given), c.local) << c.given;
  // A null path gives an empty string, as on Windows.
  EXPECT_EQ(LocalPath(nullptr), "");
}
#endif

}  // namespace
}  // namespace veq::platform
