// Loads the test components module, then opens this module's registry, the
// same order a host keeps with the library.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/component_registry.h"
#include "tests/audio/components.h"
#include "tests/support/load_module.h"

namespace veq::test {

namespace {
// Both pointers stay null until main has loaded the module, so nothing that runs earlier, such as
// a static initializer, may call Components(), which dereferences without a check.
void* theModule = nullptr;
test_components::TestComponentsControl* theComponents = nullptr;
}  // namespace

test_components::TestComponentsControl& Components() { return *theComponents; }

void* ComponentsModule() { return theModule; }

// Runs after the test body has returned and its local renderers and pools are destroyed, so an
// instance still counted here was never released by its owner.
void ComponentsTest::TearDown() {
  test_components::TestComponentsControl& c = Components();
  EXPECT_EQ(0, c.capture.life.Live()) << "capture instances left";
  EXPECT_EQ(0, c.render.life.Live()) << "render instances left";
  for (const auto& codec : c.codecs) EXPECT_EQ(0, codec.life.Live()) << "codec instances left";
}

}  // namespace veq::test

int main(int argc, char** argv) {
  void* module = veq::test::LoadModule(VEQ_TEST_COMPONENTS_PATH);
  if (module == nullptr) {
    std::fprintf(stderr, "cannot load the test components: %s\n", veq::test::ModuleError().c_str());
    return 1;
  }
  auto control = reinterpret_cast<veq::test_components::TestComponentsControlFunction>(
      veq::test::ModuleSymbol(module, veq::test_components::kTestComponentsControlName));
  if (control == nullptr) return 1;
  veq::test::theModule = module;
  veq::test::theComponents = control();
  // Has to come after the module is loaded and before the first lookup. The capture lookup below
  // then ends the run with one message, instead of letting each test fail on its own.
  veq::RegisterComponent(0, nullptr);
  if (veq::FindComponent(veq::kCaptureComponentId) == nullptr) {
    std::fprintf(stderr, "the test components are not in the registry\n");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
