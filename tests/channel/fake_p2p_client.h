// Fake P2P clients for the channel and phone tests: made by factories that
// take the place of the P2P layer's (channel/client_factory.h), they record
// what the channel layer asks of them, and the test fires their events from
// whichever thread it likes.
//
// A fake keeps the Release contract of p2p/p2p_client_interface.h: once
// Release returns, no event reaches the sink; Release waits for an event in
// progress on another thread, but not for one in progress on its own thread.
// Released fakes stay in the registry (so that tests can look at them) until
// FakeClients::Clear.
//
// Threads: any; one mutex guards each fake's records and the registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "p2p/p2p_client_interface.h"
#include "platform/mutex.h"

namespace veq::test {

class FakeClient final : public IP2PClient {
 public:
  struct Start {
    bool inviter = false;
    std::string peerUser;
    int32_t inviterValue1 = 0;  // the inviter factory's unused integers
    int32_t inviterValue2 = 0;
    std::string serverAddress;  // invitee values
    int32_t serverPort = 0;
    std::string storageId;
    std::string peerSeed;
    std::string peerChannelId;
    uint8_t peerPublic = 0;
  };

  FakeClient(IP2PClientEvents* events, Start start) : events_(events), start_(std::move(start)) {}

  int32_t StartAsInviter(IP2PClientEvents*, int32_t, int32_t, const char*) override { return 0; }
  int32_t StartAsInvitee(IP2PClientEvents*, const char*, int32_t, const char*, const char*,
                         const char*, const char*, uint8_t) override {
    return 0;
  }
  int32_t SendData(const uint8_t* data, int32_t length) override;
  void Release() override;

  // Events, delivered unless the fake has been released. True when delivered.
  bool FireRegistered(int32_t storageId = 42, const char* seed = "SEED",
                      const char* channelId = "CHANNEL", bool publicFlag = false,
                      const char* serverAddress = "127.0.0.1", int32_t serverPort = 6060);
  bool FireConnected();
  bool FireConnectFailed();
  bool FireData(const uint8_t* data, int32_t length);
  bool FirePeerFeatures(uint32_t features);

  const Start& start() const { return start_; }
  bool released() const;
  int releaseCount() const;
  // Events being delivered right now.
  int eventsInProgress() const;
  // Copies of every SendData payload.
  std::vector<std::vector<uint8_t>> sent() const;
  void SetSendResult(int32_t result);
  // Whether SendData keeps copies (on by default); off, it counts only.
  void SetRecording(bool recording);
  int64_t sendCount() const;

 private:
  bool Deliver(const std::function<void(IP2PClientEvents*)>& call);

  IP2PClientEvents* const events_;
  const Start start_;
  mutable platform::Mutex mutex_;
  platform::CondVar idle_;
  bool released_ GUARDED_BY(mutex_) = false;
  int releaseCount_ GUARDED_BY(mutex_) = 0;
  // One entry per event in progress.
  std::vector<std::thread::id> activeThreads_ GUARDED_BY(mutex_);
  int32_t sendResult_ GUARDED_BY(mutex_) = 1;
  bool recording_ GUARDED_BY(mutex_) = true;
  int64_t sendCount_ GUARDED_BY(mutex_) = 0;
  std::vector<std::vector<uint8_t>> sent_ GUARDED_BY(mutex_);
};

// The fakes made so far, in order.
class FakeClients {
 public:
  // Puts the fake factories in place of the real ones (and Clear).
  static void Install();
  // Puts the real factories back and forgets every fake.
  static void Uninstall();
  static void Clear();

  // The factories fail (return null) while this is set.
  static void SetFailing(bool failing);
  // Runs inside the factory, under whatever lock the caller holds, right after
  // the fake is made and before it is returned.
  static void SetOnCreate(std::function<void(FakeClient*)> hook);

  static std::vector<FakeClient*> All();
  // The latest fake made for `peerUser`, or null.
  static FakeClient* Latest(const std::string& peerUser);
  static size_t Count();
};

}  // namespace veq::test
