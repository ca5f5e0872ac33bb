/*
 * Speaks the client side of TURN over one UDP socket and moves call frames between the server and
 * the P2P transport. Establish opens the socket, allocates and creates the permission; after that
 * the worker thread alternates receiving in Poll with renewals in Maintain, and Release gives the
 * allocation back. Requests go through Transact, with Authenticated on top of it to follow a
 * changed nonce, and both Poll and Transact pass what they receive to Take, so call data keeps
 * flowing while an answer is awaited. SendToPeer may run on other threads meanwhile and picks its
 * wire format from the atomic channel and port.
 */
#include "p2p/turn_allocation.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include "p2p/p2p_transport.h"
#include "p2p/stun_message.h"
#include "platform/clock.h"
#include "platform/hashes.h"
#include "transport/frame_header.h"

namespace veq {

namespace {

constexpr size_t kReceiveCapacity = 2048;  // bytes; every relayed P2P datagram fits
// With the default 200 ms first interval, two sends wait 200 + 400 = 600 ms in all, so hanging up
// on a silent server does not take the full four tries.
constexpr int kReleaseTries = 2;
constexpr int kStaleNonceRetries = 2;

using stun::Method;
using stun::MessageClass;

}  // namespace

struct TurnAllocation::Answer {
  std::vector<uint8_t> bytes;  // the whole response, parsed again by its user
};

// Neither opens a socket nor sends anything; Establish has to run before the other network calls
// have an effect.
TurnAllocation::TurnAllocation(P2PTransport& transport, uint32_t relayId,
                               TurnCredentials credentials, uint32_t peerAddress,
                               TurnTiming timing)
    : transport_(transport),
      relayId_(relayId),
      credentials_(std::move(credentials)),
      peerAddress_(peerAddress),
      timing_(timing) {}

TurnAllocation::~TurnAllocation() {
  if (socket_ != platform::kInvalidSocket) platform::CloseSocket(socket_);
}

// Returns a copy made under the lock, so the caller's string is unaffected by a later change of
// `relayed_`.
std::string TurnAllocation::relayedEndpoint() const {
  platform::MutexLock guard(&lock_);
  return relayed_;
}

// Sorts a datagram by sender, then by kind: ChannelData and Data indications are delivered on the
// spot and return false, and just a success or error response with the awaited transaction id
// returns true. Poll passes null for `awaited`, so responses that arrive outside a request are
// dropped.
bool TurnAllocation::Take(const uint8_t* bytes, size_t length, uint32_t from, uint16_t fromPort,
                          const uint8_t* awaited, Answer* answer) {
  // Only the TURN server speaks on this socket.
  if (from != credentials_.serverAddress || fromPort != credentials_.serverPort) return false;
  if (stun::ClassifyRelayDatagram(bytes, length) == stun::RelayDatagramKind::kChannelData) {
    // The server relays on our channel only what the bound peer sent.
    const uint16_t channel = channel_.load(std::memory_order_acquire);
    stun::ChannelData frame;
    // Channel 0 means none is bound, so ChannelData that arrives before BindChannel has stored the
    // number is dropped. The frame must be longer than its header, which leaves Deliver at least
    // one payload byte.
    if (channel == 0 || !stun::ParseChannelData(bytes, length, &frame) ||
        frame.channel != channel || frame.length <= kFrameHeaderSize) {
      return false;
    }
    // A ChannelData frame carries a channel number but no address, so the peer's endpoint is
    // filled in from what the channel was bound to.
    Deliver(frame.data, frame.length, peerAddress_, boundPort_.load());
    return false;
  }
  stun::StunMessage message;
  if (stun::StunMessage::Parse(bytes, length, &message) != stun::StunParseResult::kOk) {
    return false;
  }
  if (message.Is(Method::kData, MessageClass::kIndication)) {
    stun::Ipv4Endpoint peer;
    const stun::StunAttribute* data = message.Find(stun::attr::kData);
    if (!message.GetXorAddress(stun::attr::kXorPeerAddress, &peer) || data == nullptr) {
      return false;
    }
    // The permission admits the peer's address only; anything else is not ours.
    if (peer.address != peerAddress_ || data->length <= kFrameHeaderSize) return false;
    // The port is not compared with anything: the peer may send from a port not known beforehand,
    // and the transport is told which one it was.
    Deliver(data->value, data->length, peer.address, peer.port);
    return false;
  }
  if (awaited == nullptr || answer == nullptr) return false;
  if (message.messageClass() != MessageClass::kSuccess &&
      message.messageClass() != MessageClass::kError) {
    return false;
  }
  // Retransmissions reuse the id, so an answer to any send of the request matches, while a late
  // answer to an earlier request does not.
  if (std::memcmp(message.id().data(), awaited, message.id().size()) != 0) return false;
  // Copied because `bytes` lies in the receive buffer of the caller, which ends with that call.
  answer->bytes.assign(bytes, bytes + length);
  return true;
}

// Strips the frame header and passes on the payload. The subtraction cannot wrap because Take
// calls this only for lengths above kFrameHeaderSize.
void TurnAllocation::Deliver(const uint8_t* frame, size_t length, uint32_t address,
                             uint16_t port) {
  char dotted[16];
  platform::FormatDottedAddress(address, dotted);
  datagramsIn_.fetch_add(1);
  transport_.OnRelayed(frame + kFrameHeaderSize, static_cast<int32_t>(length - kFrameHeaderSize),
                       dotted, port, relayId_);
}

// Spends one time budget over however many datagrams arrive, and returns early when the wait
// reports anything but a readable socket. With `ms` 0 it reads at most one datagram.
void TurnAllocation::Poll(uint32_t ms) {
  if (socket_ == platform::kInvalidSocket) {
    // Sleeping keeps a caller that polls in a loop at its usual pace when there is no socket.
    platform::SleepMs(ms);
    return;
  }
  uint8_t buffer[kReceiveCapacity];
  const uint32_t start = platform::TickCount();
  uint32_t left = ms;
  for (;;) {
    if (platform::WaitReadable(socket_, left) != 1) return;
    uint32_t from = 0;
    uint16_t fromPort = 0;
    const int32_t got = platform::ReceiveFrom(socket_, buffer, sizeof buffer, &from, &fromPort,
                                              nullptr);
    if (got > 0) Take(buffer, static_cast<size_t>(got), from, fromPort, nullptr, nullptr);
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFFB to 5 gives 10.
    const uint32_t elapsed = platform::TickCount() - start;
    if (elapsed >= ms) return;
    left = ms - elapsed;
  }
}

// Builds the request once and sends the same bytes on each try. With the default timing the sends
// go out at 0, 200, 600 and 1400 ms, and the call gives up at 3000 ms. Local failures, such as no
// transaction id, also return false, so callers cannot tell them from silence.
bool TurnAllocation::Transact(uint16_t method, const Attributes& attributes, bool authenticated,
                              Answer* answer, bool (*stop)(void*), void* context, int tries) {
  stun::TransactionId id;
  if (!stun::NewTransactionId(&id)) return false;
  stun::StunBuilder builder(static_cast<Method>(method), MessageClass::kRequest, id);
  attributes(builder);
  platform::Md5Digest key{};
  bool keyed = false;
  if (authenticated) {
    std::string realm;
    std::string nonce;
    {
      // The lock is held just for the copies, not while the key is computed or the network is
      // waited on.
      platform::MutexLock guard(&lock_);
      realm = realm_;
      nonce = nonce_;
    }
    builder.AddText(stun::attr::kUsername, credentials_.username);
    builder.AddText(stun::attr::kRealm, realm);
    builder.AddText(stun::attr::kNonce, nonce);
    // The key depends on the realm, so it can be made only after the server's 401 has named one.
    if (!stun::LongTermKey(credentials_.username, realm, credentials_.password, &key)) {
      return false;
    }
    keyed = true;
  }
  std::vector<uint8_t> request;
  const platform::ByteRange keyRange{key.data(), keyed ? key.size() : 0};
  if (!builder.Finish(keyRange, true, &request)) return false;

  uint8_t buffer[kReceiveCapacity];
  uint32_t interval = timing_.firstRetransmitMs;
  for (int attempt = 0; attempt < tries; ++attempt) {
    if (stop != nullptr && stop(context)) return false;
    platform::SendTo(socket_, request.data(), request.size(), credentials_.serverAddress,
                     credentials_.serverPort);
    // A request counts as traffic towards the server, so it also moves the time from which
    // Maintain measures its keep-alive.
    lastSendMs_.store(platform::TickCount());
    const uint32_t sentAt = platform::TickCount();
    for (;;) {
      const uint32_t elapsed = platform::TickCount() - sentAt;
      if (elapsed >= interval) break;
      if (stop != nullptr && stop(context)) return false;
      // Waiting in slices of at most 50 ms lets `stop` be asked again soon, even late in a long
      // interval. The subtraction cannot wrap, since `elapsed` is below `interval` here.
      const uint32_t wait = std::min<uint32_t>(interval - elapsed, 50);
      if (platform::WaitReadable(socket_, wait) != 1) continue;
      uint32_t from = 0;
      uint16_t fromPort = 0;
      const int32_t got =
          platform::ReceiveFrom(socket_, buffer, sizeof buffer, &from, &fromPort, nullptr);
      if (got <= 0) continue;
      if (Take(buffer, static_cast<size_t>(got), from, fromPort, id.data(), answer)) {
        // An answer to an authenticated request proves itself with the key;
        // an error answer may come without it (a 401 or 438 says what to fix).
        stun::StunMessage message;
        // The result needs no check: Take returned true only after parsing these same bytes.
        stun::StunMessage::Parse(answer->bytes.data(), answer->bytes.size(), &message);
        if (keyed && message.messageClass() == MessageClass::kSuccess &&
            !message.CheckIntegrity(platform::ByteRange{key.data(), key.size()})) {
          // The wait goes on within the same interval, so a genuine answer can still arrive after
          // one that failed the check.
          continue;
        }
        return true;
      }
    }
    interval *= 2;
  }
  return false;
}


// Runs an authenticated request, following a stale nonce; the answer's
// error code (0 for success) or -1 when nothing answered.
int TurnAllocation::Authenticated(uint16_t method, const Attributes& attributes, Answer* answer,
                                  bool (*stop)(void*), void* context, int tries) {
  // Two retries make three rounds at most, each a full Transact with its own id and
  // retransmissions. The nonce is read afresh in each round, so the one stored below is used by
  // the next.
  for (int round = 0; round <= kStaleNonceRetries; ++round) {
    if (!Transact(method, attributes, true, answer, stop, context, tries)) return -1;
    stun::StunMessage message;
    if (stun::StunMessage::Parse(answer->bytes.data(), answer->bytes.size(), &message) !=
        stun::StunParseResult::kOk) {
      return -1;
    }
    if (message.messageClass() == MessageClass::kSuccess) return 0;
    stun::ErrorCode error;
    // An error response without a readable code still needs a positive value: -1 would be taken
    // for silence and 0 for success.
    if (!message.GetErrorCode(&error)) return 500;
    std::string_view nonce;
    if (error.code == 438 && message.GetText(stun::attr::kNonce, stun::kMaxNonceLength, &nonce)) {
      platform::MutexLock guard(&lock_);
      nonce_.assign(nonce.data(), nonce.size());
      continue;
    }
    return error.code;
  }
  // Reached when the last round also ended in a stale nonce.
  return 438;
}

// Makes the two-step exchange: a bare request that is meant to fail with 401, then the same
// request with the credential. On success it records the relayed address, the lifetime and the
// time, and sets `allocated_`, which BindChannel, Maintain and Release depend on.
bool TurnAllocation::Allocate(bool (*stop)(void*), void* context) {
  // No LIFETIME: the server's default (ten minutes) bounds what a phone that
  // vanished leaves behind; the allocation is refreshed while it is used.
  const Attributes attributes = [](stun::StunBuilder& builder) {
    builder.AddRequestedTransport();
  };
  Answer answer;
  if (!Transact(static_cast<uint16_t>(Method::kAllocate), attributes, false, &answer, stop,
                context, timing_.tries)) {
    failure_ = Failure::kNoAnswer;
    return false;
  }
  stun::StunMessage first;
  stun::StunMessage::Parse(answer.bytes.data(), answer.bytes.size(), &first);
  stun::ErrorCode error;
  std::string_view realm;
  std::string_view nonce;
  // The 401 is the one useful outcome here, and only with both realm and nonce. Anything else, a
  // success included, ends as kError with the server's code, or 0 if it gave none.
  if (first.messageClass() != MessageClass::kError || !first.GetErrorCode(&error) ||
      error.code != 401 || !first.GetText(stun::attr::kRealm, stun::kMaxRealmLength, &realm) ||
      !first.GetText(stun::attr::kNonce, stun::kMaxNonceLength, &nonce)) {
    failure_ = Failure::kError;
    errorCode_ = first.GetErrorCode(&error) ? error.code : 0;
    return false;
  }
  {
    // Realm and nonce are views, so they are copied into the members before `answer` is reused for
    // the second request.
    platform::MutexLock guard(&lock_);
    realm_.assign(realm.data(), realm.size());
    nonce_.assign(nonce.data(), nonce.size());
  }
  const int code = Authenticated(static_cast<uint16_t>(Method::kAllocate), attributes, &answer,
                                 stop, context, timing_.tries);
  if (code != 0) {
    // After a credential was sent, a 401 means the server does not accept it, hence kRefused; -1
    // is silence, and other codes are kError.
    failure_ = code < 0 ? Failure::kNoAnswer : code == 401 ? Failure::kRefused : Failure::kError;
    errorCode_ = code;
    return false;
  }
  stun::StunMessage success;
  stun::StunMessage::Parse(answer.bytes.data(), answer.bytes.size(), &success);
  stun::Ipv4Endpoint relayed;
  if (!success.GetXorAddress(stun::attr::kXorRelayedAddress, &relayed)) {
    failure_ = Failure::kError;
    return false;
  }
  uint32_t granted = 0;
  // A missing or zero lifetime leaves the previous value, initially 600 s. Taking over a zero
  // would make the refresh due on each Maintain pass.
  if (success.GetUint32(stun::attr::kLifetime, &granted) && granted > 0) lifetimeS_ = granted;
  char address[16];
  platform::FormatDottedAddress(relayed.address, address);
  {
    platform::MutexLock guard(&lock_);
    relayed_ = std::string(address) + ":" + std::to_string(relayed.port);
  }
  allocatedAtMs_ = platform::TickCount();
  allocated_ = true;
  return true;
}

bool TurnAllocation::Permit(bool (*stop)(void*), void* context) {
  const uint32_t peer = peerAddress_;
  const Attributes attributes = [peer](stun::StunBuilder& builder) {
    // The port is 0 because a TURN permission covers an address and ignores the port.
    builder.AddXorAddress(stun::attr::kXorPeerAddress, stun::Ipv4Endpoint{peer, 0});
  };
  Answer answer;
  const int code = Authenticated(static_cast<uint16_t>(Method::kCreatePermission), attributes,
                                 &answer, stop, context, timing_.tries);
  if (code != 0) {
    failure_ = code < 0 ? Failure::kNoAnswer : code == 401 ? Failure::kRefused : Failure::kError;
    errorCode_ = code;
    return false;
  }
  permittedAtMs_ = platform::TickCount();
  return true;
}

// Serves both renewal and release, since a lifetime of 0 deletes the allocation. It leaves
// `failure_` alone, so Maintain fills in a reason itself.
bool TurnAllocation::Refresh(uint32_t lifetimeSeconds, bool (*stop)(void*), void* context,
                             int tries) {
  const Attributes attributes = [lifetimeSeconds](stun::StunBuilder& builder) {
    builder.AddUint32(stun::attr::kLifetime, lifetimeSeconds);
  };
  Answer answer;
  const int code = Authenticated(static_cast<uint16_t>(Method::kRefresh), attributes, &answer,
                                 stop, context, tries);
  if (code != 0) return false;
  allocatedAtMs_ = platform::TickCount();
  return true;
}

// The first bind and later refreshes send the same channel number and peer, which TURN treats as
// renewing the binding.
int TurnAllocation::Bind(uint16_t port) {
  const uint32_t peer = peerAddress_;
  const Attributes attributes = [peer, port](stun::StunBuilder& builder) {
    builder.AddChannelNumber(stun::kFirstChannel);
    builder.AddXorAddress(stun::attr::kXorPeerAddress, stun::Ipv4Endpoint{peer, port});
  };
  Answer answer;
  return Authenticated(static_cast<uint16_t>(Method::kChannelBind), attributes, &answer, nullptr,
                       nullptr, timing_.tries);
}

bool TurnAllocation::BindChannel(uint16_t port) {
  if (!allocated_ || bindTried_ || port == 0) return false;
  // Set before the request goes out, so a refused or unanswered bind is not tried again.
  bindTried_ = true;
  if (Bind(port) != 0) return false;
  boundPort_.store(port);
  // The release store pairs with the acquire load in SendToPeer: a thread that sees the channel
  // also sees the port stored above.
  channel_.store(stun::kFirstChannel, std::memory_order_release);
  boundAtMs_ = platform::TickCount();
  return true;
}

// If Permit fails after Allocate succeeded, `allocated_` stays true, so Release can still free the
// server's side. The socket stays open until destruction.
bool TurnAllocation::Establish(bool (*stop)(void*), void* context) {
  socket_ = platform::OpenUdpSocket();
  if (socket_ == platform::kInvalidSocket || !platform::BindSocket(socket_, 0, 0)) {
    failure_ = Failure::kNoSocket;
    return false;
  }
  return Allocate(stop, context) && Permit(stop, context);
}

void TurnAllocation::Maintain() {
  if (!allocated_) return;
  // With a lifetime of 600 s the refresh is due after 600 * 1000 / 2 = 300000 ms, which leaves
  // five minutes before the allocation would lapse.
  const uint32_t now = platform::TickCount();
  // A refresh or permission that fails means the server is gone or has lost
  // the allocation: it is given up, since asking again on every pass would
  // send to the server for the rest of the call.
  const bool refreshed = now - allocatedAtMs_ < lifetimeS_ * 1000u / 2 ||
                         Refresh(lifetimeS_, nullptr, nullptr, timing_.tries);
  // The permission is looked at only when the allocation stands, so a failed refresh is not
  // followed by another round of requests.
  const bool permitted = refreshed && (now - permittedAtMs_ < timing_.permissionRefreshS * 1000u ||
                                       Permit(nullptr, nullptr));
  if (!permitted) {
    allocated_ = false;
    // Keeps a reason that Permit has recorded and covers a failed Refresh, which records none.
    if (failure_ == Failure::kNone) failure_ = Failure::kNoAnswer;
    return;
  }
  if (channel() != 0 && now - boundAtMs_ >= timing_.channelRefreshS * 1000u) {
    const int code = Bind(boundPort_.load());
    if (code < 0) {
      // Unanswered, like a refresh: the server is gone.
      channel_.store(0);
      allocated_ = false;
      failure_ = Failure::kNoAnswer;
      return;
    }
    if (code == 0) {
      boundAtMs_ = now;
    } else {
      // The allocation itself is still good, so only the channel is dropped. `bindTried_` stays
      // set, so no new bind follows.
      channel_.store(0);  // refused: back to Send indications
    }
  }
  if (now - lastSendMs_.load() >= timing_.keepAliveS * 1000u) {
    // A Binding request keeps the NAT mapping towards the server alive; its
    // answer needs no handling.
    stun::TransactionId id;
    std::vector<uint8_t> request;
    if (stun::NewTransactionId(&id)) {
      stun::StunBuilder builder(Method::kBinding, MessageClass::kRequest, id);
      if (builder.Finish(platform::ByteRange{}, true, &request)) {
        platform::SendTo(socket_, request.data(), request.size(), credentials_.serverAddress,
                         credentials_.serverPort);
      }
    }
    // Stored even when no request could be built, so a failure to build one is not retried on the
    // next pass.
    lastSendMs_.store(now);
  }
}

void TurnAllocation::Release() {
  if (!allocated_ || socket_ == platform::kInvalidSocket) return;
  // Cleared first, so a second Release does nothing and Maintain sends no more, whatever the
  // server answers.
  allocated_ = false;
  Refresh(0, nullptr, nullptr, kReleaseTries);
}

// Builds the frame once in a buffer laid out as channel header, frame header, payload. With a
// matching channel the whole buffer is sent; otherwise the part from `frame` on is copied into a
// Send indication. Other addresses are refused, as the permission covers the peer's alone.
int32_t TurnAllocation::SendToPeer(uint32_t address, uint16_t port, const uint8_t* payload,
                                   int32_t length) {
  if (socket_ == platform::kInvalidSocket || payload == nullptr || length < 0 ||
      address != peerAddress_) {
    return -1;
  }
  // The peer's UDP engine takes the frame header off, as from a direct send.
  // Room for a ChannelData header is left in front of it.
  const size_t frameSize = kFrameHeaderSize + static_cast<size_t>(length);
  std::vector<uint8_t> datagram(stun::kChannelDataHeaderSize + frameSize);
  uint8_t* frame = datagram.data() + stun::kChannelDataHeaderSize;
  FrameHeader header;
  header.length = static_cast<uint16_t>(length);
  // The atomic increment gives threads that send at the same time different sequence numbers.
  header.sequence = sequence_.fetch_add(1);
  EncodeFrameHeader(header, frame);
  std::memcpy(frame + kFrameHeaderSize, payload, static_cast<size_t>(length));

  int32_t sent = -1;
  const uint16_t channel = channel_.load(std::memory_order_acquire);
  // The channel stands for one address and port, so a send to another port of the peer has to name
  // it in an indication.
  if (channel != 0 && port == boundPort_.load()) {
    uint8_t head[stun::kChannelDataHeaderSize];
    if (!stun::WriteChannelDataHeader(channel, frameSize, head)) return -1;
    std::memcpy(datagram.data(), head, sizeof head);
    sent = platform::SendTo(socket_, datagram.data(), datagram.size(), credentials_.serverAddress,
                            credentials_.serverPort);
  } else {
    stun::TransactionId id;
    if (!stun::NewTransactionId(&id)) return -1;
    stun::StunBuilder builder(Method::kSend, MessageClass::kIndication, id);
    builder.AddXorAddress(stun::attr::kXorPeerAddress, stun::Ipv4Endpoint{address, port});
    builder.Add(stun::attr::kData, frame, frameSize);
    std::vector<uint8_t> indication;
    if (!builder.Finish(platform::ByteRange{}, false, &indication)) return -1;
    sent = platform::SendTo(socket_, indication.data(), indication.size(),
                            credentials_.serverAddress, credentials_.serverPort);
  }
  // A failed send does not count as traffic, so it does not put off the keep-alive.
  if (sent > 0) lastSendMs_.store(platform::TickCount());
  return sent;
}

}  // namespace veq
