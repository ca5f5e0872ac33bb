// The host side of a phone under test: a messenger that records every
// notification and a chat sender that records every text, each able to run
// the test's code inside a call (as a host that calls back into the phone).
//
// Threads: any; a mutex guards the records, and hooks run without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/veq_phone.h"
#include "platform/mutex.h"

namespace veq::test {

// Polls `predicate` until it holds or a generous time has passed.
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Notifications as texts: "incoming <caller> <channel> <callee> <tag>",
// "answered <peer> <channel> <answer>", "connected <peer> <channel>",
// "ended <peer> <channel> <reason>", "event <peer> <channel> <code>"; a null
// text is written "-".
class FakeHost final : public IHostMessenger {
 public:
  int32_t OnIncomingCall(const char* callerId, const char* hostChannel, const char* calleeId,
                         uint32_t tag) override;
  int32_t OnCallAnswered(const char* peerId, const char* hostChannel, int32_t answer) override;
  int32_t OnCallConnected(const char* peerId, const char* hostChannel) override;
  int32_t OnCallEnded(const char* peerId, const char* hostChannel, int32_t reason) override;
  int32_t OnPhoneEvent(const char* peerId, const char* hostChannel, int32_t code) override;

  // Runs inside every notification, after it is recorded.
  void SetHook(std::function<void(const std::string&)> hook);
  std::vector<std::string> notices() const;
  bool Has(const std::string& notice) const;
  size_t Count(const std::string& notice) const;
  void Clear();

 private:
  int32_t Record(std::string notice);

  mutable platform::Mutex mutex_;
  std::vector<std::string> notices_ GUARDED_BY(mutex_);
  std::function<void(const std::string&)> hook_ GUARDED_BY(mutex_);
};

class FakeSender final : public IChatSender {
 public:
  struct Text {
    std::string from;
    std::string to;
    std::string data;
  };

  int32_t SendChatText(const char* fromId, const char* toId, const char* data,
                       int32_t length) override;

  void SetResult(int32_t result);
  // Runs inside every send, after it is recorded.
  void SetHook(std::function<void(const Text&)> hook);
  std::vector<Text> texts() const;
  // The texts of message `type` sent to `to`, in order.
  std::vector<Text> Sent(const std::string& to, int32_t type) const;
  void Clear();

 private:
  mutable platform::Mutex mutex_;
  std::vector<Text> texts_ GUARDED_BY(mutex_);
  int32_t result_ GUARDED_BY(mutex_) = 1;
  std::function<void(const Text&)> hook_ GUARDED_BY(mutex_);
};

}  // namespace veq::test
