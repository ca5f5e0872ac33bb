// TurnTestServer: a small TURN server on 127.0.0.1 for the relay client's
// tests, built on the client's own codec, with knobs for the answers a
// standard server gives rarely or only after minutes: a stale nonce, a refused
// credential, an allocation that already exists, a server that answers
// nothing.
//
// It keeps the rules a client must live with: long-term credentials of the
// REST-API scheme (username "EXPIRY:name", password base64(HMAC-SHA1(secret,
// username))), a 401 with realm and nonce first, one allocation per client
// address and port (437 for a second), data relayed only to and from
// addresses with a permission, channels bound to one peer each, and a release
// by a Refresh with lifetime 0.
//
// Threads: the test's thread starts and stops it and reads its counters; its
// own thread receives and answers. `mutex_` guards the allocations, the nonce
// and the counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "p2p/stun_message.h"
#include "platform/mutex.h"
#include "tests/support/native_socket.h"

namespace veq::test {

class TurnTestServer {
 public:
  struct Options {
    std::string realm = "veq";
    std::string secret = "turn secret";  // the REST-API shared secret
    bool answers = true;        // false: a dead server, which receives and never answers (SetAnswering)
    int staleNonceEvery = 0;    // every nth authenticated request gets 438 and a new nonce
    uint32_t maxLifetimeS = 3600;
  };

  struct Counters {
    int received = 0;          // datagrams from clients
    int unauthorized = 0;      // 401 answers
    int staleNonces = 0;       // 438 answers
    int mismatches = 0;        // 437 answers
    int allocations = 0;
    int releases = 0;          // Refresh with lifetime 0
    int refreshes = 0;         // other Refreshes
    int permissions = 0;       // CreatePermission and ChannelBind successes
    int channelBinds = 0;
    int toPeers = 0;           // datagrams relayed from a client to a peer
    int channelData = 0;       // of which ChannelData frames
    int toClients = 0;         // datagrams relayed from a peer to a client
    int dropped = 0;           // data with no permission, no channel or no allocation
  };

  explicit TurnTestServer(Options options);
  TurnTestServer() : TurnTestServer(Options()) {}
  ~TurnTestServer();  // stops the thread and closes every socket
  TurnTestServer(const TurnTestServer&) = delete;
  TurnTestServer& operator=(const TurnTestServer&) = delete;

  // Binds 127.0.0.1 on a free port and starts answering. False when the
  // socket could not be made.
  bool Start();

  uint32_t address() const;  // 127.0.0.1, network byte order
  uint16_t port() const { return port_; }

  // A credential as our rendezvous server would grant it, valid for
  // `lifetimeS` from now (negative: already expired).
  std::pair<std::string, std::string> Credential(const std::string& name, int64_t lifetimeS) const;

  Counters counters();
  // The counters once `done(counters)` holds, or as they are after
  // `timeoutMs`: for counts that the server's thread may not have reached
  // yet on a busy machine.
  Counters WaitFor(const std::function<bool(const Counters&)>& done, int timeoutMs = 5000);
  // The relayed port of the allocation of the client at address:port, 0 when
  // it has none.
  uint16_t RelayedPort(uint32_t address, uint16_t port);
  // The client port (on 127.0.0.1) of the allocation on `relayedPort`, 0 when
  // there is none.
  uint16_t ClientPortOf(uint16_t relayedPort);

  // Stops or resumes answering (and relaying), as a server that dies or
  // comes back.
  void SetAnswering(bool answering) { answering_ = answering; }
  // Sends `bytes` as they are from the server's port to 127.0.0.1:port: what
  // a faulty or hostile server might send.
  void SendRaw(const std::vector<uint8_t>& bytes, uint16_t port);

 private:
  using Endpoint = std::pair<uint32_t, uint16_t>;  // network-order address, host-order port
  struct Allocation {
    NativeSocket relay = kNoNativeSocket;
    uint16_t relayPort = 0;
    std::set<uint32_t> permitted;                // peer addresses
    std::map<uint16_t, Endpoint> channels;       // channel to peer
    int64_t expiresMs = 0;
    platform::Md5Digest key{};
  };

  void Run();
  void HandleClient(const uint8_t* data, size_t length, Endpoint from) REQUIRES(mutex_);
  void HandleRequest(const stun::StunMessage& request, Endpoint from) REQUIRES(mutex_);
  void HandlePeer(Allocation& allocation, Endpoint client, const uint8_t* data, size_t length,
                  Endpoint from) REQUIRES(mutex_);
  // Checks the long-term credential of `request`; sends the 401 or 438 and
  // returns false when it does not hold.
  bool Authenticate(const stun::StunMessage& request, Endpoint from, platform::Md5Digest* key)
      REQUIRES(mutex_);
  // Finishes `answer` (integrity under `key` when given, and a fingerprint)
  // and sends it from the server's port.
  void Send(stun::StunBuilder& answer, const platform::Md5Digest* key, Endpoint to);
  void Error(const stun::StunMessage& request, int code, const char* reason, Endpoint to,
             bool challenge) REQUIRES(mutex_);
  void SendFrom(NativeSocket socket, const uint8_t* data, size_t length, Endpoint to);
  void ExpireAllocations() REQUIRES(mutex_);
  void Close(Allocation& allocation);

  const Options options_;
  NativeSocket socket_ = kNoNativeSocket;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> answering_{true};

  platform::Mutex mutex_;
  std::map<Endpoint, Allocation> allocations_ GUARDED_BY(mutex_);
  std::string nonce_ GUARDED_BY(mutex_);
  int nonceRound_ GUARDED_BY(mutex_) = 0;
  int authenticated_ GUARDED_BY(mutex_) = 0;
  Counters counters_ GUARDED_BY(mutex_);
};

// A peer's UDP socket on 127.0.0.1, on a free port.
struct LoopbackPeer {
  LoopbackPeer();
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  void SendTo(const std::vector<uint8_t>& bytes, uint16_t to);
  // One datagram within `timeoutMs`, and the port it came from.
  bool Receive(std::vector<uint8_t>* bytes, uint16_t* from, int timeoutMs = 2000);

  NativeSocket socket = kNoNativeSocket;
  uint16_t port = 0;
};

// The port of an endpoint written "a.b.c.d:port", as the server reports a
// relayed address.
uint16_t PortOf(const std::string& endpoint);

}  // namespace veq::test
