/*
 * Sets up the relayed path on detached worker threads. On the inviter, MaybeStartRelay checks the
 * client and its grant and starts an allocator, which gives the direct path a head start, obtains
 * a TURN allocation, offers its endpoint to the peer and services it until the call no longer
 * needs it. On the other side, OnPeerRelayAddress activates the link for sending and starts a
 * prober, which sends hole probes to that endpoint until a path opens or time runs out. Workers
 * share state with the rest of the call through the client and its RelayLink.
 */
#include "p2p/relay_worker.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "p2p/p2p_manager.h"
#include "p2p/rendezvous_address.h"
#include "p2p/turn_allocation.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "support/catch_all.h"
#include "support/trace_channel.h"

namespace veq {

namespace {

void TraceRelay(const char* text) {
  char line[256];
  std::snprintf(line, sizeof line, "relay: %s\n", text);
  TraceWrite(line);
}

const char* FailureText(TurnAllocation::Failure failure) {
  switch (failure) {
    case TurnAllocation::Failure::kNoSocket:
      return "no socket for the TURN server";
    case TurnAllocation::Failure::kNoAnswer:
      return "the TURN server does not answer";
    case TurnAllocation::Failure::kRefused:
      return "the TURN server refused the credential";
    default:
      return "the TURN server answered with an error";
  }
}

// Matches the callback Establish takes; the pointer must be a P2PClient, as RunAllocator passes.
bool ClientReleased(void* client) { return static_cast<P2PClient*>(client)->released(); }

enum class RelayKind { kAllocator, kProber };

// One relay worker, owned by its own detached thread, which deletes it as its
// last act; it holds a reference to its client until then.
class RelayWorker {
 public:
  RelayWorker(ClientRef client, RelayKind kind, TurnCredentials credentials)
      : client_(std::move(client)), kind_(kind), credentials_(std::move(credentials)) {
    // Counted on the launching thread, before the worker's own thread exists, so runningWorkers()
    // never misses a worker about to start. The destructor balances it even when no thread could
    // be started, and `client_` is still held at that point.
    client_->WorkerStarted();
  }
  ~RelayWorker() { client_->WorkerEnded(); }
  RelayWorker(const RelayWorker&) = delete;
  RelayWorker& operator=(const RelayWorker&) = delete;

  // Takes ownership whatever the result: a failed start deletes the worker here, and a started one
  // may delete itself at any moment, so callers must not touch it afterwards.
  static bool Launch(RelayWorker* worker) {
    platform::ThreadHandle thread =
        platform::StartThread(&RelayWorker::Main, worker, kP2PThreadStack);
    if (thread == nullptr) {
      delete worker;
      return false;
    }
    platform::DetachThread(thread);
    return true;
  }

 private:
  static void Main(void* raw) {
    auto* worker = static_cast<RelayWorker*>(raw);
    // An exception stops here, so the delete below still runs and the client's worker count and
    // reference are given back.
    CatchPass("relay worker", [worker] {
      if (worker->kind_ == RelayKind::kAllocator) {
        worker->RunAllocator();
      } else {
        worker->RunProber();
      }
    });
    delete worker;
  }

  void RunAllocator();
  void RunProber();
  void SendRelayAddress(P2PClient& client, const std::string& endpoint);

