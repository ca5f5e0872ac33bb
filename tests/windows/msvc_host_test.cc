// VEQPhone.dll as a host built by MSVC calls it: by the exported names alone,
// with MSVC's conventions (__cdecl functions, __thiscall members, the
// constructor returning the object), the phone's operations by their position
// in its table, and the host's own Win32 message loop delivering the tick.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>

#include "apps/test_components/test_components_control.h"

namespace {

// What an MSVC host's import of the exported names amounts to.
using CreatePhoneCall = void*(__cdecl*)(void* host, const char* localId, const char* hostChannel,
                                        const char* serverAddress, int32_t serverPort, void* sender);
using GetPhoneCall = void*(__cdecl*)();
using ConstructCall = void*(__attribute__((thiscall))*)(void* self);
using AssignCall = void*(__attribute__((thiscall))*)(void* self, const void* other);
// IPhone's operations by position (1-based, as listed in the header).
using NoArgumentOperation = bool(__attribute__((thiscall))*)(void* self);
using CallOperation = bool(__attribute__((thiscall))*)(void* self, const char* peerId,
                                                         const char* hostChannel, int32_t unused);
constexpr int kCallSlot = 2;
constexpr int kHangUpSlot = 4;
constexpr int kIsReadySlot = 8;
constexpr int kDestroySlot = 11;
constexpr int kStartSlot = 12;
constexpr int32_t kRegisterTimedOut = 118;

// A host's event receiver built with nothing but a table of five entries,
// as a host of another compiler hands it over.
int32_t __attribute__((thiscall)) IgnoreFourArguments(void*, const char*, const char*, const char*, uint32_t) {
  return 0;
}
int32_t __attribute__((thiscall)) IgnoreThreeArguments(void*, const char*, const char*, int32_t) { return 0; }
int32_t __attribute__((thiscall)) IgnoreTwoArguments(void*, const char*, const char*) { return 0; }
int32_t g_events = 0;
int32_t g_lastCode = 0;
int32_t __attribute__((thiscall)) CountEvent(void*, const char*, const char*, int32_t code) {
  ++g_events;
  g_lastCode = code;
  return 0;
}
const void* const kHostTable[] = {reinterpret_cast<const void*>(&IgnoreFourArguments),
                                  reinterpret_cast<const void*>(&IgnoreThreeArguments),
                                  reinterpret_cast<const void*>(&IgnoreTwoArguments),
                                  reinterpret_cast<const void*>(&IgnoreThreeArguments),
                                  reinterpret_cast<const void*>(&CountEvent)};
struct TableOnlyHost {
  const void* const* table = kHostTable;
};

template <typename Function>
Function Export(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

template <typename Function>
Function Slot(void* object, int position) {
  const void* const* table = *static_cast<const void* const* const*>(object);
  return reinterpret_cast<Function>(const_cast<void*>(table[position - 1]));
}

TEST(MsvcHost, ExportedNamesAndConventions) {
  // The components first: the library takes its registry pointer at load.
  ASSERT_NE(LoadLibraryA(VEQ_TEST_COMPONENTS_PATH), nullptr) << GetLastError();
  HMODULE library = LoadLibraryA(VEQ_LIBRARY_PATH);
  ASSERT_NE(library, nullptr) << GetLastError();
  auto createPhone = Export<CreatePhoneCall>(library, "CreatePhone");
  auto getPhone = Export<GetPhoneCall>(library, "GetPhone");
  auto construct = Export<ConstructCall>(library, "??0CVEQPhone@@QAE@XZ");
  auto assign = Export<AssignCall>(library, "??4CVEQPhone@@QAEAAV0@ABV0@@Z");
  ASSERT_NE(createPhone, nullptr);
  ASSERT_NE(getPhone, nullptr);
  ASSERT_NE(construct, nullptr);
  ASSERT_NE(assign, nullptr);

  // The members return the object, as MSVC's caller expects in EAX; a
  // callee that popped the wrong number of bytes would break this frame.
  alignas(4) unsigned char first[4] = {};
  alignas(4) unsigned char second[4] = {};
  EXPECT_EQ(construct(first), first);
  EXPECT_EQ(assign(second, first), second);
  EXPECT_EQ(assign(first, second), first);

  EXPECT_EQ(getPhone(), nullptr);
  TableOnlyHost host;
  void* phone = createPhone(&host, "alice", "room", "127.0.0.1", 6060, &host);
  ASSERT_NE(phone, nullptr);
  EXPECT_EQ(getPhone(), phone);
  EXPECT_TRUE(Slot<NoArgumentOperation>(phone, kIsReadySlot)(phone));
  EXPECT_EQ(g_events, 0);

  // A call whose registration nobody answers: the phone's tick counts the
  // request down on this thread, delivered by a plain Win32 message loop,
  // until the host hears that the registration timed out.
  ASSERT_TRUE(Slot<NoArgumentOperation>(phone, kStartSlot)(phone));
  ASSERT_TRUE(Slot<CallOperation>(phone, kCallSlot)(phone, "bob", "room", 0));
  const UINT_PTR deadline = SetTimer(nullptr, 0, 30000, nullptr);  // only reached when broken
  MSG msg;
  while (g_events == 0 && GetMessageA(&msg, nullptr, 0, 0) > 0) {
    if (msg.message == WM_TIMER && msg.wParam == deadline) break;
    DispatchMessageA(&msg);
  }
  KillTimer(nullptr, deadline);
  EXPECT_EQ(g_events, 1);
  EXPECT_EQ(g_lastCode, kRegisterTimedOut);
  EXPECT_TRUE(Slot<NoArgumentOperation>(phone, kHangUpSlot)(phone));

  EXPECT_TRUE(Slot<NoArgumentOperation>(phone, kDestroySlot)(phone));
  EXPECT_EQ(getPhone(), nullptr);
}

}  // namespace
