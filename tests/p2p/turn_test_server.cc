/*
 * A small TURN server on loopback UDP that tests drive from their own thread while one worker
 * thread does the network work. The worker polls the server socket together with each allocation's
 * relay socket: client datagrams go through HandleClient and, for requests, HandleRequest and
 * Authenticate, while peer datagrams go through HandlePeer back to the client. Allocations are
 * keyed by the client's address and port, and the mutex guards them, the counters and the nonce,
 * so the handlers expect it to be held. Start must succeed before a client can be answered.
 * LoopbackPeer is the plain UDP endpoint on the far side of the relay.
 */
#include "tests/p2p/turn_test_server.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/hashes.h"
#include "support/base64.h"

namespace veq::test {
namespace {

constexpr size_t kReceiveCapacity = 65536;  // bytes: any datagram
constexpr int kPollMs = 20;                 // how soon a stop is seen
constexpr uint32_t kDefaultLifetimeS = 600;

using stun::MessageClass;
using stun::Method;

// Steady clock, so allocation expiry and wait deadlines are not moved by a change of the system
// time.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wall clock, because the expiry inside a username is an absolute time in seconds that has to mean
// the same to whoever issues it and whoever checks it.
int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// In network byte order, as sin_addr and the address half of an Endpoint hold it.
uint32_t Loopback() { return htonl(INADDR_LOOPBACK); }

// A UDP socket on 127.0.0.1 and a free port: the port, or 0.
uint16_t BindLoopback(NativeSocket* out) {
  NativeSocket s = OpenNative(SOCK_DGRAM);
  if (s == kNoNativeSocket) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = Loopback();
  socklen_t size = sizeof address;
  // sin_port is still zero here, which lets the system pick a free port; getsockname then reads
  // back which one. The out parameter is written only on success, so a failed call leaves the
  // caller's handle as it was.
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    CloseNative(s);
    return 0;
  }
  *out = s;
  return ntohs(address.sin_port);
}

// The password is the Base64 of an HMAC-SHA1 over the username, keyed with the shared secret.
// Credential and Authenticate both derive it this way, so the server stores no user list. An HMAC
// failure yields an empty string.
std::string Password(const std::string& secret, std::string_view username) {
  platform::Sha1Digest mac;
  if (!platform::HmacSha1({secret.data(), secret.size()}, {{username.data(), username.size()}}, &mac)) {
    return {};
  }
  return Base64Encode(mac.data(), mac.size());
}

}  // namespace

TurnTestServer::TurnTestServer(Options options)
    : options_(std::move(options)), answering_(options_.answers) {
  platform::MutexLock lock(&mutex_);
  nonce_ = "nonce-0";
}

TurnTestServer::~TurnTestServer() {
  // The worker must be joined before any socket is closed, since it polls and reads them without
  // holding the mutex. It notices the stop within about one poll interval.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  platform::MutexLock lock(&mutex_);
  for (auto& [client, allocation] : allocations_) Close(allocation);
  allocations_.clear();
  if (socket_ != kNoNativeSocket) CloseNative(socket_);
}

