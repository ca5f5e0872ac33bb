// The component registry against sections of its own: each test opens the
// section of a process id no other test uses, so the modules it plays (the
// library, a components module) meet only each other.
#include "support/component_registry.h"

#include <gtest/gtest.h>

#include <cstddef>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/shared_memory.h"

namespace veq {
namespace {

class FakeComponent final : public IComponent {
 public:
  void AddRef() override { ++addRefs; }
  bool Initialize() override {
    ++initializeCalls;
    return initializeResult;
  }
  void Release() override { ++releases; }

  int addRefs = 0;
  int initializeCalls = 0;
  int releases = 0;
  bool initializeResult = true;
};

// A factory with counters: Factory<N> makes FactoryState<N>'s instances in turn.
struct FactoryState {
  int calls = 0;
  bool returnsNull = false;
  bool initializeResult = true;
  FakeComponent made[4];

  void Reset() { *this = FactoryState(); }
};

template <int N>
FactoryState& State() {
  static FactoryState state;
  return state;
}

template <int N>
void* Factory() {
  FactoryState& state = State<N>();
  const int index = state.calls++ % 4;
  if (state.returnsNull) return nullptr;
  state.made[index].initializeResult = state.initializeResult;
  return static_cast<IComponent*>(&state.made[index]);
}

// Process ids of this test's sections; none is a real process of this run.
// Each test process has a range of its own: on Windows the section names are
// the system's, seen by the test processes that run beside this one.
uint32_t FreshProcessId() {
  static uint32_t next = 3000000000u + platform::ProcessId() % 1000000u * 1000u;
  return next++;
}

// Opens a section the way another module of the process would.
ComponentSection* OpenSectionOf(uint32_t processId, bool* existed) {
  char name[kComponentSectionNameBytes];
  EXPECT_TRUE(FormatComponentSectionName(processId, name, sizeof(name)));
  platform::SectionHandle handle =
      platform::CreateOrOpenSection(name, kComponentSectionBytes, existed);
  if (handle == nullptr) return nullptr;
  auto* view = static_cast<ComponentSection*>(platform::MapSection(handle));
  platform::CloseSection(handle);
  return view;
}

// A registry playing one module of the process: like a module's, it lives
// until the process ends.
ComponentRegistry& Module(uint32_t processId) {
  static auto* modules = new std::vector<std::unique_ptr<ComponentRegistry>>();
  modules->push_back(std::make_unique<ComponentRegistry>(processId));
  return *modules->back();
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    State<1>().Reset();
    State<2>().Reset();
    State<3>().Reset();
  }

