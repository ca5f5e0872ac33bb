// libVEQPhone.so as a host sees it: loaded with dlopen, reached through its
// two exported functions, with the test components module as the process's
// audio components. The registry is opened while the library loads, so the
// order in which the modules are loaded matters; every scenario therefore
// runs in a child process of its own that loads both modules afresh.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "apps/test_components/test_components_control.h"
#include "host/veq_phone.h"

namespace {

using veq::test_components::TestComponentsControl;
using CreatePhoneFunction = IPhone* (*)(IHostMessenger*, const char*, const char*, const char*,
                                         int32_t, IChatSender*);
using GetPhoneFunction = IPhone* (*)();

constexpr unsigned kChildTimeLimit = 60;  // seconds before a hung child is ended

class RecordingHost final : public IHostMessenger {
 public:
  int32_t OnIncomingCall(const char*, const char*, const char*, uint32_t) override { return 0; }
  int32_t OnCallAnswered(const char*, const char*, int32_t) override { return 0; }
  int32_t OnCallConnected(const char*, const char*) override { return 0; }
  int32_t OnCallEnded(const char*, const char*, int32_t) override { return 0; }
  int32_t OnPhoneEvent(const char*, const char*, int32_t code) override {
    codes.push_back(code);
    return 0;
  }
  std::vector<int32_t> codes;
};

class CountingSender final : public IChatSender {
 public:
  int32_t SendChatText(const char*, const char*, const char*, int32_t length) override {
    ++sent;
    return length;
  }
  int sent = 0;
};

// The two modules as the child loaded them.
struct Modules {
  TestComponentsControl* components = nullptr;
  CreatePhoneFunction createPhone = nullptr;
  GetPhoneFunction getPhone = nullptr;
};

enum class LoadOrder { kComponentsFirst, kLibraryFirst };

bool Load(LoadOrder order, Modules* modules) {
  void* components = nullptr;
  void* library = nullptr;
  if (order == LoadOrder::kComponentsFirst) {
    components = dlopen(VEQ_TEST_COMPONENTS_PATH, RTLD_NOW | RTLD_LOCAL);
    library = dlopen(VEQ_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  } else {
    library = dlopen(VEQ_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    components = dlopen(VEQ_TEST_COMPONENTS_PATH, RTLD_NOW | RTLD_LOCAL);
  }
  if (components == nullptr || library == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return false;
  }
  auto control = reinterpret_cast<veq::test_components::TestComponentsControlFunction>(
      dlsym(components, veq::test_components::kTestComponentsControlName));
  modules->createPhone = reinterpret_cast<CreatePhoneFunction>(dlsym(library, "CreatePhone"));
  modules->getPhone = reinterpret_cast<GetPhoneFunction>(dlsym(library, "GetPhone"));
  if (control == nullptr || modules->createPhone == nullptr || modules->getPhone == nullptr) {
    return false;
  }
  modules->components = control();
  return true;
}

// A failed check ends the child with the line's number as its status.
#define CHILD_CHECK(condition)                                                    \
  do {                                                                            \
    if (!(condition)) {                                                           \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      return __LINE__ % 200 + 1;                                                  \
    }                                                                             \
  } while (false)

// In a leak-checking build, the child's leak check (the child ends with _exit,
// which skips the check at exit).
extern "C" int __lsan_do_recoverable_leak_check() __attribute__((weak));
constexpr int kChildLeaked = 250;

// Runs `scenario` in a child process; its result is the child's exit status,
// 0 when every check held.
int RunInChild(int (*scenario)()) {
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    alarm(kChildTimeLimit);
    int result = scenario();
    if (result == 0 && __lsan_do_recoverable_leak_check != nullptr &&
        __lsan_do_recoverable_leak_check() != 0) {
      result = kChildLeaked;
    }
    _exit(result);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ComponentsFirstLifecycle() {
  Modules m;
  CHILD_CHECK(Load(LoadOrder::kComponentsFirst, &m));
  CHILD_CHECK(m.getPhone() == nullptr);

  RecordingHost host;
  CountingSender sender;
  IPhone* phone = m.createPhone(&host, "alice", "room", "127.0.0.1", 6060, &sender);
  CHILD_CHECK(phone != nullptr);
  CHILD_CHECK(m.getPhone() == phone);
  CHILD_CHECK(phone->IsReady());
  CHILD_CHECK(!phone->IsInCall());
  // The codec took one instance of each codec; the pool ten renderers.
  for (const auto& codec : m.components->codecs) CHILD_CHECK(codec.life.made == 1);
  CHILD_CHECK(m.components->render.life.made == 10);

  // A second CreatePhone returns the first phone and sets nothing up again.
  RecordingHost otherHost;
  CHILD_CHECK(m.createPhone(&otherHost, "bob", "hall", nullptr, 0, nullptr) == phone);
  CHILD_CHECK(m.components->render.life.made == 10);

  CHILD_CHECK(phone->Start());
  CHILD_CHECK(m.components->capture.openCalls == 1);
  CHILD_CHECK(host.codes.empty());

  // Destroy gives every component back and clears the singleton.
  CHILD_CHECK(phone->Destroy());
  CHILD_CHECK(m.getPhone() == nullptr);
  CHILD_CHECK(m.components->capture.life.Live() == 0);
  CHILD_CHECK(m.components->render.life.Live() == 0);
  for (const auto& codec : m.components->codecs) CHILD_CHECK(codec.life.Live() == 0);

  // A new phone is built and set up afresh, with a new codec.
  IPhone* again = m.createPhone(&host, "carol", "room", nullptr, 0, &sender);
  CHILD_CHECK(again != nullptr);
  CHILD_CHECK(m.getPhone() == again);
  CHILD_CHECK(again->IsReady());
  for (const auto& codec : m.components->codecs) CHILD_CHECK(codec.life.made == 2);
  CHILD_CHECK(again->Destroy());
  CHILD_CHECK(m.getPhone() == nullptr);
  return 0;
}

int LibraryFirstFindsNoComponents() {
  Modules m;
  CHILD_CHECK(Load(LoadOrder::kLibraryFirst, &m));
  RecordingHost host;
  CountingSender sender;
  // The library opened the section before the components were published, so
  // it finds none of them: the phone cannot be set up without a codec (21), or
  // if it is, cannot start without capture (20).
  IPhone* phone = m.createPhone(&host, "alice", "room", nullptr, 0, &sender);
  if (phone != nullptr) CHILD_CHECK(!phone->Start());
  CHILD_CHECK(host.codes.size() == 1);
  CHILD_CHECK(host.codes[0] == (phone == nullptr ? 21 : 20));
  CHILD_CHECK(m.components->capture.life.made == 0);
  CHILD_CHECK(m.components->render.life.made == 0);
  for (const auto& codec : m.components->codecs) CHILD_CHECK(codec.life.made == 0);
  CHILD_CHECK(m.getPhone() != nullptr);
  CHILD_CHECK(m.getPhone()->Destroy());
  return 0;
}

int FailedSetUpLeavesThePartlySetUpPhone() {
  Modules m;
  CHILD_CHECK(Load(LoadOrder::kComponentsFirst, &m));
  CountingSender sender;
  CHILD_CHECK(m.createPhone(nullptr, "alice", "room", nullptr, 0, &sender) == nullptr);
  IPhone* partial = m.getPhone();
  CHILD_CHECK(partial != nullptr);
  CHILD_CHECK(!partial->IsReady());
  // The next CreatePhone returns it without trying again.
  RecordingHost host;
  CHILD_CHECK(m.createPhone(&host, "alice", "room", nullptr, 0, &sender) == partial);
  CHILD_CHECK(!partial->IsReady());
  CHILD_CHECK(partial->Destroy());
  CHILD_CHECK(m.getPhone() == nullptr);
  return 0;
}

TEST(HostBoundaryTest, ComponentsFirstThenCreateStartDestroyCreate) {
  EXPECT_EQ(0, RunInChild(&ComponentsFirstLifecycle));
}

TEST(HostBoundaryTest, LibraryLoadedFirstFindsNoComponents) {
  EXPECT_EQ(0, RunInChild(&LibraryFirstFindsNoComponents));
}

TEST(HostBoundaryTest, FailedSetUpLeavesThePartlySetUpPhone) {
  EXPECT_EQ(0, RunInChild(&FailedSetUpLeavesThePartlySetUpPhone));
}

}  // namespace
