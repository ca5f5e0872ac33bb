// TurnAllocation: one UDP allocation on a TURN server for one relayed partner.
//
// It talks to the server from a UDP socket of its own on an ephemeral port,
// never from the P2P port: the server keeps one allocation per client address
// and port, blocks a pair for a while after a release and for up to ten
// minutes after a client vanished without one, so a fresh port per
// allocation lets back-to-back calls and a restarted phone allocate at once.
//
// Long-term credentials from our rendezvous server (the REST-API scheme): the
// first Allocate is answered with 401 and the realm and nonce, the second
// carries USERNAME, REALM, NONCE and MESSAGE-INTEGRITY; a 438 (stale nonce)
// is retried with the new nonce. The permission is for one address, the
// peer's public one. Data from the peer arrives as Data indications and is
// handed to the P2P transport (OnRelayed) with this allocation's relay id, the
// peer's address and port as the server reports them; a Data indication from
// any other address is dropped. Sends are Send indications until a channel is
// bound to the peer's address and port (BindChannel, once the peer's first
// relayed probe named its port), ChannelData frames after that: 4 bytes of
// overhead instead of 36. What the server sends on that channel comes from
// that peer, as the server vouches; ChannelData on any other channel is
// dropped.
//
// Requests are retransmitted on a doubling interval and given up after a few
// tries, so a dead server costs a handful of datagrams, never a loop.
//
// Threads: Establish, Poll, BindChannel, Maintain and Release on the relay
// worker's thread, which alone receives on the socket; SendToPeer from any
// thread that sends call data (a send on the socket needs no lock). `lock_`
// guards the nonce, the realm and the relayed address; the bound channel, its
// peer port and the counters are atomics (the port is stored before the
// channel, which publishes it).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/mutex.h"
#include "platform/socket.h"

namespace veq {

class P2PTransport;
namespace stun {
class StunBuilder;
}

// What our rendezvous server grants: the TURN server and a credential.
struct TurnCredentials {
  uint32_t serverAddress = 0;  // network byte order
  uint16_t serverPort = 0;
  std::string username;        // "EXPIRY:name"
  std::string password;        // base64(HMAC-SHA1(secret, username))
  uint32_t lifetimeSeconds = 0;  // of the credential
};

struct TurnTiming {
  uint32_t firstRetransmitMs = 200;  // then doubling
  int tries = 4;                     // sends of one request before giving up
  uint32_t permissionRefreshS = 240;  // permissions last 300 s
  uint32_t keepAliveS = 20;           // NAT mappings of an idle flow die after 30 s
  uint32_t channelRefreshS = 300;     // channel bindings last 600 s
};

class TurnAllocation {
 public:
  enum class Failure { kNone, kNoSocket, kNoAnswer, kRefused, kError };

  TurnAllocation(P2PTransport& transport, uint32_t relayId, TurnCredentials credentials,
                 uint32_t peerAddress, TurnTiming timing = TurnTiming());
  ~TurnAllocation();  // closes the socket; Release first to free the server's side
  TurnAllocation(const TurnAllocation&) = delete;
  TurnAllocation& operator=(const TurnAllocation&) = delete;

  // Opens the socket, allocates and creates the permission; false with the
  // reason in failure() when any step failed. `stop` ends the wait early.
  bool Establish(bool (*stop)(void*), void* context);
  // Receives for up to `ms`: Data indications go to the transport, answers
  // to the request in flight are taken.
  void Poll(uint32_t ms);
  // Refreshes the allocation before half its lifetime, the permission before
  // it lapses, and keeps the NAT mapping towards the server alive. When a
  // refresh or permission fails, the allocation is given up: nothing more is
  // sent for it, Release included, and failure() says why.
  void Maintain();
  // Frees the allocation on the server (Refresh, lifetime 0), waiting a
  // little for the answer.
  void Release();
  // Binds a channel to the peer's address and `port`, once: true when the
  // server granted it, and call data to that port goes as ChannelData from
  // then on. Any failure leaves the sends on Send indications, for the rest
  // of the call. Maintain refreshes a bound channel before it lapses.
  bool BindChannel(uint16_t port);
  // The bound channel, 0 before a bind succeeded.
  uint16_t channel() const { return channel_.load(std::memory_order_acquire); }

  // Sends a P2P payload (the frame header is put in front) to the peer at
  // address:port through the allocation; bytes sent or -1.
  int32_t SendToPeer(uint32_t address, uint16_t port, const uint8_t* payload, int32_t length);

  Failure failure() const { return failure_; }
  int32_t errorCode() const { return errorCode_; }
  // The relayed transport address, "a.b.c.d:port"; empty before Establish.
  std::string relayedEndpoint() const;
  uint32_t peerAddress() const { return peerAddress_; }

  uint64_t datagramsRelayed() const { return datagramsIn_.load(); }

 private:
  struct Answer;
  // Adds a request's own attributes (before the credential's).
  using Attributes = std::function<void(stun::StunBuilder&)>;
  // Sends a request of `method` with `attributes` (and the credential when
  // `authenticated`) until an answer to it arrives or `tries` sends are
  // spent; false on no answer or when `stop` says so. `answer` receives it.
  bool Transact(uint16_t method, const Attributes& attributes, bool authenticated,
                Answer* answer, bool (*stop)(void*), void* context, int tries);
  // An authenticated request, again with a new nonce after a 438: 0 on
  // success, the error code, or -1 when nothing answered.
  int Authenticated(uint16_t method, const Attributes& attributes, Answer* answer,
                    bool (*stop)(void*), void* context, int tries);
  bool Allocate(bool (*stop)(void*), void* context);
  bool Permit(bool (*stop)(void*), void* context);
  bool Refresh(uint32_t lifetimeSeconds, bool (*stop)(void*), void* context, int tries);
  // ChannelBind of `channel_`'s number to the peer at `port`: the answer's
  // error code (0 for success) or -1 when nothing answered.
  int Bind(uint16_t port);
  // Handles one received datagram; true when it answered `awaited`.
  bool Take(const uint8_t* bytes, size_t length, uint32_t from, uint16_t fromPort,
            const uint8_t* awaited, Answer* answer);
  // Hands a relayed frame (frame header first, longer than it) from the
  // peer at address:port to the transport.
  void Deliver(const uint8_t* frame, size_t length, uint32_t address, uint16_t port);

  P2PTransport& transport_;
  const uint32_t relayId_;
  const TurnCredentials credentials_;
  const uint32_t peerAddress_;
  const TurnTiming timing_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;

  mutable platform::Mutex lock_;
  std::string realm_ GUARDED_BY(lock_);
  std::string nonce_ GUARDED_BY(lock_);
  std::string relayed_ GUARDED_BY(lock_);

  Failure failure_ = Failure::kNone;  // worker thread only
  int32_t errorCode_ = 0;             // worker thread only
  uint32_t lifetimeS_ = 600;          // worker thread only
  uint32_t allocatedAtMs_ = 0;        // worker thread only
  uint32_t permittedAtMs_ = 0;        // worker thread only
  bool allocated_ = false;            // worker thread only
  bool bindTried_ = false;            // worker thread only
  uint32_t boundAtMs_ = 0;            // worker thread only
  std::atomic<uint16_t> boundPort_{0};  // the peer's port on the channel
  std::atomic<uint16_t> channel_{0};    // 0: none bound
  std::atomic<uint32_t> lastSendMs_{0};
  std::atomic<uint32_t> sequence_{0};
  std::atomic<uint64_t> datagramsIn_{0};
};

}  // namespace veq