  const uint32_t processId_ = FreshProcessId();
};

TEST(SectionNameTest, ProcessIdInDecimalThenSuffix) {
  static const struct {
    uint32_t processId;
    const char* name;
  } cases[] = {
      {1234, "1234 PlugMemoryShare"},
      {0, "0 PlugMemoryShare"},
      {4294967295u, "4294967295 PlugMemoryShare"},
  };
  for (const auto& c : cases) {
    char name[kComponentSectionNameBytes];
    ASSERT_TRUE(FormatComponentSectionName(c.processId, name, sizeof(name)));
    EXPECT_STREQ(c.name, name);
  }
  char small[8];
  EXPECT_FALSE(FormatComponentSectionName(1234, small, sizeof(small)));
  EXPECT_FALSE(FormatComponentSectionName(1234, nullptr, 64));
}

TEST(SectionNameTest, RegistryOfProcess1234OpensItsNamedSection) {
  ComponentRegistry& registry = Module(1234);
  ASSERT_TRUE(registry.Register(0, nullptr));
  bool existed = false;
  ComponentSection* view = OpenSectionOf(1234, &existed);
  ASSERT_NE(nullptr, view);
  EXPECT_TRUE(existed);
  // The creator's header: its view and handle, and no table published.
  EXPECT_NE(0u, view->creatorView);
  EXPECT_NE(0u, view->sectionHandle);
  EXPECT_EQ(0u, view->tableCell);
  EXPECT_EQ(0, view->count);
}

TEST_F(RegistryTest, FirstOpenerHasNoTableAndFindsNothing) {
  ComponentRegistry& library = Module(processId_);
  ASSERT_TRUE(library.Register(0, nullptr));
  EXPECT_EQ(nullptr, library.Cell());
  EXPECT_EQ(nullptr, library.Find(7));
  EXPECT_EQ(nullptr, library.Get(7, true));
}

TEST_F(RegistryTest, LibraryOpeningBeforeThePublisherKeepsFindingNothing) {
  ComponentRegistry& library = Module(processId_);
  ASSERT_TRUE(library.Register(0, nullptr));

  ComponentRegistry& components = Module(processId_);
  const ComponentRegistration list[] = {{7, &Factory<1>}};
  ASSERT_TRUE(components.Publish(list, 1));
  EXPECT_NE(nullptr, components.Find(7));

  // The library took its pointer at load, when there was no table.
  EXPECT_EQ(nullptr, library.Find(7));
  EXPECT_EQ(nullptr, library.Get(7, true));
  EXPECT_EQ(0, State<1>().calls);

  // A module opening the section afterwards finds the published table.
  ComponentRegistry& later = Module(processId_);
  ASSERT_TRUE(later.Register(0, nullptr));
  EXPECT_EQ(components.Cell(), later.Cell());
  EXPECT_NE(nullptr, later.Get(7, true));
}

TEST_F(RegistryTest, PublisherFirstMakesItsCreatorViewTheCell) {
  ComponentRegistry& components = Module(processId_);
  const ComponentRegistration list[] = {{7, &Factory<1>}, {8, &Factory<2>}};
  ASSERT_TRUE(components.Publish(list, 2));
  bool existed = false;
  ComponentSection* view = OpenSectionOf(processId_, &existed);
  ASSERT_TRUE(existed);
  // The cell is the creator's own view's creatorView field. (This view is
  // the creator's where every view of a section is one address, as on
  // POSIX; on Windows it is a view of its own onto the same memory.)
  EXPECT_EQ(view->creatorView + offsetof(ComponentSection, creatorView), view->tableCell);
  const auto* creators = reinterpret_cast<const ComponentSection*>(view->creatorView);
  view->entries[kComponentCapacity - 1].id = 99;
  EXPECT_EQ(99, creators->entries[kComponentCapacity - 1].id);
  view->entries[kComponentCapacity - 1].id = 0;
  ASSERT_EQ(2, view->count);
  EXPECT_EQ(7, view->entries[0].id);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&Factory<1>), view->entries[0].factory);
  EXPECT_EQ(0u, view->entries[0].instance);
  EXPECT_EQ(8, view->entries[1].id);
}

TEST_F(RegistryTest, SecondPublisherKeepsTheTableInUse) {
  ComponentRegistry& first = Module(processId_);
  const ComponentRegistration one[] = {{7, &Factory<1>}};
  ASSERT_TRUE(first.Publish(one, 1));
  bool existed = false;
  ComponentSection* view = OpenSectionOf(processId_, &existed);
  const uintptr_t cell = view->tableCell;

  ComponentRegistry& second = Module(processId_);
  const ComponentRegistration two[] = {{7, &Factory<2>}, {9, &Factory<3>}};
  ASSERT_TRUE(second.Publish(two, 2));
  EXPECT_EQ(cell, view->tableCell);
  EXPECT_EQ(3, view->count);

  // The first registration of an id wins, for every module.
  ASSERT_NE(nullptr, second.Get(7, true));
  EXPECT_EQ(1, State<1>().calls);
  EXPECT_EQ(0, State<2>().calls);
  ASSERT_NE(nullptr, first.Get(9, true));
  EXPECT_EQ(1, State<3>().calls);
}

TEST_F(RegistryTest, UnknownIdCallsNoFactory) {
  ComponentRegistry& registry = Module(processId_);
  const ComponentRegistration list[] = {{7, &Factory<1>}};
  ASSERT_TRUE(registry.Publish(list, 1));
  EXPECT_EQ(nullptr, registry.Find(8));
  EXPECT_EQ(nullptr, registry.Get(8, true));
  EXPECT_EQ(nullptr, registry.Get(8, false));
  EXPECT_EQ(0, State<1>().calls);
}

