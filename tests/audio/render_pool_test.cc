/*
 * Checks the life of a single renderer (open, start, write, stop, close) and the pool that lends
 * out a fixed number of them. Both fixtures are aliases of ComponentsTest, so each test also gets
 * its leak check at teardown. Tests steer the render component through the switches in
 * Components().render and read its counters to see which calls got through. The exact counts hold
 * only if counters and switches are back at their initial values when a test begins.
 */
#include "audio/render_pool.h"

#include <gtest/gtest.h>

#include "audio/audio_renderer.h"
#include "tests/audio/components.h"

namespace veq::test {
namespace {

using AudioRendererTest = ComponentsTest;
using RenderPoolTest = ComponentsTest;

TEST_F(AudioRendererTest, OpensAtCreationAndPlaysWhileStarted) {
  AudioRenderer renderer;
  auto& control = Components().render;
  EXPECT_TRUE(renderer.IsOpened());
  EXPECT_EQ(1, control.openCalls);
  EXPECT_EQ(0, control.openArguments[0]);
  EXPECT_EQ(0, control.openArguments[1]);
  EXPECT_EQ(1, control.openArguments[2]);
  EXPECT_EQ(0, control.openArguments[3]);

  EXPECT_TRUE(renderer.Start());
  EXPECT_TRUE(renderer.Start());  // started already: the component is not asked again
  EXPECT_EQ(1, control.startCalls);
  const uint8_t samples[4] = {1, 2, 3, 4};
  EXPECT_TRUE(renderer.Write(samples, 4));
  control.writeFails = true;
  EXPECT_FALSE(renderer.Write(samples, 4));
  // The refused write counts as well: it reached the component, so 4 + 4 = 8 bytes.
  EXPECT_EQ(8, control.bytesWritten);
  EXPECT_FALSE(renderer.Reserved3(5));
}

TEST_F(AudioRendererTest, StopStopsTheComponentOnce) {
  AudioRenderer renderer;
  ASSERT_TRUE(renderer.Start());
  EXPECT_TRUE(renderer.Stop());
  EXPECT_FALSE(renderer.IsStarted());
  // A second Stop answers false without reaching the component, which is why stopCalls stays at 1.
  EXPECT_FALSE(renderer.Stop());
  EXPECT_EQ(1, Components().render.stopCalls);

  // The component's answer is handed back; the renderer is stopped either way.
  ASSERT_TRUE(renderer.Start());
  Components().render.stopFails = true;
  EXPECT_FALSE(renderer.Stop());
  EXPECT_FALSE(renderer.IsStarted());
}

TEST_F(AudioRendererTest, WithoutOpenedComponentNothingPlays) {
  // First the factory yields no instance, then an instance exists but its Open fails.
  static const struct {
    bool factoryFails;
    bool openFails;
  } cases[] = {{true, false}, {false, true}};
  const uint8_t samples[4] = {};
  for (const auto& c : cases) {
    // Both switches are assigned on every pass, so the first case's factory failure does not carry
    // over into the second.
    Components().render.life.factoryFails = c.factoryFails;
    Components().render.openFails = c.openFails;
    {
      // The inner scope destroys the renderer before the live count is read.
      AudioRenderer renderer;
      EXPECT_FALSE(renderer.IsOpened());
      EXPECT_FALSE(renderer.Start());
      EXPECT_FALSE(renderer.Write(samples, 4));
      EXPECT_FALSE(renderer.Close());
    }
    // A component that never opened is given up with its renderer.
    EXPECT_EQ(0, Components().render.life.Live());
    EXPECT_EQ(0, Components().render.startCalls);
    EXPECT_EQ(0, Components().render.writeCalls);
  }
}

TEST_F(AudioRendererTest, CloseReleasesOnceAndEndsPlaying) {
  AudioRenderer renderer;
  ASSERT_TRUE(renderer.Start());
  EXPECT_TRUE(renderer.Close());
  EXPECT_EQ(0, Components().render.life.Live());
  EXPECT_FALSE(renderer.IsStarted());
  EXPECT_FALSE(renderer.Close());
  EXPECT_FALSE(renderer.Start());
  EXPECT_EQ(1, Components().render.life.releases);
}

TEST_F(RenderPoolTest, LendsPlacesInOrderAndTakesThemBack) {
  RenderPool pool;
  // The pool makes all its components when it is constructed, before anything is lent.
  EXPECT_EQ(kRenderPoolSize, Components().render.life.made);
  AudioRenderer* lent[kRenderPoolSize] = {};
  for (auto& renderer : lent) {
    renderer = pool.Acquire();
    ASSERT_NE(nullptr, renderer);
  }
  for (int i = 0; i < kRenderPoolSize; ++i) {
    for (int k = i + 1; k < kRenderPoolSize; ++k) EXPECT_NE(lent[i], lent[k]);
  }
  EXPECT_EQ(nullptr, pool.Acquire());

  ASSERT_TRUE(lent[2]->Start());
  // Release also stops a renderer that is still playing. With every other place lent, place 2 is
  // the only one the next Acquire can return.
  EXPECT_TRUE(pool.Release(lent[2]));
  EXPECT_FALSE(lent[2]->IsStarted());
  EXPECT_EQ(1, Components().render.stopCalls);
  EXPECT_EQ(lent[2], pool.Acquire());
  EXPECT_EQ(nullptr, pool.Acquire());
}

TEST_F(RenderPoolTest, ReleaseOfAForeignRendererChangesNothing) {
  RenderPool pool;
  AudioRenderer* first = pool.Acquire();
  AudioRenderer stranger;
  // Started so that a pool that wrongly stopped a renderer it does not own would be noticed.
  ASSERT_TRUE(stranger.Start());
  EXPECT_FALSE(pool.Release(&stranger));
  EXPECT_FALSE(pool.Release(nullptr));
  EXPECT_TRUE(stranger.IsStarted());
  // Place 0 is still lent; the next place comes next.
  AudioRenderer* second = pool.Acquire();
  EXPECT_NE(first, second);
  EXPECT_NE(nullptr, second);
}

TEST_F(RenderPoolTest, StopAllTakesEveryRendererBackAndCloseAllReleases) {
  RenderPool pool;
  AudioRenderer* a = pool.Acquire();
  AudioRenderer* b = pool.Acquire();
  ASSERT_TRUE(a->Start());
  ASSERT_TRUE(b->Start());
  pool.StopAll();
  EXPECT_FALSE(a->IsStarted());
  EXPECT_FALSE(b->IsStarted());
  // Only the two started renderers cause a stop call; the pool's idle ones add none.
  EXPECT_EQ(2, Components().render.stopCalls);
  EXPECT_EQ(a, pool.Acquire());

  pool.CloseAll();
  // Covers the components of places that were never lent, too.
  EXPECT_EQ(0, Components().render.life.Live());
  EXPECT_EQ(a, pool.Acquire());  // CloseAll took it back too
  EXPECT_FALSE(a->Start());      // but it plays no more
}

}  // namespace
}  // namespace veq::test
