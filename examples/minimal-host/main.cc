// minimal-host: the smallest host of libVEQPhone that places a real call.
//
//   minimal-host --id ME --call PEER --relay SOCKET [--seconds N]
//                [--components MODULE] [--components-options TEXT] [--library PATH]
//
// 1. Loads a components module (capture, codec, render), then the phone
//    library: the module must be in the process before the library loads.
// 2. Creates the phone, starts it and places the call.
// 3. Pumps the platform runtime's message loop on this thread: the phone's
//    one-second tick and every task handed over from other threads run here.
// 4. Carries the phone's chat texts to the peer and the peer's texts to the
//    phone (through veq-chat-relay, standing in for an instant-messaging host).
// 5. Once the call is connected it lasts N seconds (default 5), then hangs up.
//
// Prints one line per notification on standard output. Exit status: 0 after a
// connected call, 1 when loading failed or the call did not connect.
//
// Threads: main() is the host's thread; it makes every IPhone call. The phone
// calls the Host below on this thread and on its own threads: Host only prints
// there and posts work to the host's thread.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "chat_link.h"
#include "components_api.h"
#include "platform/message_loop.h"
#include "veq_phone.h"

#ifndef VEQPHONE_LIBRARY
#define VEQPHONE_LIBRARY "libVEQPhone.so.0"
#endif
#ifndef VEQPHONE_COMPONENTS
#define VEQPHONE_COMPONENTS "libveq_test_components.so"
#endif

namespace platform = veq::platform;

