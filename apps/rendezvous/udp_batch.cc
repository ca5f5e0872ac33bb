/*
 * Opens the UDP sockets that share a port and moves datagrams through one of them in batches.
 * UdpBatch keeps fixed arrays in which slot i of the headers points at slot i of the vectors and
 * addresses, so no memory is allocated per datagram. Receive and Send both rebuild the headers and
 * vectors, but Send leaves the received bytes, lengths and senders alone. It can therefore run
 * before the caller has finished with a received batch.
 */
#include "apps/rendezvous/udp_batch.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veq {

namespace {

constexpr int kReceiveBufferBytes = 4 << 20;  // room for a burst; the kernel caps it

// The group's choice of socket for a datagram: its IPv4 source address (read
// from the network header; the program sees the UDP payload) modulo the
// number of sockets.
bool SteerBySourceAddress(int fd, size_t count) {
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<uint32_t>(SKF_NET_OFF + 12)},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<uint32_t>(count)},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

}  // namespace

bool OpenUdpSockets(const std::string& address, uint16_t port, size_t count,
                    std::vector<int>* fds) {
  fds->clear();
  sockaddr_in bound;
  std::memset(&bound, 0, sizeof bound);
  bound.sin_family = AF_INET;
  bound.sin_port = htons(port);
  if (count == 0 || inet_pton(AF_INET, address.c_str(), &bound.sin_addr) != 1) {
    errno = EINVAL;
    return false;
  }
  bool good = true;
  for (size_t i = 0; i < count && good; ++i) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      good = false;
      break;
    }
    // Stored before the options and bind are tried, so the cleanup below also closes a socket that
    // fails there.
    fds->push_back(fd);
    // The result is not checked: a socket with a smaller buffer still works.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBufferBytes, sizeof kReceiveBufferBytes);
    const int one = 1;
    good = (count == 1 || setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0) &&
           bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == 0;
    // Steered from the first on: no datagram reaches a socket by the
    // kernel's own hash while the others join.
    if (good && i == 0 && count > 1) good = SteerBySourceAddress(fd, count);
  }
  if (!good) {
    // close may change errno, and the caller is promised the error of the step that failed.
    const int error = errno;
    for (const int fd : *fds) close(fd);
    fds->clear();
    errno = error;
  }
  return good;
}

UdpBatch::UdpBatch(int fd) : fd_(fd) {}

size_t UdpBatch::Receive() {
  for (size_t i = 0; i < kMaxBatch; ++i) {
    vectors_[i] = iovec{buffers_[i].data(), buffers_[i].size()};
    // The kernel writes the name length and flags back into each header, so they are set afresh
    // for every call.
    std::memset(&headers_[i], 0, sizeof headers_[i]);
    headers_[i].msg_hdr.msg_iov = &vectors_[i];
    headers_[i].msg_hdr.msg_iovlen = 1;
    headers_[i].msg_hdr.msg_name = &from_[i];
    headers_[i].msg_hdr.msg_namelen = sizeof from_[i];
  }
  int received;
  do {
    received = recvmmsg(fd_, headers_.data(), kMaxBatch, MSG_DONTWAIT, nullptr);
  } while (received < 0 && errno == EINTR);
  if (received <= 0) return 0;
  const size_t count = static_cast<size_t>(received);
  for (size_t i = 0; i < count; ++i) {
    const msghdr& header = headers_[i].msg_hdr;
    lengths_[i] = (header.msg_flags & MSG_TRUNC) != 0 ? kBufferBytes : headers_[i].msg_len;
    // The slot stays in the count so that indexes keep matching; ServerLoop::Receive passes over
    // it by its family.
    if (header.msg_namelen != sizeof(sockaddr_in) || from_[i].sin_family != AF_INET) {
      from_[i].sin_family = AF_UNSPEC;  // not a sender the server answers
    }
  }
  return count;
}

size_t UdpBatch::Send(const std::vector<OutgoingDatagram>& datagrams) {
  size_t sent = 0;
  size_t next = 0;
  while (next < datagrams.size()) {
    size_t count = 0;
    for (; next < datagrams.size() && count < kMaxBatch; ++next) {
      const OutgoingDatagram& datagram = datagrams[next];
      sockaddr_in& to = to_[count];
      std::memset(&to, 0, sizeof to);
      to.sin_family = AF_INET;
      to.sin_port = htons(datagram.to.port);
      // The loop still advances next, but count stays, so the following datagram reuses this slot
      // and the batch has no gaps.
      if (inet_pton(AF_INET, datagram.to.address.c_str(), &to.sin_addr) != 1) continue;
      // The vector points into the caller's datagram without a copy. The cast is needed because
      // iovec has no const form; sending only reads the bytes.
      vectors_[count] = iovec{const_cast<uint8_t*>(datagram.bytes.data()), datagram.bytes.size()};
      std::memset(&headers_[count], 0, sizeof headers_[count]);
      headers_[count].msg_hdr.msg_iov = &vectors_[count];
      headers_[count].msg_hdr.msg_iovlen = 1;
      headers_[count].msg_hdr.msg_name = &to;
      headers_[count].msg_hdr.msg_namelen = sizeof to;
      ++count;
    }
    size_t done = 0;
    while (done < count) {
      // A call may send only the first part of the batch: with 10 queued and 4 sent, the next call
      // starts at slot 4. An error is returned only when the first datagram of a call fails, so
      // skipping one slot passes exactly the refused one.
      const int result = sendmmsg(fd_, headers_.data() + done, static_cast<unsigned>(count - done),
                                  MSG_DONTWAIT);
      if (result < 0 && errno == EINTR) continue;
      if (result <= 0) {
        ++done;  // the kernel refused this one: skip it, send the rest
        continue;
      }
      done += static_cast<size_t>(result);
      sent += static_cast<size_t>(result);
    }
  }
  return sent;
}

}  // namespace veq