TEST_F(RegistryTest, FreshOrStoredInstances) {
  ComponentRegistry& registry = Module(processId_);
  const ComponentRegistration list[] = {{7, &Factory<1>}};
  ASSERT_TRUE(registry.Publish(list, 1));
  FactoryState& state = State<1>();

  // No instance stored yet: even a non-fresh request makes one.
  IComponent* first = registry.Get(7, false);
  ASSERT_EQ(&state.made[0], first);
  EXPECT_EQ(1, state.made[0].initializeCalls);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first), registry.Find(7)->instance);

  // Stored: AddRef on it, no factory call.
  EXPECT_EQ(first, registry.Get(7, false));
  EXPECT_EQ(1, state.calls);
  EXPECT_EQ(1, state.made[0].addRefs);

  // Fresh: a new instance replaces the stored one, which is not released.
  IComponent* second = registry.Get(7, true);
  ASSERT_EQ(&state.made[1], second);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(second), registry.Find(7)->instance);
  EXPECT_EQ(0, state.made[0].releases);
}

TEST_F(RegistryTest, FailedInitializeReleasesAndKeepsTheStoredInstance) {
  ComponentRegistry& registry = Module(processId_);
  const ComponentRegistration list[] = {{7, &Factory<1>}};
  ASSERT_TRUE(registry.Publish(list, 1));
  FactoryState& state = State<1>();
  IComponent* stored = registry.Get(7, true);
  ASSERT_NE(nullptr, stored);

  state.initializeResult = false;
  EXPECT_EQ(nullptr, registry.Get(7, true));
  EXPECT_EQ(1, state.made[1].initializeCalls);
  EXPECT_EQ(1, state.made[1].releases);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stored), registry.Find(7)->instance);

  state.initializeResult = true;
  state.returnsNull = true;
  EXPECT_EQ(nullptr, registry.Get(7, true));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stored), registry.Find(7)->instance);
}

TEST_F(RegistryTest, RegistrationBeyondCapacityIsRefused) {
  ComponentRegistry& registry = Module(processId_);
  ASSERT_TRUE(registry.Publish(nullptr, 0));
  for (int32_t i = 0; i < kComponentCapacity; ++i) {
    ASSERT_TRUE(registry.Register(100 + i, &Factory<1>)) << i;
  }
  EXPECT_FALSE(registry.Register(99, &Factory<2>));

  bool existed = false;
  ComponentSection* view = OpenSectionOf(processId_, &existed);
  EXPECT_EQ(kComponentCapacity, view->count);
  EXPECT_EQ(nullptr, registry.Find(99));
  EXPECT_NE(nullptr, registry.Find(100 + kComponentCapacity - 1));
  // Nothing past the last entry was written.
  const auto* bytes = reinterpret_cast<const uint8_t*>(view);
  for (size_t i = sizeof(ComponentSection); i < kComponentSectionBytes; ++i) {
    ASSERT_EQ(0, bytes[i]) << i;
  }
}

TEST_F(RegistryTest, DamagedCountIsNeitherWrittenPastNorReadPast) {
  ComponentRegistry& registry = Module(processId_);
  const ComponentRegistration list[] = {{7, &Factory<1>}};
  ASSERT_TRUE(registry.Publish(list, 1));
  bool existed = false;
  ComponentSection* view = OpenSectionOf(processId_, &existed);

  view->count = -1;
  EXPECT_FALSE(registry.Register(8, &Factory<2>));
  EXPECT_EQ(nullptr, registry.Find(7));

  view->count = kComponentCapacity + 1000;
  EXPECT_FALSE(registry.Register(8, &Factory<2>));
  EXPECT_NE(nullptr, registry.Find(7));
  EXPECT_EQ(nullptr, registry.Find(8));
}

TEST_F(RegistryTest, RegisteringBeforeAnyTableWritesIntoTheSectionItself) {
  // A module that registers without publishing: its entry lands in the
  // section, but nobody finds it until a cell designates the section.
  ComponentRegistry& loner = Module(processId_);
  EXPECT_TRUE(loner.Register(7, &Factory<1>));
  EXPECT_EQ(nullptr, loner.Find(7));

  ComponentRegistry& publisher = Module(processId_);
  ASSERT_TRUE(publisher.Publish(nullptr, 0));
  EXPECT_NE(nullptr, publisher.Find(7));
  // Registering again takes the pointer that is now there.
  EXPECT_TRUE(loner.Register(8, &Factory<2>));
  EXPECT_NE(nullptr, loner.Find(7));
  EXPECT_NE(nullptr, loner.Find(8));
}

}  // namespace
}  // namespace veq