namespace {

constexpr uint32_t kGiveUpMs = 60000;  // no connected call by then: exit 1

struct Options {
  std::string id, peer, relay;
  std::string channel = "minimal-host";
  std::string components = VEQPHONE_COMPONENTS;
  std::string componentsOptions;
  std::string library = VEQPHONE_LIBRARY;
  unsigned seconds = 5;
};

// State of the host's thread, reached from timer callbacks and posted tasks.
struct HostThread {
  IPhone* phone = nullptr;
  platform::MessageQueue* queue = nullptr;
  uint32_t hangUpTimer = 0;
  bool connected = false;
};
HostThread theHost;

std::mutex printMutex;
void Print(const std::string& line) {
  std::lock_guard<std::mutex> hold(printMutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Text(const char* text) { return text != nullptr ? text : "(null)"; }

// Runs on the host's thread.
void Leave(int code) {
  if (theHost.hangUpTimer != 0) platform::KillThreadTimer(theHost.hangUpTimer);
  theHost.hangUpTimer = 0;
  if (theHost.phone != nullptr && theHost.phone->IsInCall()) theHost.phone->HangUp();
  platform::PostQuit(code);
}
void OnCallOver(uint32_t) { Leave(0); }
void OnGiveUp(uint32_t) {
  if (!theHost.connected) {
    Print("no connected call within 60 s");
    Leave(1);
  }
}

// Hands `what` to the host's thread.
template <typename Task>
void Post(Task task) {
  auto* owned = new Task(std::move(task));
  const bool posted = platform::PostToThread(
      theHost.queue,
      [](void* argument) {
        Task* work = static_cast<Task*>(argument);
        (*work)();
        delete work;
      },
      owned);
  if (!posted) delete owned;
}

class Host : public IHostMessenger, public IChatSender {
 public:
  Host(ChatLink* chat, unsigned seconds) : chat_(chat), seconds_(seconds) {}

  int32_t OnIncomingCall(const char* callerId, const char*, const char*, uint32_t) override {
    Print("OnIncomingCall from " + Text(callerId) + " (not answered: this host only calls)");
    return 0;
  }
  int32_t OnCallAnswered(const char* peerId, const char*, int32_t answer) override {
    Print("OnCallAnswered " + Text(peerId) + " answer " + std::to_string(answer));
    if (answer != 1) Post([] { Leave(1); });
    return 0;
  }
  int32_t OnCallConnected(const char* peerId, const char*) override {
    Print("OnCallConnected " + Text(peerId));
    const unsigned seconds = seconds_;
    Post([seconds] {
      theHost.connected = true;
      theHost.hangUpTimer = platform::StartThreadTimer(0, seconds * 1000, &OnCallOver);
    });
    return 0;
  }
  int32_t OnCallEnded(const char* peerId, const char*, int32_t reason) override {
    Print("OnCallEnded " + Text(peerId) + " reason " + std::to_string(reason));
    Post([] { Leave(theHost.connected ? 0 : 1); });
    return 0;
  }
  int32_t OnPhoneEvent(const char* peerId, const char*, int32_t code) override {
    Print("OnPhoneEvent " + Text(peerId) + " code " + std::to_string(code));
    // GetEventName is an IPhone operation: only the host's thread asks.
    Post([code] {
      char name[64] = {};
      if (theHost.phone != nullptr &&
          theHost.phone->GetEventName(code, name, sizeof name - 1) == 0) {
        Print("  event name " + std::string(name));
      }
      if (!theHost.connected) Leave(1);
    });
    return 0;
  }

  int32_t SendChatText(const char*, const char* toId, const char* data, int32_t length) override {
    if (toId == nullptr || data == nullptr || length <= 0) return 0;
    return chat_->Send(toId, std::string(data, static_cast<size_t>(length))) ? length : 0;
  }

 private:
  ChatLink* const chat_;
  const unsigned seconds_;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--id") options->id = value;
    else if (name == "--call") options->peer = value;
    else if (name == "--relay") options->relay = value;
    else if (name == "--channel") options->channel = value;
    else if (name == "--components") options->components = value;
    else if (name == "--components-options") options->componentsOptions = value;
    else if (name == "--library") options->library = value;
    else if (name == "--seconds") options->seconds = static_cast<unsigned>(std::atoi(value.c_str()));
    else return false;
  }
  return argc % 2 == 1 && !options->id.empty() && !options->peer.empty() &&
         !options->relay.empty() && options->seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr char kUsage[] =
      "usage: minimal-host --id ME --call PEER --relay SOCKET [--seconds N]\n"
      "                    [--components MODULE] [--components-options TEXT] [--library PATH]\n";
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }

  // 1. The components module first, global so the library sees its registry.
  void* components = dlopen(options.components.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (components == nullptr) {
    std::fprintf(stderr, "minimal-host: %s\n", dlerror());
    return 1;
  }
  if (!options.componentsOptions.empty()) {
    auto configure = reinterpret_cast<VeqComponentsConfigureFunction>(
        dlsym(components, kVeqComponentsConfigureName));
    if (configure == nullptr || !configure(options.componentsOptions.c_str())) {
      std::fprintf(stderr, "minimal-host: the module refused \"%s\"\n",
                   options.componentsOptions.c_str());
      return 1;
    }
  }
  void* library = dlopen(options.library.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto createPhone = library != nullptr
      ? reinterpret_cast<decltype(&CreatePhone)>(dlsym(library, "CreatePhone")) : nullptr;
  if (createPhone == nullptr) {
    std::fprintf(stderr, "minimal-host: %s\n", dlerror());
    return 1;
  }

  ChatLink chat;
  std::string error;
  if (!chat.Open(options.relay, options.id, &error)) {
    std::fprintf(stderr, "minimal-host: %s\n", error.c_str());
    return 1;
  }

  // 2. The phone, on this thread; no server address: the library's own.
  theHost.queue = platform::CurrentQueue();
  Host host(&chat, options.seconds);
  theHost.phone = createPhone(&host, options.id.c_str(), options.channel.c_str(), nullptr, 0, &host);
  if (theHost.phone == nullptr || !theHost.phone->Start()) {
    std::fprintf(stderr, "minimal-host: the phone could not be set up\n");
    return 1;
  }
  if (!theHost.phone->Call(options.peer.c_str(), options.channel.c_str(), 0)) {
    std::fprintf(stderr, "minimal-host: Call failed\n");
    return 1;
  }
  Print("Call " + options.peer);
  platform::StartThreadTimer(0, kGiveUpMs, &OnGiveUp);

  // 4. Texts from the peer go to the phone on the host's thread.
  const std::string channel = options.channel;
  IChatSender* replySender = &host;
  std::thread reader([&chat, channel, replySender] {
    std::string from, text;
    while (chat.Receive(&from, &text)) {
      Post([from, text, channel, replySender] {
        if (theHost.phone != nullptr) {
          theHost.phone->OnMessage(from.c_str(), channel.c_str(), text.c_str(), 0, replySender);
        }
      });
    }
  });
  reader.detach();

  // 3. The message loop, until Leave posts the quit.
  platform::Message message{};
  while (platform::TakeMessage(&message)) platform::RunMessage(message);
  const int code = message.exitCode;

  theHost.phone->Destroy();
  theHost.phone = nullptr;
  Print(code == 0 ? "done" : "failed");
  // The library's network threads live until the process ends; leave without
  // running static destructors under them.
  std::fflush(stdout);
  _exit(code);
}
