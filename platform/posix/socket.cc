// POSIX implementation of platform/socket.h on BSD sockets.
//
// Threads: any. The kernel serialises concurrent calls on one socket (a send
// on one thread while another blocks in a receive); the only state here is the
// per-thread last error and the start-up count.
#include "platform/socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/common/receive_batch_loop.h"
#include "platform/common/sockets_ready.h"

namespace veq::platform {
namespace {

thread_local int32_t t_lastError = kSocketOk;
std::atomic<int> g_startCount{0};

constexpr uint32_t kLoopbackNet = 0x7F000000u;      // 127.0.0.0/8, host order
constexpr uint32_t kLoopbackMask = 0xFF000000u;

// The one place where system errors become the codes the system tells apart.
int32_t MapError(int systemError) {
  switch (systemError) {
    case 0:
      return kSocketOk;
    case ECONNREFUSED:
    case ECONNRESET:
      return kSocketConnectionReset;
    case EMSGSIZE:
      return kSocketMessageTooLong;
    default:
      return systemError;
  }
}

int32_t Fail(int systemError) {
  t_lastError = MapError(systemError);
  return -1;
}

int Fd(SocketHandle socket) { return static_cast<int>(socket); }

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = address;
  return where;
}

SocketHandle Open(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Fail(errno);
    return kInvalidSocket;
  }
  return fd;
}

}  // namespace

namespace internal {
bool SocketsReady() { return true; }  // nothing to start
}  // namespace internal

bool StartSockets() {
  g_startCount.fetch_add(1, std::memory_order_relaxed);
  return true;  // nothing to start; version 1.1 is what we implement
}

void StopSockets() {
  int count = g_startCount.load(std::memory_order_relaxed);
  while (count > 0 && !g_startCount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
  }
}

SocketHandle OpenUdpSocket() { return Open(SOCK_DGRAM); }
SocketHandle OpenTcpSocket() { return Open(SOCK_STREAM); }

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::close(Fd(socket));
}

bool BindSocket(SocketHandle socket, uint32_t address, uint16_t port) {
  const sockaddr_in where = MakeAddress(address, port);
  if (::bind(Fd(socket), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    Fail(errno);
    return false;
  }
  return true;
}

int WaitReadable(SocketHandle socket, uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd watched{Fd(socket), POLLIN, 0};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto leftMs = left.count() > 0 ? left.count() : 0;
    const int waitMs = leftMs > INT_MAX ? INT_MAX : static_cast<int>(leftMs);
    const int ready = ::poll(&watched, 1, waitMs);
    if (ready > 0) {
      // An error or hang-up is reported as readable: the receive tells which.
      if (watched.revents & POLLNVAL) return Fail(EBADF);
      return 1;
    }
    if (ready == 0) return 0;
    if (errno != EINTR) return Fail(errno);
  }
}

int32_t SendTo(SocketHandle socket, const void* data, size_t length, uint32_t address, uint16_t port) {
  const sockaddr_in where = MakeAddress(address, port);
  for (;;) {
    const ssize_t sent = ::sendto(Fd(socket), data, length, MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&where), sizeof where);
    if (sent >= 0) return static_cast<int32_t>(sent);
    if (errno != EINTR) return Fail(errno);
  }
}

size_t SendBatch(SocketHandle socket, OutgoingDatagram* list, size_t count) {
  // Each datagram is gathered from its two parts in place, without a copy.
  constexpr size_t kPerCall = 64;
  sockaddr_in where[kPerCall];
  iovec parts[kPerCall][2];
  size_t sentCount = 0;
  for (size_t first = 0; first < count;) {
    const size_t batch = count - first < kPerCall ? count - first : kPerCall;
#ifdef __linux__
    mmsghdr messages[kPerCall];
#else
    msghdr messages[kPerCall];
#endif
    std::memset(messages, 0, sizeof messages);
    for (size_t i = 0; i < batch; ++i) {
      OutgoingDatagram& datagram = list[first + i];
      datagram.sent = -1;
      where[i] = MakeAddress(datagram.address, datagram.port);
      parts[i][0] = {const_cast<void*>(datagram.head), datagram.headLength};
      parts[i][1] = {const_cast<void*>(datagram.body), datagram.bodyLength};
#ifdef __linux__
      msghdr& header = messages[i].msg_hdr;
#else
      msghdr& header = messages[i];
#endif
      header.msg_name = &where[i];
      header.msg_namelen = sizeof where[i];
      header.msg_iov = parts[i];
      header.msg_iovlen = 2;
    }
    size_t done = 0;
    while (done < batch) {
#ifdef __linux__
      const int sent = ::sendmmsg(Fd(socket), messages + done, static_cast<unsigned>(batch - done),
                                  MSG_NOSIGNAL);
      if (sent > 0) {
        for (int i = 0; i < sent; ++i) {
          list[first + done].sent = static_cast<int32_t>(messages[done].msg_len);
          ++done;
        }
        sentCount += static_cast<size_t>(sent);
        continue;
      }
#else
      const ssize_t bytes = ::sendmsg(Fd(socket), &messages[done], MSG_NOSIGNAL);
      const int sent = bytes >= 0 ? 1 : -1;
      if (sent > 0) {
        list[first + done].sent = static_cast<int32_t>(bytes);
        ++done;
        ++sentCount;
        continue;
      }
#endif
      if (errno == EINTR) continue;
      // The first datagram of the rest failed: it is given up, the others go on.
      Fail(errno);
      ++done;
    }
    first += batch;
  }
  return sentCount;
}

