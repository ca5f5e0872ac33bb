#include "platform/shared_memory.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

#include "platform/clock.h"

namespace veq::platform {
namespace {

constexpr size_t kRegistrySize = 3072;  // bytes, as the component registry uses

std::string RegistryName() { return std::to_string(ProcessId()) + " PlugMemoryShare"; }

TEST(SharedMemory, TwoOpensOfOneNameShareZeroFilledMemory) {
  const std::string name = RegistryName() + " two opens";
  bool existed = true;
  SectionHandle first = CreateOrOpenSection(name.c_str(), kRegistrySize, &existed);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(existed);
  auto* firstView = static_cast<unsigned char*>(MapSection(first));
  ASSERT_NE(firstView, nullptr);
  for (size_t i = 0; i < kRegistrySize; ++i) ASSERT_EQ(firstView[i], 0) << i;

  SectionHandle second = CreateOrOpenSection(name.c_str(), kRegistrySize, &existed);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(existed);
  auto* secondView = static_cast<unsigned char*>(MapSection(second));
  firstView[kRegistrySize - 1] = 0x5A;
  EXPECT_EQ(secondView[kRegistrySize - 1], 0x5A);

  SectionHandle other = CreateOrOpenSection((name + "!").c_str(), kRegistrySize, &existed);
  EXPECT_FALSE(existed);
  EXPECT_NE(MapSection(other), firstView);

  // Closing every handle keeps the views.
  CloseSection(first);
  CloseSection(second);
  CloseSection(other);
  EXPECT_EQ(secondView[kRegistrySize - 1], 0x5A);
#if !defined(_WIN32)
  // With the last handle the name is free again. (Windows may keep a name
  // while a view of its section exists.)
  SectionHandle again = CreateOrOpenSection(name.c_str(), kRegistrySize, &existed);
  EXPECT_FALSE(existed);
  EXPECT_EQ(static_cast<unsigned char*>(MapSection(again))[kRegistrySize - 1], 0);
  CloseSection(again);
#endif

  EXPECT_EQ(CreateOrOpenSection("zero size", 0, &existed), nullptr);
}

// The module links a platform layer of its own on Windows and shares this
// process's runtime on POSIX: either way it must reach the same section.
TEST(SharedMemory, AnotherModuleOfTheProcessReachesTheSameSection) {
  using OpenInModule = void* (*)(const char*, unsigned, bool*);
#if defined(_WIN32)
  HMODULE module = LoadLibraryA(VEQ_SECTION_MODULE_PATH);
  ASSERT_NE(module, nullptr) << GetLastError();
  auto open = reinterpret_cast<OpenInModule>(reinterpret_cast<void*>(GetProcAddress(module, "OpenSectionInModule")));
#else
  void* module = dlopen(VEQ_SECTION_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto open = reinterpret_cast<OpenInModule>(dlsym(module, "OpenSectionInModule"));
#endif
  ASSERT_NE(open, nullptr);

  const std::string name = RegistryName();
  bool existed = true;
  SectionHandle mine = CreateOrOpenSection(name.c_str(), kRegistrySize, &existed);
  ASSERT_NE(mine, nullptr);
  EXPECT_FALSE(existed);
  auto* view = static_cast<uint32_t*>(MapSection(mine));
  view[3] = 7;  // the registry's entry count

  auto* theirs = static_cast<uint32_t*>(open(name.c_str(), kRegistrySize, &existed));
  ASSERT_NE(theirs, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(theirs[3], 7u);
  theirs[4] = 11;
  EXPECT_EQ(view[4], 11u);
  CloseSection(mine);
#if defined(_WIN32)
  FreeLibrary(module);
#else
  dlclose(module);
#endif
}

#if !defined(_WIN32)
// On POSIX a section is memory of the process itself; on Windows the name is
// the system's, made private by the process id in it.

// The system's shared-memory objects that could stand for a section of
// process `pid` (other programs may have their own there).
std::set<std::string> SystemSectionsOf(pid_t pid) {
  const std::string digits = std::to_string(pid);
  std::set<std::string> names;
  if (DIR* dir = opendir("/dev/shm")) {
    while (dirent* entry = readdir(dir)) {
      const std::string found = entry->d_name;
      if (found.find(digits) != std::string::npos || found.find("Plug") != std::string::npos) {
        names.insert(found);
      }
    }
    closedir(dir);
  }
  return names;
}

// Runs `body` in a child process and returns its exit status (-1 if it did
// not exit normally).
template <typename Body>
int InChild(Body body, pid_t* childId) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  *childId = child;
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(SharedMemory, NothingReachesTheSystemOrAnotherProcess) {
  // A section of this process, with a mark in it.
  const std::string name = RegistryName();
  bool existed = true;
  SectionHandle mine = CreateOrOpenSection(name.c_str(), kRegistrySize, &existed);
  ASSERT_NE(mine, nullptr);
  auto* view = static_cast<unsigned char*>(MapSection(mine));
  view[0] = 1;

  ASSERT_TRUE(SystemSectionsOf(getpid()).empty());
  // A child opening the parent's name finds no section, and its writes stay
  // its own; while it holds a section, the system lists nothing new for it.
  pid_t child = -1;
  const int childResult = InChild([&] {
    bool childExisted = true;
    SectionHandle section = CreateOrOpenSection(name.c_str(), kRegistrySize, &childExisted);
    if (section == nullptr) return 10;
    if (childExisted) return 11;
    auto* childView = static_cast<unsigned char*>(MapSection(section));
    if (childView[0] != 0) return 12;
    childView[1] = 1;
    view[2] = 1;  // the child's copy of the parent's view
    SectionHandle own = CreateOrOpenSection((std::to_string(getpid()) + " PlugMemoryShare").c_str(),
                                            kRegistrySize, &childExisted);
    if (own == nullptr || childExisted) return 13;
    if (!SystemSectionsOf(getpid()).empty() || !SystemSectionsOf(getppid()).empty()) return 14;
    return 0;  // exits with its sections open
  }, &child);
  EXPECT_EQ(childResult, 0);
  EXPECT_EQ(view[1], 0);
  EXPECT_EQ(view[2], 0);
  EXPECT_TRUE(SystemSectionsOf(child).empty());
  EXPECT_TRUE(SystemSectionsOf(getpid()).empty());
  CloseSection(mine);
}
#endif

}  // namespace
}  // namespace veq::platform
