// Linux form of host_loop.h: the platform runtime's queue of the thread.
#include "apps/host/host_loop.h"

#include "platform/message_loop.h"

namespace veq::host {

struct HostLoop {
  platform::MessageQueue* queue;
};

HostLoop* OpenHostLoop() {
  platform::MessageQueue* queue = platform::CurrentQueue();
  // A thread without a queue gives a null loop, which PostHostTask then answers with false.
  return queue != nullptr ? new HostLoop{queue} : nullptr;
}

bool PostHostTask(HostLoop* loop, void (*task)(void*), void* argument) {
  // On false the argument stays with the caller, which must free it as HostApp::Post does.
  return loop != nullptr && platform::PostToThread(loop->queue, task, argument);
}

void RunHostLoop() {
  platform::Message message{};
  while (platform::TakeMessage(&message)) platform::RunMessage(message);
}

void DrainHostLoop() {
  platform::Message message{};
  while (platform::PollMessage(&message, true)) {
    // A quit message is taken off but not run, so messages queued behind it are still dispatched.
    if (message.kind != platform::MessageKind::kQuit) platform::RunMessage(message);
  }
}

void QuitHostLoop() { platform::PostQuit(0); }

}  // namespace veq::host