int32_t ReceiveFrom(SocketHandle socket, void* buffer, size_t capacity, uint32_t* address, uint16_t* port,
                    int32_t* error) {
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  ssize_t received;
  do {
    // With MSG_TRUNC the result is the datagram's real length, so a datagram
    // that did not fit is told apart from one that filled the buffer exactly.
    received = ::recvfrom(Fd(socket), buffer, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                          &fromLength);
  } while (received < 0 && errno == EINTR);
  const int systemError = received < 0 ? errno : (static_cast<size_t>(received) > capacity ? EMSGSIZE : 0);
  if (address != nullptr) *address = from.sin_addr.s_addr;
  if (port != nullptr) *port = ntohs(from.sin_port);
  if (systemError != 0) {
    Fail(systemError);
    // The receive timeout's expiry (EAGAIN on a blocking socket).
    if (systemError == EAGAIN || systemError == EWOULDBLOCK) t_lastError = kSocketTimedOut;
    if (error != nullptr) *error = t_lastError;
    return -1;
  }
  if (error != nullptr) *error = kSocketOk;
  return static_cast<int32_t>(received);
}

#if defined(__linux__)
namespace {
// Up to `count` datagrams in one recvmmsg with `flags`; ReceiveBatch's result.
int32_t ReceiveMany(SocketHandle socket, ReceiveSlot* slots, int32_t count, int flags,
                    int32_t* error) {
  // At most this many per system call; a caller asking for more gets them in
  // its next call.
  constexpr int32_t kMaxBatch = 64;
  if (count <= 0) {
    if (error != nullptr) *error = kSocketOtherError;
    return Fail(EINVAL);
  }
  if (count > kMaxBatch) count = kMaxBatch;
  mmsghdr headers[kMaxBatch];
  iovec vectors[kMaxBatch];
  sockaddr_in senders[kMaxBatch];
  for (int32_t i = 0; i < count; ++i) {
    vectors[i] = iovec{slots[i].buffer, slots[i].capacity};
    senders[i] = sockaddr_in{};
    headers[i] = mmsghdr{};
    headers[i].msg_hdr.msg_name = &senders[i];
    headers[i].msg_hdr.msg_namelen = sizeof senders[i];
    headers[i].msg_hdr.msg_iov = &vectors[i];
    headers[i].msg_hdr.msg_iovlen = 1;
  }
  int received;
  do {
    received = ::recvmmsg(Fd(socket), headers, static_cast<unsigned>(count), flags, nullptr);
  } while (received < 0 && errno == EINTR);
  if (received <= 0) {
    Fail(received < 0 ? errno : EAGAIN);
    if (t_lastError == EAGAIN || t_lastError == EWOULDBLOCK) t_lastError = kSocketTimedOut;
    if (error != nullptr) *error = t_lastError;
    return -1;
  }
  for (int i = 0; i < received; ++i) {
    ReceiveSlot& slot = slots[i];
    // MSG_TRUNC in the flags marks a datagram that did not fit its buffer.
    const bool truncated = (headers[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    slot.length = truncated ? -1 : static_cast<int32_t>(headers[i].msg_len);
    slot.address = senders[i].sin_addr.s_addr;
    slot.port = ntohs(senders[i].sin_port);
  }
  if (error != nullptr) *error = kSocketOk;
  return received;
}
}  // namespace

int32_t ReceiveBatch(SocketHandle socket, ReceiveSlot* slots, int32_t count, int32_t* error) {
  // MSG_WAITFORONE: the first datagram is waited for (within the receive
  // timeout), the rest are taken only if already queued.
  return ReceiveMany(socket, slots, count, MSG_WAITFORONE, error);
}

int32_t ReceiveQueuedBatch(SocketHandle socket, ReceiveSlot* slots, int32_t count,
                           int32_t* error) {
  return ReceiveMany(socket, slots, count, MSG_DONTWAIT, error);
}
#else
int32_t ReceiveBatch(SocketHandle socket, ReceiveSlot* slots, int32_t count, int32_t* error) {
  return internal::ReceiveBatchOneByOne(socket, slots, count, error);
}

int32_t ReceiveQueuedBatch(SocketHandle socket, ReceiveSlot* slots, int32_t count,
                           int32_t* error) {
  return internal::ReceiveQueuedOneByOne(socket, slots, count, error);
}
#endif

bool SetReceiveTimeout(SocketHandle socket, uint32_t timeoutMs) {
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(timeoutMs / 1000);
  wait.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000) * 1000;
  if (timeoutMs == 0) wait.tv_usec = 1;  // zero would mean no bound at all
  if (::setsockopt(Fd(socket), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
    Fail(errno);
    return false;
  }
  return true;
}

bool InterruptReceive(SocketHandle socket) {
#ifdef __linux__
  // An unconnected UDP socket answers ENOTCONN, yet its receiving side is
  // shut all the same and every reader blocked on it woken; a receive then
  // returns an empty datagram at once, and sends still go out.
  if (::shutdown(Fd(socket), SHUT_RD) == 0 || errno == ENOTCONN) return true;
  Fail(errno);
  return false;
#else
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (::getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&own), &length) != 0) {
    Fail(errno);
    return false;
  }
  const sockaddr_in to = MakeAddress(htonl(INADDR_LOOPBACK), ntohs(own.sin_port));
  if (::sendto(Fd(socket), "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    Fail(errno);
    return false;
  }
  return true;
#endif
}

int32_t SetReceiveBufferSize(SocketHandle socket, int32_t bytes) {
  if (bytes <= 0) return Fail(EINVAL);
  const int wanted = bytes;
  if (::setsockopt(Fd(socket), SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted) != 0) return Fail(errno);
  // Linux reports twice the size asked for (it counts its bookkeeping too)
  // and caps the request at net.core.rmem_max, unless the process may pass
  // that cap (SO_RCVBUFFORCE); a refusal of that keeps the capped size.
  const auto granted = [socket] {
    int size = 0;
    socklen_t sizeLength = sizeof size;
    return ::getsockopt(Fd(socket), SOL_SOCKET, SO_RCVBUF, &size, &sizeLength) == 0 ? size / 2 : -1;
  };
  if (granted() >= 0 && granted() < wanted) {
    ::setsockopt(Fd(socket), SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted);
  }
  const int size = granted();
  return size >= 0 ? size : Fail(errno);
}

bool Connect(SocketHandle socket, uint32_t address, uint16_t port) {
  const sockaddr_in where = MakeAddress(address, port);
  if (::connect(Fd(socket), reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) return true;
  if (errno != EINTR) {
    Fail(errno);
    return false;
  }
  // An interrupted connect goes on in the background: wait for its outcome.
  pollfd watched{Fd(socket), POLLOUT, 0};
  while (::poll(&watched, 1, -1) < 0) {
    if (errno != EINTR) {
      Fail(errno);
      return false;
    }
  }
  int outcome = 0;
  socklen_t outcomeLength = sizeof outcome;
  if (::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &outcome, &outcomeLength) != 0) outcome = errno;
  if (outcome != 0) {
    Fail(outcome);
    return false;
  }
  return true;
}

int32_t Send(SocketHandle socket, const void* data, size_t length) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away yields EPIPE instead of SIGPIPE.
    const ssize_t sent = ::send(Fd(socket), data, length, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int32_t>(sent);
    if (errno != EINTR) return Fail(errno);
  }
}

int32_t LastSocketError() { return t_lastError; }

uint32_t ParseDottedAddress(const char* text) {
  if (text == nullptr) return kNoAddress;
  return ::inet_addr(text);  // INADDR_NONE, that is kNoAddress, for a non-address
}

int ListInterfaceAddresses(uint32_t* out, int capacity) {
  if (out == nullptr || capacity <= 0) return 0;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return 0;
  int count = 0;
  uint32_t loopback = 0;
  bool haveLoopback = false;
  for (const ifaddrs* item = interfaces; item != nullptr && count < capacity; item = item->ifa_next) {
    if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) continue;
    if ((item->ifa_flags & IFF_UP) == 0) continue;
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr)->sin_addr.s_addr;
    if ((item->ifa_flags & IFF_LOOPBACK) != 0 || (ntohl(address) & kLoopbackMask) == kLoopbackNet) {
      if (!haveLoopback) {
        loopback = address;
        haveLoopback = true;
      }
      continue;
    }
    out[count++] = address;
  }
  ::freeifaddrs(interfaces);
  if (count == 0 && haveLoopback) out[count++] = loopback;
  return count;
}

}  // namespace veq::platform
