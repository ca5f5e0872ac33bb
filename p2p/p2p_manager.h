// P2PManager: the process's list of live P2P clients and the dispatcher
// thread that handles every received message. It works with one transport,
// one local address list and the two logs; the process-wide manager uses the
// process-wide ones and is never destroyed.
//
// Threads: Register on the creator's thread, Find on the dispatcher and the
// repeater threads (and in tests on the test's thread), Remove on any thread that releases a
// client. `lock_` guards `clients_`; the list holds no references: a client
// stays alive while it is listed because its creator's reference is given back
// only after Remove. `running_` is set by the constructor and cleared by Stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "p2p/extension_handler.h"
#include "p2p/local_addresses.h"
#include "p2p/message_dispatcher.h"
#include "p2p/p2p_client.h"
#include "p2p/p2p_logs.h"
#include "p2p/p2p_transport.h"
#include "p2p/punch_worker.h"
#include "p2p/registration_repeater.h"
#include "p2p/relay_worker.h"
#include "p2p/tracked_list.h"
#include "platform/mutex.h"
#include "platform/thread.h"

namespace veq {

constexpr size_t kP2PThreadStack = 1024;   // bytes requested; the platform applies its floor

struct P2PManagerConfig {
  P2PTransport* transport = nullptr;
  LocalAddressList* addresses = nullptr;
  LogFile* typeLog = nullptr;
  LogFile* candidateLog = nullptr;
  PunchSchedule schedule;
  RegistrationSchedule registration;
  RelaySchedule relay;
  bool startDispatcher = true;  // false: Dispatch is driven by the caller
  // With the dispatcher thread: the transport's receiving thread handles a
  // datagram that arrives after a pause itself (P2PTransport::SetDirectHandler).
  // The process-wide manager does; a test that fills the queue from its own
  // thread and expects the dispatcher thread to handle it does not.
  bool directHandling = false;
  // Features asked for in the EXT_HELLO sent after each registration until
  // the server grants them; 0 sends no hello at all.
  uint32_t extensionFeatures = kDefaultExtensionFeatures;
};

class P2PManager {
 public:
  explicit P2PManager(const P2PManagerConfig& config);
  // Stops if still running; the clients still listed are reported as leaks.
  ~P2PManager();
  P2PManager(const P2PManager&) = delete;
  P2PManager& operator=(const P2PManager&) = delete;

  // The process-wide manager, created on first use with the process-wide
  // transport (engine on the local P2P port) and addresses.
  static P2PManager& Instance();

  // Lists the client, gives it a new seed, sends its registration to the
  // rendezvous server and hands it to the repeater.
  void Register(P2PClient* client);
  // Sends the client's EXT_HELLO to the rendezvous server unless no
  // features are asked for or (unless `evenIfGranted`) it holds a grant;
  // after every registration it sends.
  void SendHello(P2PClient& client, bool evenIfGranted = false);
  // The features asked for from now on (0: no hellos).
  void SetExtensionFeatures(uint32_t features) { extensionFeatures_.store(features); }
  uint32_t extensionFeatures() const { return extensionFeatures_.load(); }
  // Who receives the clients' TURN grants and their peers' relayed
  // addresses; null (the default) drops them.
  void SetExtensionHandler(IExtensionHandler* handler) { extensionHandler_.store(handler); }
  IExtensionHandler* extensionHandler() const { return extensionHandler_.load(); }

  // The first listed client whose channel id is `channelId`, with a
  // reference; empty when there is none.
  ClientRef Find(const char* channelId);
  // The same for a channel id that is not followed by a zero.
  ClientRef Find(std::string_view channelId);
  // Unlists the first client with `channelId` without destroying it.
  void Remove(const char* channelId);
  // Stops the repeats and the dispatcher thread and reports the clients still listed on `out`.
  void Stop(std::FILE* out = stdout);

  P2PTransport& transport() const { return *config_.transport; }
  LocalAddressList& addresses() const { return *config_.addresses; }
  LogFile& typeLog() const { return *config_.typeLog; }
  LogFile& candidateLog() const { return *config_.candidateLog; }
  const PunchSchedule& schedule() const { return config_.schedule; }
  MessageDispatcher& dispatcher() { return dispatcher_; }
  RegistrationRepeater& repeater() { return repeater_; }

  const RelaySchedule& relaySchedule() const { return config_.relay; }

  // Clients constructed on this manager and not yet destroyed.
  int32_t liveClients() const { return liveClients_.load(); }
  void ClientCreated() { liveClients_.fetch_add(1); }
  void ClientDestroyed() { liveClients_.fetch_sub(1); }

 private:
  static void DispatcherMain(void* manager);
  void DispatcherLoop();

  const P2PManagerConfig config_;
  MessageDispatcher dispatcher_;
  RegistrationRepeater repeater_;
  platform::Mutex lock_;
  TrackedList clients_ GUARDED_BY(lock_);  // of P2PClient, not owned
  std::atomic<int32_t> running_{0};
  platform::ThreadHandle dispatcherThread_ = nullptr;
  std::atomic<int32_t> liveClients_{0};
  std::atomic<uint32_t> extensionFeatures_;
  std::atomic<IExtensionHandler*> extensionHandler_{nullptr};
};

}  // namespace veq
