// The far side of the engine in tests: a plain UDP socket on 127.0.0.1 that
// sends raw datagrams to the engine and reads what the engine sends.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tests/support/native_socket.h"
#include "transport/udp_engine.h"

namespace veq::test {

using Bytes = std::vector<uint8_t>;

class UdpPeer {
 public:
  UdpPeer();  // bound to 127.0.0.1 on a port of the system's choosing
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  ~UdpPeer();

  bool ok() const { return fd_ != kNoNativeSocket; }
  uint16_t port() const { return port_; }

  // Sends `datagram` to 127.0.0.1:`port`.
  bool SendTo(uint16_t port, const Bytes& datagram);
  // The next datagram that arrives within `waitMs`.
  std::optional<Bytes> Receive(int waitMs = 5000);

 private:
  NativeSocket fd_ = kNoNativeSocket;
  uint16_t port_ = 0;
};

// A frame header's wire bytes followed by `payload`.
Bytes Frame(uint16_t kind, uint16_t length, uint32_t sequence, const Bytes& payload = {});

// Creates the process-wide engine on a free port of the host (never 3030 or
// 6060), trying a few ports when another process takes one first.
UdpEngine* CreateEngineOnFreePort(IUdpTransportSink* sink, uint16_t* port);

// Whether `port` can be bound on all interfaces, that is no socket holds it.
bool PortIsFree(uint16_t port);

}  // namespace veq::test
