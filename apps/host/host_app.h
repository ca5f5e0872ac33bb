// HostApp: the reference host. It owns the phone's host interfaces, runs the
// user's commands on the phone and prints every notification and result as a
// JSON line (json_line.h).
//
// Threads:
// - The host thread (the one that created the phone and runs the message loop)
//   runs CreateThePhone, Execute, DeliverText, Finish and every posted task;
//   every IPhone call is made there.
// - The IHostMessenger operations and SendChatText may be called on any thread
//   (host thread, P2P dispatcher, punch workers). They only print, and hand
//   follow-up work (auto-answer) to the host thread with Post.
// - Post may be called from any thread (stdin reader, relay reader).
// - stopping_ is atomic; everything else is written on the host thread only, or
//   set before the other threads start.
// The object is never destroyed: library threads may call it until the
// process ends.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "apps/host/command.h"
#include "apps/host/line_output.h"
#include "apps/host/options.h"
#include "apps/host/phone_library.h"
#include "apps/host/relay_client.h"
#include "host/veq_phone.h"
#include "apps/host/host_loop.h"

namespace veq::host {

class HostApp final : public IHostMessenger, public IChatSender {
 public:
  HostApp(HostOptions options, LineOutput* out, ComponentsModule components, PhoneLibrary library,
          HostLoop* hostLoop);

  // The relay connection, or null to run without one (chat texts then fail).
  void SetRelay(RelayClient* relay) { relay_ = relay; }

  // Runs `task` on the host thread. Dropped once stopping.
  void Post(std::function<void()> task);

  // Host thread.
  bool CreateThePhone();
  void ExecuteLine(const std::string& line);
  void DeliverText(RelayFrame frame);
  void PrintReady();
  // Marks the host as stopping; posted tasks are dropped from here on.
  void BeginStop() { stopping_ = true; }
  // Destroys the phone if there is one.
  void Finish();

  // IHostMessenger.
  int32_t OnIncomingCall(const char* callerId, const char* hostChannel, const char* calleeId,
                         uint32_t tag) override;
  int32_t OnCallAnswered(const char* peerId, const char* hostChannel, int32_t answer) override;
  int32_t OnCallConnected(const char* peerId, const char* hostChannel) override;
  int32_t OnCallEnded(const char* peerId, const char* hostChannel, int32_t reason) override;
  int32_t OnPhoneEvent(const char* peerId, const char* hostChannel, int32_t code) override;

  // IChatSender: prints the text and hands it to the relay.
  int32_t SendChatText(const char* fromId, const char* toId, const char* data,
                       int32_t length) override;

  // Prints one line.
  void Emit(const std::string& line) { out_->Write(line); }

 private:
  void Execute(const Command& command, const std::string& line);
  void Answer(const std::string& peer, const std::string& channel, int32_t answer, bool automatic);
  void PrintStats();
  const std::string& ChannelOf(const Command& command) const;
  IPhone* Phone() const { return library_.getPhone(); }

  const HostOptions options_;
  LineOutput* const out_;
  const ComponentsModule components_;
  const PhoneLibrary library_;
  HostLoop* const hostLoop_;
  RelayClient* relay_ = nullptr;  // set before the readers start
  std::atomic<bool> stopping_{false};
  uint32_t nextTag_ = 1;  // host thread: the tag of the next received chat text
};

}  // namespace veq::host
