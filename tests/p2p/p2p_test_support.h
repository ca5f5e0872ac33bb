// Helpers for the P2P client's tests: a send path that records what would go
// on the wire, an events receiver that records what it is told, and a manager
// wired to them without sockets.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/p2p_client.h"
#include "p2p/p2p_manager.h"
#include "p2p/tlv_message.h"
#include "transport/udp_engine.h"

namespace veq::test {

constexpr auto kPatience = std::chrono::seconds(10);  // for waits on other threads

// The rendezvous server and a peer's public address as the tests' messages
// name them; the recording sender keeps what would go there.
constexpr char kServer[] = "127.0.0.1";
constexpr uint16_t kServerPort = 6060;
constexpr char kPeer[] = "198.51.100.20";

// One datagram that would have been sent.
struct SentDatagram {
  std::vector<uint8_t> bytes;
  std::string host;
  uint16_t port = 0;
  std::chrono::steady_clock::time_point at;  // when it was handed over

  uint32_t type() const;
  MessagePtr Parsed() const;
  // The last text of `tag`, "" when absent.
  std::string Text(uint16_t tag) const;
};

// An IUdpTransport that keeps every datagram instead of sending it.
class RecordingSender final : public IUdpTransport {
 public:
  int32_t Send(const uint8_t* data, int32_t length, const char* host, uint16_t port) override;

  std::vector<SentDatagram> Sent();
  size_t Count();
  // Datagrams of `type` sent so far.
  std::vector<SentDatagram> OfType(uint32_t type);
  void Clear();
  // Waits until `predicate(sent so far)` holds; false after kPatience.
  bool WaitFor(const std::function<bool(const std::vector<SentDatagram>&)>& predicate);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SentDatagram> sent_;
};

struct RegisteredCall {
  std::string serverAddress;
  int32_t serverPort;
  int32_t storageId;
  std::string seed;
  std::string channelId;
  std::string peerUser;
  bool publicFlag;
};

struct DataCall {
  std::vector<uint8_t> data;
  std::string fromAddress;
  int32_t fromPort;
};

// Records every event; a hook, if set, runs inside the event call.
class RecordingEvents final : public IP2PClientEvents {
 public:
  int32_t OnRegistered(const char* serverAddress, int32_t serverPort, int32_t storageId,
                       const char* seed, const char* channelId, const char* peerUser,
                       bool publicFlag) override;
  void Reserved2() override {}
  void OnConnected() override;
  void OnConnectFailed() override;
  void OnData(const uint8_t* data, int32_t length, const char* fromAddress,
              int32_t fromPort) override;
  void OnPeerFeatures(uint32_t features) override;

  std::vector<RegisteredCall> registered();
  std::vector<uint32_t> peerFeatures();
  std::vector<DataCall> data();
  int connected();
  int connectFailed();
  // Waits until `predicate()` holds; false after kPatience.
  bool WaitFor(const std::function<bool()>& predicate);

  std::function<void()> onConnectFailed;  // set before the events can arrive
  std::function<void()> onData;
  std::function<void()> onConnected;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RegisteredCall> registered_;
  std::vector<DataCall> data_;
  std::vector<uint32_t> peerFeatures_;
  int connected_ = 0;
  int connectFailed_ = 0;
};

// Polls `predicate` until it holds; false after kPatience.
bool WaitUntil(const std::function<bool()>& predicate);

// A fresh directory for the logs of one test.
std::string MakeTempDirectory();
std::string ReadFile(const std::string& path);
// What `write` writes into a file, as text (a file in a fresh temporary
// directory, removed again).
std::string CaptureOutput(const std::function<void(std::FILE*)>& write);

// A registration schedule that sends every registration once.
RegistrationSchedule NoRepeats();

// A manager on a recording send path and a fixed address list; the
// dispatcher thread runs only when asked for, registrations are repeated
// only when a schedule that repeats is given.
class ManagerHarness {
 public:
  explicit ManagerHarness(std::vector<const char*> localAddresses = {"10.0.0.2"},
                          const PunchSchedule& schedule = PunchSchedule(),
                          bool startDispatcher = false,
                          const RegistrationSchedule& registration = NoRepeats(),
                          const RelaySchedule& relay = RelaySchedule());
  ~ManagerHarness();  // waits until every client is destroyed, then stops

  P2PClient* NewInviter(RecordingEvents* events, const char* peerUser = "bob");
  P2PClient* NewInvitee(RecordingEvents* events, const char* storageId, const char* peerSeed,
                        const char* peerChannelId, uint8_t peerPublic = 0,
                        const char* peerUser = "alice");

  // Hands a datagram from address:port to the dispatcher directly.
  void Deliver(const P2PMessage& message, const char* address, uint16_t port);
  // Puts a datagram into the receive queue, as the engine would.
  void Enqueue(const P2PMessage& message, const char* address, uint16_t port);
  // Waits until every client made on the manager has been destroyed.
  bool WaitForNoClients();

  RecordingSender sender;
  P2PTransport transport{&sender};
  std::unique_ptr<LocalAddressList> addresses;
  std::string logDirectory;
  std::unique_ptr<LogFile> typeLog;
  std::unique_ptr<LogFile> candidateLog;
  std::unique_ptr<P2PManager> manager;
};

// A message of `type` with text items in the order given.
P2PMessage BuildMessage(uint32_t type,
                        std::initializer_list<std::pair<uint16_t, const char*>> items);
std::vector<uint8_t> Serialized(const P2PMessage& message);

}  // namespace veq::test
