// The channel layer under the threads that reach it: P2P events that race
// AddConnector, channels closed from their own client's event, a capture-like
// walker while P2P threads close channels, and Release waiting for an event
// that waits for the call lock.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/render_pool.h"
#include "channel/call_lock.h"
#include "channel/channel_manager.h"
#include "tests/channel/fake_p2p_client.h"
#include "tests/channel/recording_channel_events.h"

namespace veq {
namespace {

using test::FakeClient;
using test::FakeClients;
using test::RecordingChannelEvents;

constexpr auto kGenerous = std::chrono::seconds(20);

template <typename Predicate>
bool WaitUntil(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ChannelThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeClients::Install();
    manager_ = GetChannelManager();
    manager_->SetOwner(&events_);
    manager_->SetRenderPool(&pool_);
    manager_->InitLocalIndex();
  }
  void TearDown() override {
    for (std::thread& thread : threads_) thread.join();
    DestroyChannelManager();
    FakeClients::Uninstall();
  }

  Connector* Create(const std::string& peer) {
    return manager_->AddConnector(peer.c_str(), "chat", nullptr, -1, nullptr, nullptr, nullptr,
                                  0, 0, 1);
  }

  RecordingChannelEvents events_;
  RenderPool pool_;
  ChannelManager* manager_ = nullptr;
  std::vector<std::thread> threads_;
};

// The client registers at once, from AddConnector; the reply may be dispatched
// before the connector is configured and entered. It must be neither lost nor
// delivered early.
TEST_F(ChannelThreadsTest, RegistrationInWindowIsDeliveredOnceChannelIsComplete) {
  std::atomic<bool> firing{false};
  std::atomic<bool> completeWhenReported{false};
  FakeClients::SetOnCreate([&](FakeClient* client) {
    threads_.emplace_back([client, &firing] {
      firing = true;
      client->FireRegistered(42, "SEED", "CHAN", false);
    });
    ASSERT_TRUE(WaitUntil([&] { return firing.load(); }));
    // Let the reply reach the connector while AddConnector is still busy.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  events_.SetHook([&](const RecordingChannelEvents::Report& report) {
    Connector* connector = manager_->FindChannelByPeer(report.peer.c_str());
    completeWhenReported = connector && connector->GetChannelKey() >= 0 &&
                           connector->GetHostChannel() == "chat" && connector->GetRenderer();
  });
  ASSERT_NE(Create("bob"), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return !events_.reports().empty(); }));
  EXPECT_TRUE(completeWhenReported);
  ASSERT_EQ(events_.reports().size(), 1u);
  EXPECT_EQ(events_.reports()[0].what, "registered");
}

// A connector closed from inside its own client's event is released there.
TEST_F(ChannelThreadsTest, CloseFromOwnEvent) {
  ASSERT_NE(Create("bob"), nullptr);
  FakeClient* client = FakeClients::Latest("bob");
  events_.SetHook([&](const RecordingChannelEvents::Report& report) {
    EXPECT_TRUE(manager_->CloseChannelByPeer(report.peer.c_str()));
  });
  std::thread worker([client] { client->FireConnectFailed(); });
  worker.join();
  EXPECT_TRUE(client->released());
  EXPECT_FALSE(manager_->HasChannels());
}

// Release waits for an event in progress on another thread; that event waits
// for the call lock. The release runs after the lock is let go, so both end.
TEST_F(ChannelThreadsTest, ReleaseWaitsForEventWaitingForLock) {
  ASSERT_NE(Create("bob"), nullptr);
  FakeClient* client = FakeClients::Latest("bob");
  std::thread dispatcher;
  {
    CallGuard guard;
    dispatcher = std::thread([client] { client->FireConnected(); });
    ASSERT_TRUE(WaitUntil([&] { return client->eventsInProgress() == 1; }));
    EXPECT_TRUE(manager_->CloseChannelByPeer("bob"));
    EXPECT_FALSE(client->released());  // still under the lock
  }
  EXPECT_TRUE(client->released());
  dispatcher.join();
  EXPECT_TRUE(events_.reports().empty());  // the closed channel reported nothing
}

// A capture-like thread walks the channels and sends on each while P2P
// threads close them from their events and the host thread adds new ones.
TEST_F(ChannelThreadsTest, WalkWhileChannelsCloseAndOpen) {
  events_.SetHook([&](const RecordingChannelEvents::Report& report) {
    manager_->CloseChannelByPeer(report.peer.c_str());
  });
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    const uint8_t data[] = {0xFE, 0xFF, 0xFF, 0xFF};
    while (!stop) {
      CallGuard guard;
      ChannelCursor cursor;
      manager_->FirstChannel(&cursor);
      Connector* connector = nullptr;
      while (manager_->NextChannel(&connector, &cursor)) {
        connector->SetReady();
        connector->Send(0, 0, data, sizeof data);
      }
    }
  });
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    const std::string peer = "peer" + std::to_string(round);
    ASSERT_NE(Create(peer), nullptr);
    FakeClient* client = FakeClients::Latest(peer);
    std::thread p2p([client] { client->FireConnectFailed(); });
    p2p.join();
    ASSERT_TRUE(client->released());
  }
  stop = true;
  walker.join();
  EXPECT_FALSE(manager_->HasChannels());
}

// Calls posted under the lock run after the outermost release, in order;
// a posted call may take the lock again and post more, which then runs first.
TEST(CallLockTest, OutboxRunsAfterOutermostReleaseInOrder) {
  std::vector<int> order;
  {
    CallGuard outer;
    // A second level, taken where the lock analysis does not see the first.
    [&] {
      CallGuard inner;
      CallLock::Post([&] {
        order.push_back(1);
        CallGuard again;
        CallLock::Post([&] { order.push_back(2); });
      });
    }();
    CallLock::Post([&] { order.push_back(3); });
    EXPECT_TRUE(order.empty());
    {
      CallUnlock unlocked;  // runs what is queued, then takes the lock again
      EXPECT_FALSE(CallLock::HeldByCurrentThread());
      EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    }
    EXPECT_TRUE(CallLock::HeldByCurrentThread());
    CallLock::Post([&] { order.push_back(4); });
  }
  EXPECT_FALSE(CallLock::HeldByCurrentThread());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace veq
