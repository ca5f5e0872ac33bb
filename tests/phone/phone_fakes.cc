/*
 * Keeps what the phone tells its host and what it sends as chat, in a form a test can compare. The
 * host's five notifications are each flattened to one line of text and meet in Record, which
 * stores the line and then runs the hook. SendChatText follows the same path with the ids and data
 * kept apart, and returns a result the test can set. Readers get copies, so a test may look at the
 * records while other threads add to them.
 */
#include "tests/phone/phone_fakes.h"

#include <algorithm>
#include <utility>

#include "phone/message_types.h"

namespace veq::test {
namespace {

std::string Or(const char* text) { return text ? text : "-"; }

}  // namespace

int32_t FakeHost::OnIncomingCall(const char* callerId, const char* hostChannel,
                                 const char* calleeId, uint32_t tag) {
  return Record("incoming " + Or(callerId) + " " + Or(hostChannel) + " " + Or(calleeId) + " " +
                std::to_string(tag));
}

int32_t FakeHost::OnCallAnswered(const char* peerId, const char* hostChannel, int32_t answer) {
  return Record("answered " + Or(peerId) + " " + Or(hostChannel) + " " + std::to_string(answer));
}

int32_t FakeHost::OnCallConnected(const char* peerId, const char* hostChannel) {
  return Record("connected " + Or(peerId) + " " + Or(hostChannel));
}

int32_t FakeHost::OnCallEnded(const char* peerId, const char* hostChannel, int32_t reason) {
  return Record("ended " + Or(peerId) + " " + Or(hostChannel) + " " + std::to_string(reason));
}

int32_t FakeHost::OnPhoneEvent(const char* peerId, const char* hostChannel, int32_t code) {
  return Record("event " + Or(peerId) + " " + Or(hostChannel) + " " + std::to_string(code));
}

int32_t FakeHost::Record(std::string notice) {
  // The hook is copied under the lock and called after its release, so it may read the notices or
  // call into the phone, whose next notification takes the same mutex. The copy also stays valid
  // if SetHook replaces the hook meanwhile; a notification past this block can still run the old
  // one.
  std::function<void(const std::string&)> hook;
  {
    platform::MutexLock lock(&mutex_);
    notices_.push_back(notice);
    hook = hook_;
  }
  if (hook) hook(notice);
  return 0;
}

void FakeHost::SetHook(std::function<void(const std::string&)> hook) {
  platform::MutexLock lock(&mutex_);
  hook_ = std::move(hook);
}

std::vector<std::string> FakeHost::notices() const {
  platform::MutexLock lock(&mutex_);
  return notices_;
}

bool FakeHost::Has(const std::string& notice) const { return Count(notice) > 0; }

// Compares whole lines: "event bob" does not count "event bob chat 20".
size_t FakeHost::Count(const std::string& notice) const {
  platform::MutexLock lock(&mutex_);
  return static_cast<size_t>(std::count(notices_.begin(), notices_.end(), notice));
}

void FakeHost::Clear() {
  platform::MutexLock lock(&mutex_);
  notices_.clear();
}

int32_t FakeSender::SendChatText(const char* fromId, const char* toId, const char* data,
                                 int32_t length) {
  // Null ids are stored as empty text. The data is taken by its length, not up to a terminating
  // zero.
  Text text{fromId ? fromId : "", toId ? toId : "", std::string(data, data + length)};
  std::function<void(const Text&)> hook;
  int32_t result = 0;
  {
    platform::MutexLock lock(&mutex_);
    texts_.push_back(text);
    hook = hook_;
    // Read before the hook runs, so a SetResult made by the hook applies from the next send.
    result = result_;
  }
  if (hook) hook(text);
  return result;
}

void FakeSender::SetResult(int32_t result) {
  platform::MutexLock lock(&mutex_);
  result_ = result;
}

void FakeSender::SetHook(std::function<void(const Text&)> hook) {
  platform::MutexLock lock(&mutex_);
  hook_ = std::move(hook);
}

std::vector<FakeSender::Text> FakeSender::texts() const {
  platform::MutexLock lock(&mutex_);
  return texts_;
}

std::vector<FakeSender::Text> FakeSender::Sent(const std::string& to, int32_t type) const {
  std::vector<Text> matching;
  // texts() returns a copy, so the messages are parsed without the lock. A text whose type cannot
  // be read is skipped.
  for (const Text& text : texts()) {
    int32_t sentType = 0;
    if (text.to == to && ReadPhoneMessageType(text.data.c_str(), &sentType) && sentType == type) {
      matching.push_back(text);
    }
  }
  return matching;
}

void FakeSender::Clear() {
  platform::MutexLock lock(&mutex_);
  texts_.clear();
}

}  // namespace veq::test
