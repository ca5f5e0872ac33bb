/*
 * Gives tests a plain UDP socket on loopback, hand-built frames and an engine on a port that was
 * free a moment before. The peer bypasses the engine's own encoder, so tests can send malformed
 * datagrams and compare received bytes independently.
 */
#include "tests/transport/udp_peer.h"

#include <algorithm>

namespace veq::test {
namespace {

constexpr int kFreePortAttempts = 20;

// Binds a fresh UDP socket to address:port and returns it, or -1.
NativeSocket BoundSocket(uint32_t address, uint16_t port) {
  const NativeSocket fd = OpenNative(SOCK_DGRAM);
  if (fd == kNoNativeSocket) return kNoNativeSocket;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    CloseNative(fd);
    return kNoNativeSocket;
  }
  return fd;
}

uint16_t LocalPort(NativeSocket fd) {
  // After a bind to port 0 the system has picked the port, and only the socket can tell which. A
  // result of 0 means the query failed.
  sockaddr_in where{};
  socklen_t length = sizeof where;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0) return 0;
  return ntohs(where.sin_port);
}

}  // namespace

UdpPeer::UdpPeer() {
  fd_ = BoundSocket(INADDR_LOOPBACK, 0);
  if (fd_ != kNoNativeSocket) port_ = LocalPort(fd_);
}

UdpPeer::~UdpPeer() {
  if (fd_ != kNoNativeSocket) CloseNative(fd_);
}

bool UdpPeer::SendTo(uint16_t port, const Bytes& datagram) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto sent = ::sendto(fd_, reinterpret_cast<const char*>(datagram.data()),
                             static_cast<int>(datagram.size()), 0, reinterpret_cast<sockaddr*>(&where),
                             sizeof where);
  // An empty datagram is valid in UDP: sendto returns 0, which equals its size and counts as
  // success.
  return sent >= 0 && static_cast<size_t>(sent) == datagram.size();
}

std::optional<Bytes> UdpPeer::Receive(int waitMs) {
  pollfd watched{fd_, POLLIN, 0};
  if (PollNative(&watched, 1, waitMs) <= 0) return std::nullopt;
  // No UDP datagram over IPv4 exceeds this size, so none is cut short.
  Bytes datagram(65536);
  const auto got = ::recv(fd_, reinterpret_cast<char*>(datagram.data()), static_cast<int>(datagram.size()), 0);
  if (got < 0) return std::nullopt;
  // An empty datagram gives an engaged optional holding no bytes, unlike the nullopt of a timeout
  // or error.
  datagram.resize(static_cast<size_t>(got));
  return datagram;
}

Bytes Frame(uint16_t kind, uint16_t length, uint32_t sequence, const Bytes& payload) {
  // The length argument is written as given and may disagree with the payload's size, which sets
  // the real size of the datagram.
  Bytes datagram(kFrameHeaderSize + payload.size());
  datagram[0] = static_cast<uint8_t>(kind);  // kind
  datagram[1] = static_cast<uint8_t>(kind >> 8);
  datagram[2] = static_cast<uint8_t>(length);  // length
  datagram[3] = static_cast<uint8_t>(length >> 8);
  for (int i = 0; i < 4; ++i) datagram[4 + i] = static_cast<uint8_t>(sequence >> (8 * i));  // sequence
  std::copy(payload.begin(), payload.end(), datagram.begin() + kFrameHeaderSize);
  return datagram;
}

// No engine may exist yet: CreateUdpEngine would return the existing one, and port would receive a
// candidate it does not use.
UdpEngine* CreateEngineOnFreePort(IUdpTransportSink* sink, uint16_t* port) {
  for (int attempt = 0; attempt < kFreePortAttempts; ++attempt) {
    const NativeSocket probe = BoundSocket(INADDR_ANY, 0);
    if (probe == kNoNativeSocket) return nullptr;
    const uint16_t candidate = LocalPort(probe);
    // The probe must be closed before the engine can bind the same port. Another process may take
    // it in between, hence the repeated attempts.
    CloseNative(probe);
    if (candidate == 3030 || candidate == 6060) continue;
    if (UdpEngine* engine = CreateUdpEngine(candidate, sink)) {
      *port = candidate;
      return engine;
    }
  }
  return nullptr;
}

bool PortIsFree(uint16_t port) {
  // Uses the same wildcard bind as the probe above, and closes the socket at once so that the
  // check does not occupy the port itself.
  const NativeSocket fd = BoundSocket(INADDR_ANY, port);
  if (fd == kNoNativeSocket) return false;
  CloseNative(fd);
  return true;
}

}  // namespace veq::test
