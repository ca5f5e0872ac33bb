// The phone as a host process meets it: the test components module loaded
// first, then the library (dlopen of libVEQPhone.so, LoadLibrary of
// VEQPhone.dll); the phone created, started, made to
// fail its set-up and its start, its watchdog counted down by the real
// one-second tick on this thread's message loop, destroyed and created again.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/components_api.h"
#include "apps/test_components/test_components_control.h"
#include "host/veq_phone.h"
#include "platform/message_loop.h"
#include "tests/support/load_module.h"

namespace {

using veq::test_components::TestComponentsControl;
using CreatePhoneFunction = IPhone*(VEQ_CALL*)(IHostMessenger*, const char*, const char*, const char*,
                                                int32_t, IChatSender*);
using GetPhoneFunction = IPhone*(VEQ_CALL*)();
using veq::test::LoadModule;
using veq::test::ModuleSymbol;

constexpr int32_t kCodeCaptureFailed = 20;
constexpr int32_t kCodeRegisterTimedOut = 118;
constexpr auto kRegisterTimeout = std::chrono::milliseconds(5000);
constexpr auto kTickInterval = std::chrono::milliseconds(1000);
constexpr auto kGenerous = std::chrono::seconds(30);

struct Event {
  std::string peer;  // "-" for null
  std::string hostChannel;
  int32_t code;
};

class Host final : public IHostMessenger {
 public:
  int32_t OnIncomingCall(const char*, const char*, const char*, uint32_t) override { return 0; }
  int32_t OnCallAnswered(const char*, const char*, int32_t) override { return 0; }
  int32_t OnCallConnected(const char*, const char*) override { return 0; }
  int32_t OnCallEnded(const char*, const char*, int32_t) override { return 0; }
  int32_t OnPhoneEvent(const char* peer, const char* hostChannel, int32_t code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({peer ? peer : "-", hostChannel ? hostChannel : "-", code});
    return 0;
  }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class Sender final : public IChatSender {
 public:
  int32_t SendChatText(const char*, const char*, const char*, int32_t length) override {
    return length;
  }
};

// The two modules, loaded once per process in the order a host must use.
struct Modules {
  TestComponentsControl* components = nullptr;
  VeqComponentsConfigureFunction configure = nullptr;
  CreatePhoneFunction createPhone = nullptr;
  GetPhoneFunction getPhone = nullptr;
};

const Modules& Load() {
  static const Modules modules = [] {
    Modules loaded;
    void* components = LoadModule(VEQ_TEST_COMPONENTS_PATH);
    void* library = components ? LoadModule(VEQ_LIBRARY_PATH) : nullptr;
    if (!library) return loaded;
    auto control = reinterpret_cast<veq::test_components::TestComponentsControlFunction>(
        ModuleSymbol(components, veq::test_components::kTestComponentsControlName));
    loaded.components = control ? control() : nullptr;
    loaded.configure = reinterpret_cast<VeqComponentsConfigureFunction>(
        ModuleSymbol(components, kVeqComponentsConfigureName));
    loaded.createPhone = reinterpret_cast<CreatePhoneFunction>(ModuleSymbol(library, "CreatePhone"));
    loaded.getPhone = reinterpret_cast<GetPhoneFunction>(ModuleSymbol(library, "GetPhone"));
    return loaded;
  }();
  return modules;
}

class PhoneLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Modules& modules = Load();
    ASSERT_NE(modules.components, nullptr) << veq::test::ModuleError();
    ASSERT_NE(modules.configure, nullptr);
    ASSERT_NE(modules.createPhone, nullptr);
    ASSERT_NE(modules.getPhone, nullptr);
    m_ = &modules;
    m_->components->Reset();
  }
  void TearDown() override {
    if (m_ && m_->getPhone()) m_->getPhone()->Destroy();
  }

  void ExpectAllComponentsReleased() {
    EXPECT_EQ(m_->components->capture.life.Live(), 0);
    EXPECT_EQ(m_->components->render.life.Live(), 0);
    for (const auto& codec : m_->components->codecs) EXPECT_EQ(codec.life.Live(), 0);
  }

  // Dispatches this thread's messages (the phone's ticks among them) until
  // `done` holds or a generous time has passed.
  template <typename Predicate>
  bool PumpUntil(Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    veq::platform::Message message{};
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // A tick arrives every second, so the wait always ends.
      if (!veq::platform::TakeMessage(&message)) return false;
      veq::platform::RunMessage(message);
    }
    return true;
  }

  const Modules* m_ = nullptr;
  Host host_;
  Sender sender_;
};