// The socket and port are set before the thread exists, so the worker reads them without a lock.
// Call it once: assigning over a thread that is still joinable ends the process.
bool TurnTestServer::Start() {
  port_ = BindLoopback(&socket_);
  if (port_ == 0) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

uint32_t TurnTestServer::address() const { return Loopback(); }

std::pair<std::string, std::string> TurnTestServer::Credential(const std::string& name,
                                                               int64_t lifetimeS) const {
  // The username carries its own expiry: at wall time 1000 with a lifetime of 3600, alice becomes
  // 4600:alice. A negative lifetime gives a credential that has already expired.
  std::string username = std::to_string(WallSeconds() + lifetimeS) + ":" + name;
  return {username, Password(options_.secret, username)};
}

TurnTestServer::Counters TurnTestServer::counters() {
  platform::MutexLock lock(&mutex_);
  return counters_;
}

// Polls snapshots of the counters until the predicate holds or the time is up. Either way the last
// snapshot is returned, so a caller's check fails on the real numbers. The predicate runs at least
// once and without the mutex held.
TurnTestServer::Counters TurnTestServer::WaitFor(const std::function<bool(const Counters&)>& done,
                                                 int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const Counters now = counters();
    if (done(now) || NowMs() >= deadline) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

uint16_t TurnTestServer::RelayedPort(uint32_t address, uint16_t port) {
  platform::MutexLock lock(&mutex_);
  auto found = allocations_.find({address, port});
  return found == allocations_.end() ? 0 : found->second.relayPort;
}

// The reverse of RelayedPort: finds which client port owns a relayed port, or 0 when none does.
// Tests need it to aim raw datagrams at the client's socket.
uint16_t TurnTestServer::ClientPortOf(uint16_t relayedPort) {
  platform::MutexLock lock(&mutex_);
  for (const auto& [client, allocation] : allocations_) {
    if (allocation.relayPort == relayedPort) return client.second;
  }
  return 0;
}

// Goes out through the server's own socket, so the client sees the server as the sender, but skips
// the permission and channel checks and leaves the counters alone.
void TurnTestServer::SendRaw(const std::vector<uint8_t>& bytes, uint16_t port) {
  SendFrom(socket_, bytes.data(), bytes.size(), {Loopback(), port});
}

// Resetting the handle makes a second call harmless. The map entry stays; erasing it is the
// caller's job.
void TurnTestServer::Close(Allocation& allocation) {
  if (allocation.relay != kNoNativeSocket) CloseNative(allocation.relay);
  allocation.relay = kNoNativeSocket;
}

// An Endpoint holds its address in network order and its port in host order, so only the port is
// converted here.
void TurnTestServer::SendFrom(NativeSocket socket, const uint8_t* data, size_t length, Endpoint to) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = to.first;
  address.sin_port = htons(to.second);
  ::sendto(socket, reinterpret_cast<const char*>(data), static_cast<int>(length), 0,
           reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

void TurnTestServer::Run() {
  std::vector<uint8_t> buffer(kReceiveCapacity);
  while (!stop_) {
    // The server's socket first, then every allocation's relay socket.
    std::vector<pollfd> watched{{socket_, POLLIN, 0}};
    // The first entry is a filler for the server socket, which keeps owners and watched aligned by
    // index.
    std::vector<Endpoint> owners{{0, 0}};
    {
      platform::MutexLock lock(&mutex_);
      // Done on every pass, at most about 20 ms apart, so allocations lapse even when no traffic
      // arrives.
      ExpireAllocations();
      for (auto& [client, allocation] : allocations_) {
        watched.push_back({allocation.relay, POLLIN, 0});
        owners.push_back(client);
      }
    }
    if (PollNative(watched.data(), static_cast<unsigned>(watched.size()), kPollMs) <= 0) continue;
    for (size_t i = 0; i < watched.size(); ++i) {
      if ((watched[i].revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const auto got = ::recvfrom(watched[i].fd, reinterpret_cast<char*>(buffer.data()),
                                  static_cast<int>(buffer.size()), 0,
                                  reinterpret_cast<sockaddr*>(&from), &size);
      if (got < 0) continue;
      const Endpoint sender{from.sin_addr.s_addr, ntohs(from.sin_port)};
      platform::MutexLock lock(&mutex_);
      if (i == 0) {
        // Counted before the answering check, so a server playing dead still shows how many
        // datagrams a client spent on it.
        ++counters_.received;
        if (answering_) HandleClient(buffer.data(), static_cast<size_t>(got), sender);
        continue;
      }
      // Looked up again by key, because a release handled earlier in this same pass may have
      // erased the allocation since the poll list was built.
      auto allocation = allocations_.find(owners[i]);
      if (answering_ && allocation != allocations_.end()) {
        HandlePeer(allocation->second, owners[i], buffer.data(), static_cast<size_t>(got), sender);
      }
    }
  }
}

void TurnTestServer::ExpireAllocations() {
  const int64_t now = NowMs();
  for (auto it = allocations_.begin(); it != allocations_.end();) {
    if (it->second.expiresMs <= now) {
      Close(it->second);
      it = allocations_.erase(it);
    } else {
      ++it;
    }
  }
}

// The caller holds the mutex. The sender's address and port select the allocation. Relayed data
// that fails a check is counted as dropped and gets no answer; bytes that do not parse as STUN are
// ignored without being counted.
void TurnTestServer::HandleClient(const uint8_t* data, size_t length, Endpoint from) {
  auto allocation = allocations_.find(from);
  if (stun::ClassifyRelayDatagram(data, length) == stun::RelayDatagramKind::kChannelData) {
    stun::ChannelData frame;
    if (!stun::ParseChannelData(data, length, &frame) || allocation == allocations_.end()) {
      ++counters_.dropped;
      return;
    }
    auto channel = allocation->second.channels.find(frame.channel);
    if (channel == allocation->second.channels.end()) {
      ++counters_.dropped;
      return;
    }
    // Channel traffic raises both counters, while a Send indication raises toPeers alone, so a
    // test can tell which form the client used.
    ++counters_.toPeers;
    ++counters_.channelData;
    SendFrom(allocation->second.relay, frame.data, frame.length, channel->second);
    return;
  }
  stun::StunMessage message;
  if (stun::StunMessage::Parse(data, length, &message) != stun::StunParseResult::kOk) return;
  if (message.Is(Method::kSend, MessageClass::kIndication)) {
    stun::Ipv4Endpoint peer;
    const stun::StunAttribute* payload = message.Find(stun::attr::kData);
    // The permission is checked on the address alone; any port at a permitted address can be
    // reached.
    if (allocation == allocations_.end() || payload == nullptr ||
        !message.GetXorAddress(stun::attr::kXorPeerAddress, &peer) ||
        allocation->second.permitted.count(peer.address) == 0) {
      ++counters_.dropped;
      return;
    }
    ++counters_.toPeers;
    SendFrom(allocation->second.relay, payload->value, payload->length, {peer.address, peer.port});
    return;
  }
  if (message.messageClass() == MessageClass::kRequest) HandleRequest(message, from);
}

void TurnTestServer::HandlePeer(Allocation& allocation, Endpoint client, const uint8_t* data,
                                size_t length, Endpoint from) {
  if (allocation.permitted.count(from.first) == 0) {
    ++counters_.dropped;
    return;
  }
  ++counters_.toClients;
  for (const auto& [number, peer] : allocation.channels) {
    if (peer != from) continue;
    // The header goes in front of the peer's bytes with no padding behind them: 11 bytes from the
    // peer become a 15-byte frame.
    std::vector<uint8_t> frame(stun::kChannelDataHeaderSize + length);
    uint8_t head[stun::kChannelDataHeaderSize];
    stun::WriteChannelDataHeader(number, length, head);
    std::memcpy(frame.data(), head, sizeof head);
    std::memcpy(frame.data() + sizeof head, data, length);
    SendFrom(socket_, frame.data(), frame.size(), client);
    return;
  }
  stun::TransactionId id{};
  stun::NewTransactionId(&id);
  stun::StunBuilder indication(Method::kData, MessageClass::kIndication, id);
  indication.AddXorAddress(stun::attr::kXorPeerAddress, {from.first, from.second});
  indication.Add(stun::attr::kData, data, length);
  Send(indication, nullptr, client);
}

// A null key produces an answer without message integrity, as used for indications, errors and
// Binding. If the message cannot be built nothing is sent, which a client sees as silence.
void TurnTestServer::Send(stun::StunBuilder& answer, const platform::Md5Digest* key, Endpoint to) {
  std::vector<uint8_t> bytes;
  const platform::ByteRange range{key != nullptr ? key->data() : nullptr, key != nullptr ? key->size() : 0};
  if (answer.Finish(range, true, &bytes)) SendFrom(socket_, bytes.data(), bytes.size(), to);
}

// Echoes the request's method and transaction id so the client can match the answer to its
// request. A challenge adds the realm and current nonce, which the client needs for its next,
// authenticated try.
void TurnTestServer::Error(const stun::StunMessage& request, int code, const char* reason,
                           Endpoint to, bool challenge) {
  stun::StunBuilder answer(static_cast<Method>(request.method()), MessageClass::kError, request.id());
  answer.AddErrorCode(code, reason);
  if (challenge) {
    answer.AddText(stun::attr::kRealm, options_.realm);
    answer.AddText(stun::attr::kNonce, nonce_);
  }
  Send(answer, nullptr, to);
}

// A client's first request usually lacks credentials and draws the 401 challenge; the repeat is
// checked in full. On success the key is filled in for signing the answer. On failure the error
// has already been sent, so the caller just returns.
bool TurnTestServer::Authenticate(const stun::StunMessage& request, Endpoint from,
                                  platform::Md5Digest* key) {
  std::string_view username, realm, nonce;
  if (!request.hasIntegrity() || !request.GetText(stun::attr::kUsername, stun::kMaxUsernameLength, &username) ||
      !request.GetText(stun::attr::kRealm, stun::kMaxRealmLength, &realm) ||
      !request.GetText(stun::attr::kNonce, stun::kMaxNonceLength, &nonce)) {
    ++counters_.unauthorized;
    Error(request, 401, "Unauthorized", from, true);
    return false;
  }
  const std::string password = Password(options_.secret, username);
  const size_t colon = username.find(':');
  // 4600:alice gives 4600. A username without a colon gives 0 and therefore counts as expired.
  const int64_t expiry = colon == std::string_view::npos
                             ? 0
                             : std::atoll(std::string(username.substr(0, colon)).c_str());
  if (realm != options_.realm || expiry < WallSeconds() ||
      !stun::LongTermKey(username, realm, password, key) ||
      !request.CheckIntegrity({key->data(), key->size()})) {
    ++counters_.unauthorized;
    Error(request, 401, "Unauthorized", from, true);
    return false;
  }
  // Only requests with a valid credential are counted. With staleNonceEvery at 2, the Allocate is
  // number 1 and passes, the CreatePermission is number 2 and gets 438, and its retry with the new
  // nonce is number 3 and passes.
  ++authenticated_;
  if (nonce != nonce_ ||
      (options_.staleNonceEvery > 0 && authenticated_ % options_.staleNonceEvery == 0)) {
    // One nonce serves all clients, so changing it also makes the next request of every other
    // client stale.
    nonce_ = "nonce-" + std::to_string(++nonceRound_);
    ++counters_.staleNonces;
    Error(request, 438, "Stale Nonce", from, true);
    return false;
  }
  return true;
}

void TurnTestServer::HandleRequest(const stun::StunMessage& request, Endpoint from) {
  if (request.Is(Method::kBinding, MessageClass::kRequest)) {
    stun::StunBuilder answer(Method::kBinding, MessageClass::kSuccess, request.id());
    answer.AddXorAddress(stun::attr::kXorMappedAddress, {from.first, from.second});
    Send(answer, nullptr, from);
    return;
  }
  const uint16_t method = request.method();
  if (method != static_cast<uint16_t>(Method::kAllocate) && method != static_cast<uint16_t>(Method::kRefresh) &&
      method != static_cast<uint16_t>(Method::kCreatePermission) &&
      method != static_cast<uint16_t>(Method::kChannelBind)) {
    Error(request, 400, "Bad Request", from, false);
    return;
  }
  platform::Md5Digest key;
  if (!Authenticate(request, from, &key)) return;
  auto allocation = allocations_.find(from);
  uint32_t lifetime = kDefaultLifetimeS;
  request.GetUint32(stun::attr::kLifetime, &lifetime);
  // A request for 600 s against a maximum of 2 is granted 2. Zero passes through unchanged, which
  // Refresh relies on to mean release.
  if (lifetime > options_.maxLifetimeS) lifetime = options_.maxLifetimeS;

  if (method == static_cast<uint16_t>(Method::kAllocate)) {
    // One allocation per client address and port; a further Allocate from there is refused even if
    // it repeats the first one's transaction id.
    if (allocation != allocations_.end()) {
      ++counters_.mismatches;
      Error(request, 437, "Allocation Mismatch", from, false);
      return;
    }
    const stun::StunAttribute* transport = request.Find(stun::attr::kRequestedTransport);
    if (transport == nullptr || transport->length != 4 || transport->value[0] != stun::kTransportUdp) {
      Error(request, 442, "Unsupported Transport Protocol", from, false);
      return;
    }
    Allocation fresh;
    fresh.relayPort = BindLoopback(&fresh.relay);
    if (fresh.relayPort == 0) {
      Error(request, 508, "Insufficient Capacity", from, false);
      return;
    }
    fresh.expiresMs = NowMs() + lifetime * 1000;
    fresh.key = key;
    const uint16_t relayPort = fresh.relayPort;
    allocations_.emplace(from, fresh);
    ++counters_.allocations;
    stun::StunBuilder answer(Method::kAllocate, MessageClass::kSuccess, request.id());
    answer.AddXorAddress(stun::attr::kXorRelayedAddress, {Loopback(), relayPort});
    answer.AddXorAddress(stun::attr::kXorMappedAddress, {from.first, from.second});
    answer.AddUint32(stun::attr::kLifetime, lifetime);
    // Signed with the key derived from the client's credential, so the client can verify the
    // integrity of the answer.
    Send(answer, &key, from);
    return;
  }
  if (allocation == allocations_.end()) {
    ++counters_.mismatches;
    Error(request, 437, "Allocation Mismatch", from, false);
    return;
  }
  Allocation& a = allocation->second;
  stun::StunBuilder answer(static_cast<Method>(method), MessageClass::kSuccess, request.id());
  if (method == static_cast<uint16_t>(Method::kRefresh)) {
    if (lifetime == 0) {
      ++counters_.releases;
      Close(a);
      // Both the iterator and the reference a are dead after this; the answer below uses only the
      // lifetime, the key and the sender.
      allocations_.erase(allocation);
    } else {
      ++counters_.refreshes;
      a.expiresMs = NowMs() + lifetime * 1000;
    }
    answer.AddUint32(stun::attr::kLifetime, lifetime);
    Send(answer, &key, from);
    return;
  }
  stun::Ipv4Endpoint peer;
  if (!request.GetXorAddress(stun::attr::kXorPeerAddress, &peer)) {
    Error(request, 400, "Bad Request", from, false);
    return;
  }
  if (method == static_cast<uint16_t>(Method::kChannelBind)) {
    uint16_t channel = 0;
    if (!request.GetChannelNumber(&channel)) {
      Error(request, 400, "Bad Request", from, false);
      return;
    }
    // A channel belongs to one peer, and a peer to one channel.
    const Endpoint target{peer.address, peer.port};
    for (const auto& [number, endpoint] : a.channels) {
      // Refuses when exactly one half matches: the same channel for another peer, or the same peer
      // on another channel. When both match, the request is a refresh of an existing binding and
      // passes.
      if ((number == channel) != (endpoint == target)) {
        Error(request, 400, "Bad Request", from, false);
        return;
      }
    }
    a.channels[channel] = {peer.address, peer.port};
    ++counters_.channelBinds;
  }
  // Reached by CreatePermission and ChannelBind alike, so a bind also installs the permission and
  // raises both counters. Permissions and channels last as long as the allocation.
  a.permitted.insert(peer.address);
  ++counters_.permissions;
  Send(answer, &key, from);
}

// Binds to a free loopback port at once, so the port is known before anything is sent and a test
// can name it as the peer.
LoopbackPeer::LoopbackPeer() {
  socket = OpenNative(SOCK_DGRAM);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
}

LoopbackPeer::~LoopbackPeer() { CloseNative(socket); }

void LoopbackPeer::SendTo(const std::vector<uint8_t>& bytes, uint16_t to) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(to);
  ::sendto(socket, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
           reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Returns false on a timeout or a read error. An empty datagram is still a success, with bytes
// left empty. Datagrams over 2048 bytes do not arrive whole.
bool LoopbackPeer::Receive(std::vector<uint8_t>* bytes, uint16_t* from, int timeoutMs) {
  pollfd watched{socket, POLLIN, 0};
  if (PollNative(&watched, 1, timeoutMs) != 1) return false;
  bytes->resize(2048);
  sockaddr_in sender{};
  socklen_t size = sizeof sender;
  const auto got = ::recvfrom(socket, reinterpret_cast<char*>(bytes->data()),
                              static_cast<int>(bytes->size()), 0,
                              reinterpret_cast<sockaddr*>(&sender), &size);
  if (got < 0) return false;
  bytes->resize(static_cast<size_t>(got));
  *from = ntohs(sender.sin_port);
  return true;
}

uint16_t PortOf(const std::string& endpoint) {
  return static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

}  // namespace veq::test
