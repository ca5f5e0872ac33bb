/*
 * Makes fake P2P clients through two factory functions that the channel layer calls, and keeps
 * them in one process-wide registry that owns them. A test finds a fake with Latest or All and
 * fires events on it; each Fire method goes through Deliver, which notes the calling thread while
 * the event runs. Release marks the fake and waits on those notes, so the two methods together
 * decide when the sink may still be called. The registry and each fake have separate mutexes, and
 * neither is held while a hook or an event runs.
 */
#include "tests/channel/fake_p2p_client.h"

#include <algorithm>
#include <utility>

#include "channel/client_factory.h"

namespace veq::test {
namespace {

struct Registry {
  platform::Mutex mutex;
  std::vector<std::unique_ptr<FakeClient>> clients GUARDED_BY(mutex);
  bool failing GUARDED_BY(mutex) = false;
  std::function<void(FakeClient*)> onCreate GUARDED_BY(mutex);
};

// The registry is created on first use and never deleted, so code that still runs while the
// process exits can reach it whatever the order of static destruction.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

// Registers the fake under the lock but runs a copy of the hook after it. A hook can therefore
// call FakeClients methods, or replace itself, without locking the mutex twice.
IP2PClient* Make(IP2PClientEvents* events, FakeClient::Start start) {
  Registry& registry = TheRegistry();
  FakeClient* client = nullptr;
  std::function<void(FakeClient*)> hook;
  {
    platform::MutexLock lock(&registry.mutex);
    // A failing factory leaves before anything is stored, so Count stays as it was and the hook
    // does not run.
    if (registry.failing) return nullptr;
    registry.clients.push_back(std::make_unique<FakeClient>(events, std::move(start)));
    // The vector holds owning pointers, so this address stays good when the vector grows; only
    // Clear ends it.
    client = registry.clients.back().get();
    hook = registry.onCreate;
  }
  if (hook) hook(client);
  return client;
}

IP2PClient* MakeInviter(IP2PClientEvents* events, const char* peerUser, int32_t unused1,
                        int32_t unused2) {
  FakeClient::Start start;
  start.inviter = true;
  start.peerUser = peerUser ? peerUser : "";
  start.inviterValue1 = unused1;
  start.inviterValue2 = unused2;
  return Make(events, std::move(start));
}

IP2PClient* MakeInvitee(IP2PClientEvents* events, const char* serverAddress, int32_t serverPort,
                        const char* storageId, const char* peerSeed, const char* peerChannelId,
                        const char* peerUser, uint8_t peerPublic) {
  auto text = [](const char* value) { return std::string(value ? value : ""); };
  FakeClient::Start start;
  start.peerUser = text(peerUser);
  start.serverAddress = text(serverAddress);
  start.serverPort = serverPort;
  start.storageId = text(storageId);
  start.peerSeed = text(peerSeed);
  start.peerChannelId = text(peerChannelId);
  start.peerPublic = peerPublic;
  return Make(events, std::move(start));
}

}  // namespace

// Counts and answers even after Release. A zero or negative length is recorded as an empty
// payload, so the pointer range never runs backwards.
int32_t FakeClient::SendData(const uint8_t* data, int32_t length) {
  platform::MutexLock lock(&mutex_);
  ++sendCount_;
  if (recording_) sent_.emplace_back(data, data + (length > 0 ? length : 0));
  return sendResult_;
}

void FakeClient::Release() {
  platform::MutexLock lock(&mutex_);
  ++releaseCount_;
  // Set before the wait: from here Deliver refuses new events, so the list can only shrink and the
  // wait is for those already begun.
  released_ = true;
  const std::thread::id self = std::this_thread::get_id();
  idle_.Wait(&mutex_, [&]() REQUIRES(mutex_) {
    // Entries of the calling thread do not count, otherwise a Release made from inside an event
    // would wait for itself.
    return std::all_of(activeThreads_.begin(), activeThreads_.end(),
                       [&](std::thread::id id) { return id == self; });
  });
}

bool FakeClient::Deliver(const std::function<void(IP2PClientEvents*)>& call) {
  const std::thread::id self = std::this_thread::get_id();
  {
    platform::MutexLock lock(&mutex_);
    if (released_) return false;
    // The check and this entry share one lock, so a concurrent Release either stops the event or
    // sees it and waits.
    activeThreads_.push_back(self);
  }
  // No lock is held here, which lets the sink call SendData or Release on this same fake.
  call(events_);
  {
    platform::MutexLock lock(&mutex_);
    // Removes one entry only. An event fired from inside another on the same thread has two, and
    // the outer one must stay listed until it returns.
    activeThreads_.erase(std::find(activeThreads_.begin(), activeThreads_.end(), self));
  }
  idle_.NotifyAll();
  return true;
}

bool FakeClient::FireRegistered(int32_t storageId, const char* seed, const char* channelId,
                                bool publicFlag, const char* serverAddress, int32_t serverPort) {
  const std::string peer = start_.peerUser;
  return Deliver([&](IP2PClientEvents* events) {
    events->OnRegistered(serverAddress, serverPort, storageId, seed, channelId, peer.c_str(),
                         publicFlag);
  });
}

bool FakeClient::FireConnected() {
  return Deliver([](IP2PClientEvents* events) { events->OnConnected(); });
}

bool FakeClient::FireConnectFailed() {
  return Deliver([](IP2PClientEvents* events) { events->OnConnectFailed(); });
}

bool FakeClient::FireData(const uint8_t* data, int32_t length) {
  return Deliver([&](IP2PClientEvents* events) { events->OnData(data, length, "127.0.0.1", 3030); });
}

bool FakeClient::FirePeerFeatures(uint32_t features) {
  return Deliver([&](IP2PClientEvents* events) { events->OnPeerFeatures(features); });
}

bool FakeClient::released() const {
  platform::MutexLock lock(&mutex_);
  return released_;
}

int FakeClient::eventsInProgress() const {
  platform::MutexLock lock(&mutex_);
  return static_cast<int>(activeThreads_.size());
}

int FakeClient::releaseCount() const {
  platform::MutexLock lock(&mutex_);
  return releaseCount_;
}

std::vector<std::vector<uint8_t>> FakeClient::sent() const {
  platform::MutexLock lock(&mutex_);
  return sent_;
}

void FakeClient::SetSendResult(int32_t result) {
  platform::MutexLock lock(&mutex_);
  sendResult_ = result;
}

void FakeClient::SetRecording(bool recording) {
  platform::MutexLock lock(&mutex_);
  recording_ = recording;
}

int64_t FakeClient::sendCount() const {
  platform::MutexLock lock(&mutex_);
  return sendCount_;
}

void FakeClients::Install() {
  Clear();
  SetClientFactories(ClientFactories{&MakeInviter, &MakeInvitee});
}

// The factories go back first, so a client requested after that is not added to the registry being
// emptied.
void FakeClients::Uninstall() {
  SetClientFactories(ClientFactories{nullptr, nullptr});
  Clear();
}

// Destroys the fakes, so pointers from All, Latest or a hook are dead afterwards, and no thread
// may still be inside one of them.
void FakeClients::Clear() {
  Registry& registry = TheRegistry();
  platform::MutexLock lock(&registry.mutex);
  registry.clients.clear();
  registry.failing = false;
  registry.onCreate = nullptr;
}

void FakeClients::SetFailing(bool failing) {
  Registry& registry = TheRegistry();
  platform::MutexLock lock(&registry.mutex);
  registry.failing = failing;
}

void FakeClients::SetOnCreate(std::function<void(FakeClient*)> hook) {
  Registry& registry = TheRegistry();
  platform::MutexLock lock(&registry.mutex);
  registry.onCreate = std::move(hook);
}

std::vector<FakeClient*> FakeClients::All() {
  Registry& registry = TheRegistry();
  platform::MutexLock lock(&registry.mutex);
  std::vector<FakeClient*> all;
  for (const auto& client : registry.clients) all.push_back(client.get());
  return all;
}

// Searches from the newest end, so a second call to the same peer finds its own fake, released or
// not.
FakeClient* FakeClients::Latest(const std::string& peerUser) {
  Registry& registry = TheRegistry();
  platform::MutexLock lock(&registry.mutex);
  for (auto it = registry.clients.rbegin(); it != registry.clients.rend(); ++it) {
    if ((*it)->start().peerUser == peerUser) return it->get();
  }
  return nullptr;
}

size_t FakeClients::Count() {
  Registry& registry = TheRegistry();
  platform::MutexLock lock(&registry.mutex);
  return registry.clients.size();
}

}  // namespace veq::test