  ClientRef client_;
  const RelayKind kind_;
  const TurnCredentials credentials_;
  // Taken at construction; the allocation delay, the grace period and the probe limit all count
  // from it.
  const uint32_t startMs_ = platform::TickCount();
};

void RelayWorker::SendRelayAddress(P2PClient& client, const std::string& endpoint) {
  std::string address;
  int32_t port = 0;
  if (SplitEndpoint(endpoint.c_str(), &address, &port)) {
    client.SendRelayAddress(address.c_str(), static_cast<uint16_t>(port));
  }
}

void RelayWorker::RunAllocator() {
  P2PClient& client = *client_;
  P2PManager& manager = client.manager();
  const RelaySchedule& schedule = manager.relaySchedule();
  const std::optional<std::string> peer = client.PeerAddress();
  const uint32_t peerAddress = peer ? platform::ParseDottedAddress(peer->c_str())
                                    : platform::kNoAddress;
  // Without a usable peer address there is nothing to permit on the TURN server, so the link is
  // marked failed before any allocation is tried.
  if (peerAddress == platform::kNoAddress) {
    client.relay().MarkFailed();
    return;
  }
  // A path that punches on a clean link opens within a few round trips; such
  // a call never costs the TURN server an allocation.
  while (!client.connected() && platform::TickCount() - startMs_ < schedule.allocateAfterMs) {
    // Short pauses let the worker notice a direct path or a release quickly. A release returns
    // without marking the link failed.
    if (!client.PauseUnlessReleased(10)) return;
  }
  if (client.connected()) return;
  auto allocation = std::make_shared<TurnAllocation>(manager.transport(), client.relay().id(),
                                                     credentials_, peerAddress, schedule.turn);
  if (!allocation->Establish(&ClientReleased, &client)) {
    client.relay().MarkFailed();
    if (!client.released()) TraceRelay(FailureText(allocation->failure()));
    allocation->Release();
    return;
  }
  const std::string endpoint = allocation->relayedEndpoint();
  // The link takes a share of the allocation, so it stays valid for Send on other threads after
  // this worker ends. If the link already has a role, the new allocation is given back at once.
  if (!client.relay().ActivateAllocating(allocation, peer->c_str())) {
    allocation->Release();
    return;
  }
  {
    char line[96];
    std::snprintf(line, sizeof line, "allocated %s for %s", endpoint.c_str(), peer->c_str());
    TraceRelay(line);
  }

  int sends = 0;
  uint32_t lastSendMs = 0;
  while (!client.released()) {
    allocation->Poll(schedule.pollMs);
    // The direct path opened before the relayed one: the call never needs
    // the relay, so it is freed at once.
    if (client.connected() && !client.relay().connected()) break;
    const uint32_t now = platform::TickCount();
    // The endpoint is offered once the grace period has passed and then again every
    // addressRepeatMs, up to addressSends times, because an offer can be lost. Either path opening
    // ends the offers. The test for zero sends is needed because lastSendMs holds no real time
    // yet.
    if (!client.relay().connected() && !client.connected() && sends < schedule.addressSends &&
        now - startMs_ >= schedule.graceMs &&
        (sends == 0 || now - lastSendMs >= schedule.addressRepeatMs)) {
      SendRelayAddress(client, endpoint);
      lastSendMs = now;
      ++sends;
    }
    // Once the peer's first relayed probe named its port, call data is
    // sent on a channel bound to it (one try; Send indications otherwise).
    if (client.relay().connected() && client.relay().port() > 0) {
      allocation->BindChannel(static_cast<uint16_t>(client.relay().port()));
    }
    allocation->Maintain();
    // A refresh or permission went unanswered or was refused: the server
    // has lost the allocation, so the relayed path carries nothing more.
    // With the direct path shut the call then ends as on any lost path
    // (the partner's audio stops).
    if (allocation->failure() != TurnAllocation::Failure::kNone) {
      // Read before Drop, since connected() is false for a dropped link and the trace would then
      // always say the path was not offered.
      const bool wasOpen = client.relay().connected();
      client.relay().Drop();
      char line[128];
      std::snprintf(line, sizeof line, "%s; the relayed path %s",
                    FailureText(allocation->failure()), wasOpen ? "is closed" : "is not offered");
      TraceRelay(line);
      break;
    }
  }
  // Reached on release, on a direct path that opened first and on a lost allocation, so each way
  // out of the loop frees it.
  allocation->Release();
}

void RelayWorker::RunProber() {
  P2PClient& client = *client_;
  const RelaySchedule& schedule = client.manager().relaySchedule();
  const std::unique_ptr<P2PMessage> probe = client.BuildHoleMessage(HOLE_PROBE);
  uint8_t bytes[kSmallSendBytes];
  // Serialized once; each probe sends these same bytes.
  const size_t size = probe->Serialize(bytes, sizeof bytes);
  if (size == 0) return;
  uint32_t interval = schedule.firstProbeIntervalMs;
  while (!client.released() && !client.relay().connected() && !client.connected() &&
         platform::TickCount() - startMs_ < schedule.probeLimitMs) {
    client.relay().Send(client.manager().transport(), bytes, static_cast<int32_t>(size));
    if (!client.PauseUnlessReleased(interval)) break;
    // The wait doubles up to a ceiling: a first interval of 50 with a longest of 200 would give
    // 50, 100, 200, 200. The loop also ends when the direct path opens, as the relay is then not
    // needed.
    interval = std::min(interval * 2, schedule.longestProbeIntervalMs);
  }
}

}  // namespace

bool MaybeStartRelay(P2PClient* client, bool lanPairing) {
  if (client == nullptr || lanPairing || !client->isInviter() || !client->paired() ||
      client->connected() || (client->peerFeatures() & kFeatureRelay) == 0) {
    return false;
  }
  // Grant() yields a copy or nothing; a grant without TURN details is no use here.
  const std::optional<ExtensionGrant> grant = client->Grant();
  if (!grant || !grant->hasTurn) return false;
  TurnCredentials credentials;
  credentials.serverAddress = platform::ParseDottedAddress(grant->turnAddress.c_str());
  credentials.serverPort = grant->turnPort;
  credentials.username = grant->username;
  credentials.password = grant->password;
  credentials.lifetimeSeconds = grant->lifetimeSeconds;
  if (credentials.serverAddress == platform::kNoAddress || credentials.serverPort == 0) {
    return false;
  }
  // Claimed after the checks above, so a call that comes too early, say before pairing, leaves the
  // claim for a later one.
  if (!client->ClaimRelayStart()) return false;
  auto* worker = new (std::nothrow)
      RelayWorker(ClientRef::Share(client), RelayKind::kAllocator, std::move(credentials));
  return worker != nullptr && RelayWorker::Launch(worker);
}

void RelayExtensionHandler::OnTurnGrant(P2PClient& client, const ExtensionGrant&) {
  // The grant can arrive before the client is paired; MaybeStartRelay then returns false. It reads
  // the grant from the client, so the argument is not needed.
  MaybeStartRelay(&client);
}

void RelayExtensionHandler::OnPeerRelayAddress(P2PClient& client, const char* address,
                                               uint16_t port) {
  if (client.isInviter() || !client.paired() || client.connected() ||
      (client.peerFeatures() & kFeatureRelay) == 0 || address == nullptr) {
    return;
  }
  const std::string endpoint = std::string(address) + ":" + std::to_string(port);
  // The allocator repeats its offer, but ActivateSending refuses a link that already has a role,
  // so a repeat starts no second prober. Activation must also come before the worker starts,
  // because Send returns -1 without a role.
  if (!client.relay().ActivateSending(endpoint.c_str()) || !client.ClaimRelayStart()) return;
  auto* worker =
      new (std::nothrow) RelayWorker(ClientRef::Share(&client), RelayKind::kProber, {});
  if (worker != nullptr) RelayWorker::Launch(worker);
}

RelayExtensionHandler& TheRelayExtensionHandler() {
  // Built on the first call and shared by all later ones; the language makes that first
  // construction thread-safe.
  static RelayExtensionHandler handler;
  return handler;
}

}  // namespace veq
