// UdpBatch: the server's UDP socket, read and written many datagrams per
// system call (recvmmsg, sendmmsg). At tens of thousands of call set-ups a
// second, one system call per datagram is a large share of the server's core.
//
// Threads: one (the server's loop); no lock.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/rendezvous/rendezvous_server.h"

namespace veq {

// Opens `count` UDP sockets bound to `address`:`port` (dotted IPv4), each
// with a large receive buffer. More than one share the port (SO_REUSEPORT),
// and the kernel hands a datagram to socket (source address mod `count`): all
// the datagrams of one source address reach one socket, so that a limit per
// address kept beside each socket holds. False, with errno set and nothing
// left open, when a socket cannot be made, bound or steered.
bool OpenUdpSockets(const std::string& address, uint16_t port, size_t count,
                    std::vector<int>* fds);

class UdpBatch {
 public:
  static constexpr size_t kMaxBatch = 64;  // datagrams per system call

  // `fd`: a bound, non-blocking or blocking UDP socket; the batch does not own it.
  explicit UdpBatch(int fd);
  UdpBatch(const UdpBatch&) = delete;
  UdpBatch& operator=(const UdpBatch&) = delete;

  // Receives up to kMaxBatch datagrams that wait, without waiting for more;
  // returns how many. Datagram i stays valid until the next Receive.
  size_t Receive();
  const uint8_t* data(size_t i) const { return buffers_[i].data(); }
  // A datagram longer than the buffer is reported as one byte longer than the
  // largest accepted, so that it is seen as oversized.
  size_t length(size_t i) const { return lengths_[i]; }
  const sockaddr_in& from(size_t i) const { return from_[i]; }

  // Sends `datagrams`, kMaxBatch per system call. A datagram the kernel
  // refuses (a full buffer, an unreachable address) is skipped, like a lost
  // one: the clients' repeats apply. Returns how many were sent.
  size_t Send(const std::vector<OutgoingDatagram>& datagrams);

 private:
  static constexpr size_t kBufferBytes = kMaxRegistrationDatagram + 1;

  const int fd_;
  std::array<std::array<uint8_t, kBufferBytes>, kMaxBatch> buffers_;
  std::array<size_t, kMaxBatch> lengths_{};
  std::array<sockaddr_in, kMaxBatch> from_{};
  std::array<iovec, kMaxBatch> vectors_{};
  std::array<mmsghdr, kMaxBatch> headers_{};
  std::array<sockaddr_in, kMaxBatch> to_{};
};

}  // namespace veq
