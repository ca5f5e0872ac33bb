// UdpEngine: the process's one UDP socket for P2P traffic, with the 8-byte
// frame header, pending-datagram table, receive thread and expiry worker.
#pragma once

#include <cstdint>
#include <string>

namespace veq {

struct PendingPacket;  // 12 + payload bytes: send tick, frame header, payload

// Callbacks from the engine, in this order (each result is ignored).
class IUdpTransportSink {
 public:
  virtual int32_t OnError(int32_t code, int32_t detail, std::string text) = 0;         // 1
  virtual int32_t OnReceive(const uint8_t* data, int32_t length, const char* address,
                            uint16_t port) = 0;                                         // 2
  virtual int32_t OnTimeout(const PendingPacket* record) = 0;                           // 3

 protected:
  ~IUdpTransportSink() = default;
};

class IUdpTransport {
 public:
  // Bytes handed to the network (length + 8) or a negative code:
  // -1 bad host, -3 no memory, -4 sendto failed, -6 pending table full.
  virtual int32_t Send(const uint8_t* data, int32_t length, const char* host,
                       uint16_t port) = 0;

 protected:
  ~IUdpTransport() = default;
};

class UdpEngine;

// The process-wide engine bound to `port`, or null when it cannot be opened.
UdpEngine* CreateUdpEngine(uint16_t port, IUdpTransportSink* sink);
void DestroyUdpEngine();
IUdpTransport* AsTransport(UdpEngine* engine);

}  // namespace veq
