// Datagrams from the network through the UDP engine's receive step, the
// transport's queue and the dispatcher, with three live clients: an inviter
// waiting for its pairing, an invitee, and a client already connected to its
// peer. The input is a script (fuzz_sources.h, P2POp): datagrams from any
// source, dispatcher passes, clock steps that let punch workers reach their
// limits, releases, data sends and datagrams that the connected client's TURN
// allocation received. The engine's own sends (registrations,
// answers, probes) go to a socket on loopback that nobody reads, so its
// pending table fills and acknowledgements in the input find records.
//
// Checks, beyond the sanitizers: no client reports anything once released,
// none reports OnConnected twice, the connected client keeps its peer's
// endpoint whatever arrives, no client starts more than one punch worker, the
// queue stays within its bound, every client is destroyed once released
// (no worker keeps one alive for good), a peer's features are reported once
// and only with known bits, and only well-formed grants and relayed
// addresses reach the relay code.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "p2p/extension_messages.h"
#include "p2p/local_addresses.h"
#include "p2p/p2p_client.h"
#include "p2p/p2p_logs.h"
#include "p2p/p2p_manager.h"
#include "p2p/p2p_transport.h"
#include "p2p/relay_worker.h"
#include "p2p/turn_allocation.h"
#include "platform/socket.h"
#include "tests/fuzz/fuzz_script.h"
#include "tests/fuzz/fuzz_sources.h"
#include "transport/udp_engine.h"

namespace {

using veq::test::Fail;
using veq::test::kFuzzClients;

constexpr char kLoopback[] = "127.0.0.1";

std::atomic<uint32_t> tickNow{0};
std::atomic<int64_t> wallNow{1000};

uint32_t FakeTick() { return tickNow.load(); }
int64_t FakeWallSeconds() { return wallNow.load(); }

class Events final : public veq::IP2PClientEvents {
 public:
  void Reset() {
    released_.store(false);
    connected_.store(0);
    peerReports_.store(0);
  }
  void MarkReleased() { released_.store(true); }

  int32_t OnRegistered(const char*, int32_t, int32_t, const char*, const char*, const char*,
                       bool) override {
    Check();
    return 0;
  }
  void Reserved2() override {}
  void OnConnected() override {
    Check();
    if (connected_.fetch_add(1) > 0) Fail("OnConnected twice");
  }
  void OnConnectFailed() override { Check(); }
  void OnData(const uint8_t*, int32_t, const char*, int32_t) override { Check(); }
  void OnPeerFeatures(uint32_t features) override {
    Check();
    if ((features & ~veq::kKnownFeatures) != 0) Fail("peer features this build does not know");
    if (peerReports_.fetch_add(1) > 0) Fail("OnPeerFeatures twice");
  }

 private:
  void Check() const {
    if (released_.load()) Fail("an event after Release");
  }
  std::atomic<bool> released_{false};
  std::atomic<int> connected_{0};
  std::atomic<int> peerReports_{0};
};

// Takes what the dispatcher hands to the relay code and checks that only
// well-formed values get there, and only for a client still listed.
class RelayChecks final : public veq::IExtensionHandler {
 public:
  void OnTurnGrant(veq::P2PClient& client, const veq::ExtensionGrant& grant) override {
    if (client.released()) Fail("a grant for a released client");
    if (!grant.hasTurn || grant.turnPort == 0 || grant.turnAddress.size() > 15 ||
        grant.username.empty() || grant.username.size() > veq::kMaxTurnUsernameLength ||
        grant.password.empty() || grant.password.size() > veq::kMaxTurnPasswordLength ||
        grant.lifetimeSeconds == 0) {
      Fail("a malformed TURN grant handed on");
    }
  }
  void OnPeerRelayAddress(veq::P2PClient& client, const char* address, uint16_t port) override {
    if (client.released()) Fail("a relayed address for a released client");
    if (port == 0 || std::strlen(address) > 15) Fail("a malformed relayed address handed on");
    // The relay code itself: its prober sends through the transport, to the
    // discard socket. (A grant is not handed on: an allocation would send to
    // the TURN server the input names.)
    veq::TheRelayExtensionHandler().OnPeerRelayAddress(client, address, port);
  }
};

// A socket of our own on loopback that takes the engine's sends and is never
// read: cheaper than a closed port, which answers each datagram with an ICMP.
uint16_t OpenDiscardSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Fail("no discard socket");
  }
  return ntohs(address.sin_port);
}

// While fewer than kTrackedSends of the engine's sends are pending, the manager's
// sends go out through it to the discard socket and wait in its pending table
// for the input's acknowledgements; the others are only counted (sending them
// all would halve the rate of inputs and find nothing more).
class DiscardSender final : public veq::IUdpTransport {
 public:
  explicit DiscardSender(veq::UdpEngine* engine) : engine_(engine), port_(OpenDiscardSocket()) {}
  int32_t Send(const uint8_t* data, int32_t length, const char*, uint16_t) override {
    if (engine_->PendingCountForTest() >= kTrackedSends) return length + 8;
    return engine_->Send(data, length, kLoopback, port_);
  }

