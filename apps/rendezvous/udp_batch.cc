#include "apps/rendezvous/udp_batch.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

namespace veq {

UdpBatch::UdpBatch(int fd) : fd_(fd) {}

size_t UdpBatch::Receive() {
  for (size_t i = 0; i < kMaxBatch; ++i) {
    vectors_[i] = iovec{buffers_[i].data(), buffers_[i].size()};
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
      if (inet_pton(AF_INET, datagram.to.address.c_str(), &to.sin_addr) != 1) continue;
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
