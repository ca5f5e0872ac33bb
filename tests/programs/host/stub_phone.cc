// A stand-in phone library for testing veq-host without the real one. It keeps
// the IPhone contract's threading: it starts a timer on the creating thread
// (delivered only through that thread's message loop) and calls the host's
// interfaces from threads of its own, as the real library's P2P threads do.
//
// Its "phone messages" are chat texts "stub\n<kind>\n<sender>\n" with kind
// invite, accept, reject or hangup; any other text is not one of them.
//
// Threads: every IPhone operation and the tick run on the host thread; the
// helper threads only read fields written before they start, and are joined
// before the next operation that could start another or before Destroy.
#include <pthread.h>

#include <cstring>
#include <string>
#include <thread>

#include "host/veq_phone.h"
#include "platform/message_loop.h"

namespace {

constexpr uint32_t kTickIntervalMs = 50;
constexpr int32_t kTickEvent = 990;      // first tick ran on the host thread
constexpr int32_t kWrongThreadEvent = 991;
constexpr int32_t kAudioNotSealedEvent = 7;  // the stand-in seals nothing

class StubPhone;
StubPhone* thePhone = nullptr;

class StubPhone final : public IPhone {
 public:
  StubPhone(IHostMessenger* host, const char* localId, const char* hostChannel, IChatSender* sender)
      : host_(host), sender_(sender), localId_(localId ? localId : ""), channel_(hostChannel ? hostChannel : ""),
        hostThread_(pthread_self()) {
    timer_ = veq::platform::StartThreadTimer(1, kTickIntervalMs, &StubPhone::Tick);
  }

  ~StubPhone() override {
    Join();
    veq::platform::KillThreadTimer(timer_);
  }

  bool OnMessage(const char* fromId, const char* hostChannel, const char* text, uint32_t tag,
                 IChatSender* replySender) override {
    const std::string message = text ? text : "";
    const std::string from = fromId ? fromId : "";
    if (message != "stub\n" + Kind(message) + "\n" + from + "\n") return false;
    const std::string kind = Kind(message);
    if (kind == "invite") {
      host_->OnIncomingCall(fromId, hostChannel, localId_.c_str(), tag);
    } else if (kind == "accept") {
      host_->OnCallAnswered(fromId, hostChannel, 1);
      // The real library reports the open path from its dispatcher thread.
      Elsewhere([this, from, channel = std::string(hostChannel)] {
        host_->OnCallConnected(from.c_str(), channel.c_str());
        host_->OnPhoneEvent(from.c_str(), channel.c_str(), kAudioNotSealedEvent);
      });
    } else if (kind == "reject") {
      host_->OnCallAnswered(fromId, hostChannel, 3);
    } else if (kind == "hangup") {
      host_->OnCallEnded(fromId, hostChannel, 5);
    } else {
      return false;
    }
    return true;
  }

  bool Call(const char* peerId, const char* hostChannel, int32_t) override {
    peer_ = peerId ? peerId : "";
    // The invitation leaves from another thread, as the real one does after
    // its registration.
    Elsewhere([this, peer = peer_] { Send(peer, "invite"); });
    return true;
  }

  bool Answer(const char* peerId, const char* hostChannel, int32_t answer) override {
    if (answer != 1 && answer != 3) return false;
    peer_ = peerId ? peerId : "";
    Send(peer_, answer == 1 ? "accept" : "reject");
    if (answer == 1) host_->OnCallConnected(peerId, hostChannel);
    return true;
  }

  bool HangUp() override {
    if (!peer_.empty()) Send(peer_, "hangup");
    peer_.clear();
    return true;
  }

  bool Reserved5(int32_t) override { return false; }
  bool SetIdentity(const char*, const char*, IChatSender*, int32_t) override { return true; }
  bool IsInCall() override { return !peer_.empty(); }
  bool IsReady() override { return true; }
  bool Reserved9(int32_t) override { return false; }

  int32_t GetEventName(int32_t code, char* buffer, int32_t length) override {
    if (buffer == nullptr || code != 1) return -1;
    std::strncpy(buffer, "STUB_EVENT", static_cast<size_t>(length));
    return 0;
  }

  bool Destroy() override {
    thePhone = nullptr;
    delete this;
    return true;
  }

  bool Start() override { return true; }

 private:
  static std::string Kind(const std::string& message) {
    if (message.rfind("stub\n", 0) != 0) return "";
    const size_t end = message.find('\n', 5);
    return end == std::string::npos ? "" : message.substr(5, end - 5);
  }

  static void Tick(uint32_t) {
    StubPhone* phone = thePhone;
    if (phone == nullptr || phone->ticked_) return;
    phone->ticked_ = true;
    const bool onHostThread = pthread_equal(pthread_self(), phone->hostThread_) != 0;
    phone->host_->OnPhoneEvent(nullptr, nullptr, onHostThread ? kTickEvent : kWrongThreadEvent);
  }

  void Send(const std::string& peer, const char* kind) {
    const std::string text = std::string("stub\n") + kind + "\n" + localId_ + "\n";
    sender_->SendChatText(localId_.c_str(), peer.c_str(), text.data(), static_cast<int32_t>(text.size()));
  }

  template <typename F>
  void Elsewhere(F work) {
    Join();
    helper_ = std::thread(std::move(work));
  }

  void Join() {
    if (helper_.joinable()) helper_.join();
  }

  IHostMessenger* const host_;
  IChatSender* const sender_;
  const std::string localId_;
  const std::string channel_;
  const pthread_t hostThread_;
  uint32_t timer_ = 0;
  bool ticked_ = false;
  std::string peer_;
  std::thread helper_;
};

}  // namespace

extern "C" {

VEQ_EXPORT IPhone* CreatePhone(IHostMessenger* host, const char* localId, const char* hostChannel,
                               const char*, int32_t, IChatSender* sender) {
  if (thePhone == nullptr) thePhone = new StubPhone(host, localId, hostChannel, sender);
  return thePhone;
}

VEQ_EXPORT IPhone* GetPhone() { return thePhone; }

}
