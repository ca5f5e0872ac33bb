#include "p2p/p2p_manager.h"

#include <cstring>
#include <memory>

#include "p2p/rendezvous_address.h"
#include "platform/clock.h"
#include "support/catch_all.h"

namespace veq {

P2PManager::P2PManager(const P2PManagerConfig& config)
    : config_(config),
      dispatcher_(*this),
      repeater_(*this, config.registration),
      extensionFeatures_(config.extensionFeatures) {
  running_.store(1);
  if (config_.startDispatcher) {
    dispatcherThread_ = platform::StartThread(&P2PManager::DispatcherMain, this, kP2PThreadStack);
    // Sparse traffic (a call) is handled by the receiving thread itself.
    if (dispatcherThread_ != nullptr && config_.directHandling) {
      transport().SetDirectHandler(&dispatcher_);
    }
  }
}

P2PManager::~P2PManager() { Stop(); }

P2PManager& P2PManager::Instance() {
  static P2PManager* manager = [] {
    P2PManagerConfig config;
    // The transport first: opening its engine starts the socket library that
    // the address look-up needs.
    config.transport = &P2PTransport::Instance(-1);
    config.addresses = &LocalAddressList::Instance();
    config.typeLog = &TypeLog();
    config.candidateLog = &CandidateLog();
    config.directHandling = true;
    auto* created = new P2PManager(config);
    created->SetExtensionHandler(&TheRelayExtensionHandler());
    return created;
  }();
  return *manager;
}

void P2PManager::Register(P2PClient* client) {
  {
    platform::MutexLock guard(&lock_);
    clients_.Append(client);
  }
  client->RenewSeed();
  std::unique_ptr<P2PMessage> registration = client->BuildRegistration(addresses());
  client->SendMessage(*registration, DefaultRendezvousAddress(), kRendezvousPort);
  SendHello(*client);
  repeater_.Add(*client, std::move(registration));
}

void P2PManager::SendHello(P2PClient& client, bool evenIfGranted) {
  const uint32_t features = extensionFeatures_.load();
  if (features == 0 || (client.granted() && !evenIfGranted)) return;
  const std::unique_ptr<P2PMessage> hello = client.BuildHello(features);
  client.SendMessage(*hello, DefaultRendezvousAddress(), kRendezvousPort);
}

ClientRef P2PManager::Find(const char* channelId) {
  if (channelId == nullptr) return ClientRef();
  return Find(std::string_view(channelId));
}

ClientRef P2PManager::Find(std::string_view channelId) {
  // A listed client's id fits in kIdentifierLength characters and a zero, so
  // comparing its first channelId.size() characters and the one after them
  // stays inside it, and needs no length of its own.
  if (channelId.size() > static_cast<size_t>(kIdentifierLength)) return ClientRef();
  platform::MutexLock guard(&lock_);
  for (TrackedList::Entry* entry = clients_.head(); entry != nullptr; entry = entry->next) {
    auto* client = static_cast<P2PClient*>(entry->payload);
    const char* listed = client->channelId();
    if (std::memcmp(listed, channelId.data(), channelId.size()) == 0 &&
        listed[channelId.size()] == '\0') {
      return ClientRef::Share(client);
    }
  }
  return ClientRef();
}

void P2PManager::Remove(const char* channelId) {
  if (channelId == nullptr) return;
  platform::MutexLock guard(&lock_);
  TrackedList::Entry* previous = nullptr;
  for (TrackedList::Entry* entry = clients_.head(); entry != nullptr; entry = entry->next) {
    auto* client = static_cast<P2PClient*>(entry->payload);
    if (std::strcmp(client->channelId(), channelId) == 0) {
      clients_.Unlink(entry, previous);
      return;
    }
    previous = entry;
  }
}

void P2PManager::Stop(std::FILE* out) {
  if (running_.exchange(0) == 0) return;
  repeater_.Stop();
  if (dispatcherThread_ != nullptr) {
    if (config_.directHandling) transport().SetDirectHandler(nullptr);
    transport().Wake();
    platform::JoinThread(dispatcherThread_);
    dispatcherThread_ = nullptr;
  }
  platform::MutexLock guard(&lock_);
  clients_.ReleaseWithReport(out);
}

void P2PManager::DispatcherMain(void* manager) {
  static_cast<P2PManager*>(manager)->DispatcherLoop();
}

void P2PManager::DispatcherLoop() {
  // Every queued datagram is handled in arrival order; the thread waits only
  // while the queue is empty, and a datagram's arrival ends the wait (one
  // that the receiving thread handles itself never reaches the queue). The
  // type log is flushed when the queue runs empty, at most once every
  // kTypeLogFlushMs, so a busy spell costs no write per message and a quiet
  // one leaves nothing unwritten for longer than that. With nothing
  // unflushed the wait has no bound: the thread wakes for a datagram, for a
  // first unflushed line that the receiving thread logged (Dispatch wakes it)
  // or to stop, never to look. A datagram whose handling throws is dropped
  // and the next one handled.
  uint32_t lastFlush = platform::TickCount();
  while (running_.load() == 1) {
    bool handled = false;
    if (!CatchPass("P2P dispatcher", [&] { handled = transport().HandleNext(dispatcher_); }) ||
        handled) {
      continue;
    }
    const uint32_t now = platform::TickCount();
    uint32_t waitMs = platform::kWaitForever;
    if (typeLog().HasUnflushed()) {
      const uint32_t since = now - lastFlush;
      if (since >= kTypeLogFlushMs) {
        typeLog().Flush();
        lastFlush = now;
      } else {
        waitMs = kTypeLogFlushMs - since;
      }
    }
    transport().WaitForArrival(waitMs);
  }
  typeLog().Flush();
}

}  // namespace veq
