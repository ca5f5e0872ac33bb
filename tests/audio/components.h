// The test components module as the audio tests use it: loaded by the tests'
// main before this module's registry is opened, and reset before every test.
#pragma once

#include <gtest/gtest.h>

#include "apps/test_components/test_components_control.h"

namespace veq::test {

// The control object of the loaded module.
test_components::TestComponentsControl& Components();

// The loaded module itself, for its exported names.
void* ComponentsModule();

// Resets the module's knobs and counters before each test, and checks after
// it that no component instance is left alive.
class ComponentsTest : public ::testing::Test {
 protected:
  void SetUp() override { Components().Reset(); }
  void TearDown() override;
};

}  // namespace veq::test