 private:
  static constexpr size_t kTrackedSends = 8;
  veq::UdpEngine* const engine_;
  const uint16_t port_;
};

struct World {
  World() : sender(&engine), transport(&sender) {
    engine.SetTickSourceForTest(&FakeTick);
    if (!engine.Open(0, &transport)) Fail("the engine does not open");
    const uint32_t local = veq::platform::ParseDottedAddress("10.0.0.2");
    addresses = std::make_unique<veq::LocalAddressList>(&local, 1);
    veq::P2PManagerConfig config;
    config.transport = &transport;
    config.addresses = addresses.get();
    config.typeLog = &typeLog;
    config.candidateLog = &candidateLog;
    config.schedule.directLimitSeconds = 1;
    config.schedule.lanLimitSeconds = 1;
    config.schedule.fallbackLimitSeconds = 1;
    config.schedule.candidatePauseMs = 1;
    config.schedule.wallSeconds = &FakeWallSeconds;
    config.startDispatcher = false;
    // Repeats are copies of a registration sent on a timer, not a response
    // to anything received; left on, they only wake a thread per input.
    config.registration.repeat = false;
    // The hello is a send at registration, like the registration itself;
    // what the dispatcher takes from the server is driven all the same.
    config.extensionFeatures = 0;
    manager = std::make_unique<veq::P2PManager>(config);
    manager->SetExtensionHandler(&relayChecks);
  }

  veq::UdpEngine engine;
  DiscardSender sender;
  veq::P2PTransport transport;
  std::unique_ptr<veq::LocalAddressList> addresses;
  veq::LogFile typeLog{"/dev/null"};
  veq::LogFile candidateLog{"/dev/null"};
  RelayChecks relayChecks;
  std::unique_ptr<veq::P2PManager> manager;
};

World& TheWorld() {
  static World* world = new World;  // lives as long as the process
  return *world;
}

struct Clients {
  veq::P2PClient* client[kFuzzClients] = {};
  std::string channelId[kFuzzClients];  // kept: a released client may be gone
  bool released[kFuzzClients] = {};
  Events events[kFuzzClients];
  uint32_t relayId = 0;  // the connected client's allocation

  void Release(int k) {
    if (released[k]) return;
    client[k]->Release();
    released[k] = true;
    events[k].MarkReleased();
  }
};

void MakeClients(World& world, Clients* clients) {
  for (Events& events : clients->events) events.Reset();
  auto* inviter = new veq::P2PClient(world.manager.get());
  inviter->StartAsInviter(&clients->events[0], 0, -1, "bob");
  auto* invitee = new veq::P2PClient(world.manager.get());
  invitee->StartAsInvitee(&clients->events[1], "", 0, veq::test::kInviteeStorageId,
                          veq::test::kInviterSeed, veq::test::kInviterChannelId, "alice", 0);
  // The third has been paired and has opened its path (marked directly: its
  // confirmation burst would only repeat the sends of every input).
  auto* connected = new veq::P2PClient(world.manager.get());
  connected->StartAsInviter(&clients->events[2], 0, -1, "carol");
  connected->SetPeerAddress(veq::test::kPeerAddress);
  connected->SetPeerPort(veq::test::kPeerPort);
  connected->SetPeerChannelId(veq::test::kInviterChannelId);
  connected->SetPeerSeed(veq::test::kInviterSeed);
  connected->MarkConnected();
  // It also holds an allocation for its peer (one without a socket: what it
  // would send through the relay goes nowhere; what it received is the input).
  auto allocation = std::make_shared<veq::TurnAllocation>(
      world.transport, connected->relay().id(), veq::TurnCredentials(),
      veq::platform::ParseDottedAddress(veq::test::kPeerAddress));
  if (!connected->relay().ActivateAllocating(allocation, veq::test::kPeerAddress)) {
    Fail("the connected client's relay link does not take its allocation");
  }
  clients->relayId = connected->relay().id();
  clients->client[0] = inviter;
  clients->client[1] = invitee;
  clients->client[2] = connected;
  for (int k = 0; k < kFuzzClients; ++k) clients->channelId[k] = clients->client[k]->channelId();
}

// Whether `bytes` begin with `text`'s kIdentifierLength characters. A plain
// loop: the fuzzer's memcmp hook, on every offset of every datagram, would
// cost more than the rest of the input.
bool StartsWith(const uint8_t* bytes, const char* text) {
  for (int i = 0; i < veq::kIdentifierLength; ++i) {
    if (bytes[i] != static_cast<uint8_t>(text[i])) return false;
  }
  return true;
}