// A codec without codec components still sets the phone up: it encodes and
// decodes nothing.
TEST_F(PhoneLibraryTest, CodecWithoutCodecComponentsStillSetsUp) {
  ASSERT_TRUE(m_->configure("codecs=none"));
  IPhone* silent = m_->createPhone(&host_, "alice", "room", "127.0.0.1", 6060, &sender_);
  ASSERT_NE(silent, nullptr);
  EXPECT_TRUE(host_.events().empty());
  EXPECT_TRUE(silent->IsReady());
  EXPECT_TRUE(silent->Start());
  EXPECT_TRUE(silent->Destroy());
  EXPECT_EQ(m_->getPhone(), nullptr);
  ExpectAllComponentsReleased();

  // With the codecs back a new phone sets up.
  ASSERT_TRUE(m_->configure("codecs=123"));
  IPhone* phone = m_->createPhone(&host_, "alice", "room", "127.0.0.1", 6060, &sender_);
  ASSERT_NE(phone, nullptr);
  EXPECT_TRUE(phone->IsReady());
  EXPECT_TRUE(phone->Destroy());
  ExpectAllComponentsReleased();
}

TEST_F(PhoneLibraryTest, CaptureThatCannotBeOpenedFailsStartWithEvent20) {
  IPhone* phone = m_->createPhone(&host_, "alice", "room", "127.0.0.1", 6060, &sender_);
  ASSERT_NE(phone, nullptr);
  EXPECT_TRUE(phone->IsReady());
  ASSERT_TRUE(m_->configure("capture_factory=fail"));
  EXPECT_FALSE(phone->Start());
  ASSERT_EQ(host_.events().size(), 1u);
  EXPECT_EQ(host_.events()[0].code, kCodeCaptureFailed);
  EXPECT_EQ(host_.events()[0].peer, "-");
  // Torn down: no call can be made until the phone is created again.
  EXPECT_FALSE(phone->Call("bob", "room", 0));
  EXPECT_TRUE(phone->Destroy());
  ExpectAllComponentsReleased();

  ASSERT_TRUE(m_->configure("capture_factory=ok"));
  phone = m_->createPhone(&host_, "alice", "room", "127.0.0.1", 6060, &sender_);
  ASSERT_NE(phone, nullptr);
  EXPECT_TRUE(phone->Start());
  EXPECT_TRUE(phone->Destroy());
  ExpectAllComponentsReleased();
}

// A call whose registration is never answered (nothing listens on the
// rendezvous port): the "P2P register" request is counted down by the tick
// that this thread's message loop delivers, and expires on its fifth tick.
TEST_F(PhoneLibraryTest, WatchdogCountsDownOnTheMessageLoop) {
  IPhone* phone = m_->createPhone(&host_, "alice", "room", "127.0.0.1", 6060, &sender_);
  ASSERT_NE(phone, nullptr);
  ASSERT_TRUE(phone->Start());
  const auto called = std::chrono::steady_clock::now();
  ASSERT_TRUE(phone->Call("bob", "room", 0));
  EXPECT_TRUE(phone->IsInCall());
  ASSERT_TRUE(PumpUntil([&] { return !host_.events().empty(); }));
  const auto waited = std::chrono::steady_clock::now() - called;
  ASSERT_EQ(host_.events().size(), 1u);
  EXPECT_EQ(host_.events()[0].code, kCodeRegisterTimedOut);
  EXPECT_EQ(host_.events()[0].peer, "bob");
  EXPECT_EQ(host_.events()[0].hostChannel, "");
  // Five ticks of a timer started before the call: at least four intervals.
  EXPECT_GE(waited, kRegisterTimeout - kTickInterval);

  EXPECT_TRUE(phone->HangUp());
  EXPECT_FALSE(phone->IsInCall());
  EXPECT_TRUE(phone->Destroy());
  ExpectAllComponentsReleased();

  // A new phone runs a tick of its own; the old one's no longer fires.
  phone = m_->createPhone(&host_, "alice", "room", "127.0.0.1", 6060, &sender_);
  ASSERT_NE(phone, nullptr);
  ASSERT_TRUE(phone->Start());
  ASSERT_TRUE(phone->Call("carol", "room", 0));
  ASSERT_TRUE(PumpUntil([&] { return host_.events().size() == 2; }));
  EXPECT_EQ(host_.events()[1].code, kCodeRegisterTimedOut);
  EXPECT_EQ(host_.events()[1].peer, "carol");
  EXPECT_TRUE(phone->Destroy());
  ExpectAllComponentsReleased();
}

}  // namespace