// Puts each client's channel id where its placeholder stands.
void FillPlaceholders(const Clients& clients, uint8_t* bytes, size_t size) {
  constexpr size_t kIdLength = veq::kIdentifierLength;
  for (size_t at = 0; at + kIdLength <= size; ++at) {
    for (int k = 0; k < kFuzzClients; ++k) {
      if (StartsWith(bytes + at, veq::test::kChannelPlaceholders[k])) {
        std::memcpy(bytes + at, clients.channelId[k].data(), kIdLength);
        at += kIdLength - 1;
        break;
      }
    }
  }
}

// What no datagram may change: where the connected client's call data goes,
// and the one set of punch workers per client.
void CheckClients(const Clients& clients) {
  constexpr int kConnected = 2;
  if (!clients.released[kConnected]) {
    const veq::P2PClient& connected = *clients.client[kConnected];
    if (connected.PeerAddress() != std::optional<std::string>(veq::test::kPeerAddress) ||
        connected.peerPort() != veq::test::kPeerPort) {
      Fail("the connected client's peer endpoint changed");
    }
  }
  for (int k = 0; k < kFuzzClients; ++k) {
    if (!clients.released[k] && clients.client[k]->workerCount() > 1) {
      Fail("a client started a second punch worker");
    }
  }
}

void DispatchAll(World& world, const Clients& clients) {
  while (std::unique_ptr<veq::ReceivedDatagram> datagram = world.transport.Take()) {
    world.manager->dispatcher().Dispatch(*datagram);
  }
  CheckClients(clients);
}

uint16_t ReadU16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// The receive thread's buffer: zero after every datagram it holds.
uint8_t receiveBuffer[veq::kReceiveBufferSize];

void Receive(World& world, const Clients& clients, const veq::test::Record& record) {
  constexpr size_t kSourceBytes = 6;
  if (record.size < kSourceBytes) return;
  uint32_t address = 0;
  std::memcpy(&address, record.data, sizeof address);
  const uint16_t port = ReadU16(record.data + 4);
  size_t count = record.size - kSourceBytes;
  if (count > sizeof receiveBuffer) count = sizeof receiveBuffer;
  std::memcpy(receiveBuffer, record.data + kSourceBytes, count);
  FillPlaceholders(clients, receiveBuffer, count);
  world.engine.ReceiveForTest(receiveBuffer, static_cast<int32_t>(count), address, port);
  std::memset(receiveBuffer, 0, count);
  if (world.transport.QueuedCount() > veq::kReceiveQueueLimit) Fail("the queue beyond its bound");
}

// What the connected client's allocation hands the transport: the peer as
// the TURN server reported it and the payload after the frame header.
void Relayed(World& world, const Clients& clients, const veq::test::Record& record) {
  constexpr size_t kSourceBytes = 6;
  if (record.size < kSourceBytes) return;
  uint32_t address = 0;
  std::memcpy(&address, record.data, sizeof address);
  char dotted[16];
  veq::platform::FormatDottedAddress(address, dotted);
  size_t count = record.size - kSourceBytes;
  if (count > sizeof receiveBuffer) count = sizeof receiveBuffer;
  std::memcpy(receiveBuffer, record.data + kSourceBytes, count);
  FillPlaceholders(clients, receiveBuffer, count);
  world.transport.OnRelayed(receiveBuffer, static_cast<int32_t>(count), dotted,
                            ReadU16(record.data + 4), clients.relayId);
  std::memset(receiveBuffer, 0, count);
  if (world.transport.QueuedCount() > veq::kReceiveQueueLimit) Fail("the queue beyond its bound");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  world.engine.ReleasePendingForTest();
  world.engine.SetNextSequenceForTest(0);
  tickNow.store(0);

  Clients clients;
  MakeClients(world, &clients);

  veq::test::ScriptReader script(data, size);
  veq::test::Record record;
  while (script.Next(&record)) {
    switch (record.op % veq::test::kP2POpCount) {
      case veq::test::kOpDatagram:
        Receive(world, clients, record);
        break;
      case veq::test::kOpDispatch:
        DispatchAll(world, clients);
        break;
      case veq::test::kOpAdvance:
        tickNow.fetch_add(record.size >= 2 ? ReadU16(record.data) : 1000u);
        wallNow.fetch_add(1);
        break;
      case veq::test::kOpRelease:
        if (record.size >= 1) clients.Release(record.data[0] % kFuzzClients);
        break;
      case veq::test::kOpRelayed:
        Relayed(world, clients, record);
        break;
      case veq::test::kOpSendData:
        if (record.size >= 1 && !clients.released[record.data[0] % kFuzzClients]) {
          clients.client[record.data[0] % kFuzzClients]->SendData(
              record.data + 1, static_cast<int32_t>(record.size - 1));
        }
        break;
    }
  }

  DispatchAll(world, clients);
  for (int k = 0; k < kFuzzClients; ++k) clients.Release(k);
  // Released workers end at their next check; each gives its reference back.
  while (world.manager->liveClients() != 0) std::this_thread::yield();
  wallNow.fetch_add(2);
  return 0;
}
