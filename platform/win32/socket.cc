// Win32 implementation of platform/socket.h on Winsock.
//
// The runtime starts Winsock 2.2 once for its own calls (the I/O control that
// keeps ICMP errors off UDP sockets, name look-ups), whatever version the
// caller's StartSockets negotiated, and never undoes that start: sockets may
// be used until the process ends.
//
// Threads: any. The system serialises concurrent calls on one socket (a send
// on one thread while another blocks in a receive); the only state here is the
// per-thread last error and the runtime's own start.
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <mswsock.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/common/receive_batch_loop.h"
#include "platform/common/sockets_ready.h"

namespace veq::platform {
namespace {

thread_local int32_t t_lastError = kSocketOk;
std::atomic<int> g_startCount{0};  // the callers' starts not yet undone

constexpr uint32_t kLoopbackNet = 0x7F000000u;  // 127.0.0.0/8, host order
constexpr uint32_t kLoopbackMask = 0xFF000000u;

bool EnsureWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// The one place where system errors become the codes the system tells apart.
int32_t MapError(int systemError) {
  switch (systemError) {
    case 0:
      return kSocketOk;
    case WSAECONNREFUSED:
    case WSAECONNRESET:
      return kSocketConnectionReset;
    case WSAEMSGSIZE:
      return kSocketMessageTooLong;
    default:
      return systemError;
  }
}

int32_t Fail(int systemError) {
  t_lastError = MapError(systemError);
  return -1;
}

int32_t FailLast() { return Fail(WSAGetLastError()); }

SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = address;
  return where;
}

int Length(size_t length) { return length > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(length); }

}  // namespace

namespace internal {
bool SocketsReady() { return EnsureWinsock(); }
}  // namespace internal

static_assert(kInvalidSocket == static_cast<SocketHandle>(INVALID_SOCKET), "one invalid socket");
static_assert(kSocketConnectionReset == WSAECONNRESET && kSocketMessageTooLong == WSAEMSGSIZE &&
                  kSocketTimedOut == WSAETIMEDOUT,
              "the portable codes are Winsock's own");

bool StartSockets() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return false;
  if (data.wVersion != MAKEWORD(1, 1)) {
    WSACleanup();
    return false;
  }
  g_startCount.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void StopSockets() {
  // A stop without a start must not undo the runtime's own start.
  int count = g_startCount.load(std::memory_order_relaxed);
  while (count > 0) {
    if (g_startCount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
      WSACleanup();
      return;
    }
  }
}

SocketHandle OpenUdpSocket() {
  if (!EnsureWinsock()) return Fail(WSANOTINITIALISED);
  const SOCKET made = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (made == INVALID_SOCKET) return FailLast();
  // Without this an ICMP port-unreachable for an earlier datagram surfaces as
  // a reset on the next receive, though UDP has no connection to reset. A
  // system without the control never reports that either.
  BOOL reportResets = FALSE;
  DWORD returned = 0;
  WSAIoctl(made, SIO_UDP_CONNRESET, &reportResets, sizeof reportResets, nullptr, 0, &returned, nullptr,
           nullptr);
  SetHandleInformation(reinterpret_cast<HANDLE>(made), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketHandle>(made);
}

SocketHandle OpenTcpSocket() {
  if (!EnsureWinsock()) return Fail(WSANOTINITIALISED);
  const SOCKET made = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (made == INVALID_SOCKET) return FailLast();
  SetHandleInformation(reinterpret_cast<HANDLE>(made), HANDLE_FLAG_INHERIT, 0);
  return static_cast<SocketHandle>(made);
}

void CloseSocket(SocketHandle socket) {
  if (socket != kInvalidSocket) ::closesocket(Native(socket));
}

bool BindSocket(SocketHandle socket, uint32_t address, uint16_t port) {
  const sockaddr_in where = MakeAddress(address, port);
  if (::bind(Native(socket), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
    FailLast();
    return false;
  }
  return true;
}

int WaitReadable(SocketHandle socket, uint32_t timeoutMs) {
  // select's set is a count of sockets, not a range of numbers: one socket
  // always fits.
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    const ULONGLONG now = GetTickCount64();
    const ULONGLONG left = deadline > now ? deadline - now : 0;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(Native(socket), &readable);
    fd_set failed;
    FD_ZERO(&failed);
    FD_SET(Native(socket), &failed);
    timeval wait{static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
    const int ready = ::select(0, &readable, nullptr, &failed, &wait);
    if (ready > 0) return 1;  // an error counts: the receive reports it
    if (ready == SOCKET_ERROR) return FailLast();
    // select may come back early; wait on for what is left.
    if (GetTickCount64() >= deadline) return 0;
  }
}

int32_t SendTo(SocketHandle socket, const void* data, size_t length, uint32_t address, uint16_t port) {
  const sockaddr_in where = MakeAddress(address, port);
  const int sent = ::sendto(Native(socket), static_cast<const char*>(data), Length(length), 0,
                            reinterpret_cast<const sockaddr*>(&where), sizeof where);
  if (sent == SOCKET_ERROR) return FailLast();
  return sent;
}

size_t SendBatch(SocketHandle socket, OutgoingDatagram* list, size_t count) {
  // Winsock has no batch send: one gathering send per datagram.
  size_t sentCount = 0;
  for (size_t i = 0; i < count; ++i) {
    OutgoingDatagram& datagram = list[i];
    const sockaddr_in where = MakeAddress(datagram.address, datagram.port);
    WSABUF parts[2];
    parts[0].buf = static_cast<char*>(const_cast<void*>(datagram.head));
    parts[0].len = static_cast<ULONG>(Length(datagram.headLength));
    parts[1].buf = static_cast<char*>(const_cast<void*>(datagram.body));
    parts[1].len = static_cast<ULONG>(Length(datagram.bodyLength));
    DWORD sent = 0;
    if (::WSASendTo(Native(socket), parts, 2, &sent, 0, reinterpret_cast<const sockaddr*>(&where),
                    sizeof where, nullptr, nullptr) == SOCKET_ERROR) {
      datagram.sent = FailLast();
      continue;
    }
    datagram.sent = static_cast<int32_t>(sent);
    ++sentCount;
  }
  return sentCount;
}

int32_t ReceiveFrom(SocketHandle socket, void* buffer, size_t capacity, uint32_t* address, uint16_t* port,
                    int32_t* error) {
  sockaddr_in from{};
  int fromLength = sizeof from;
  // A datagram longer than the buffer fails with WSAEMSGSIZE and is dropped.
  const int received = ::recvfrom(Native(socket), static_cast<char*>(buffer), Length(capacity), 0,
                                  reinterpret_cast<sockaddr*>(&from), &fromLength);
  if (address != nullptr) *address = from.sin_addr.s_addr;
  if (port != nullptr) *port = ntohs(from.sin_port);
  if (received == SOCKET_ERROR) {
    FailLast();
    if (error != nullptr) *error = t_lastError;
    return -1;
  }
  if (error != nullptr) *error = kSocketOk;
  return received;
}

// Winsock has no call that takes several datagrams at once.
int32_t ReceiveBatch(SocketHandle socket, ReceiveSlot* slots, int32_t count, int32_t* error) {
  return internal::ReceiveBatchOneByOne(socket, slots, count, error);
}

int32_t ReceiveQueuedBatch(SocketHandle socket, ReceiveSlot* slots, int32_t count,
                           int32_t* error) {
  return internal::ReceiveQueuedOneByOne(socket, slots, count, error);
}

bool SetReceiveTimeout(SocketHandle socket, uint32_t timeoutMs) {
  // Winsock takes milliseconds; zero would mean no bound at all. An expired
  // receive fails with WSAETIMEDOUT, which is kSocketTimedOut.
  const DWORD wait = timeoutMs == 0 ? 1 : timeoutMs;
  if (::setsockopt(Native(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait),
                   sizeof wait) != 0) {
    FailLast();
    return false;
  }
  return true;
}

bool InterruptReceive(SocketHandle socket) {
  // An empty datagram to the socket's own port on loopback: a blocked
  // receive returns it at once. The system's socket is bound to the
  // wildcard address, so it takes datagrams sent to loopback.
  sockaddr_in own{};
  int length = sizeof own;
  if (::getsockname(Native(socket), reinterpret_cast<sockaddr*>(&own), &length) != 0) {
    FailLast();
    return false;
  }
  const sockaddr_in to = MakeAddress(htonl(INADDR_LOOPBACK), ntohs(own.sin_port));
  if (::sendto(Native(socket), "", 0, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    FailLast();
    return false;
  }
  return true;
}

int32_t SetReceiveBufferSize(SocketHandle socket, int32_t bytes) {
  if (bytes <= 0) return Fail(WSAEINVAL);
  const int wanted = bytes;
  if (::setsockopt(Native(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&wanted),
                   sizeof wanted) != 0) {
    return FailLast();
  }
  int size = 0;
  int sizeLength = sizeof size;
  if (::getsockopt(Native(socket), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&size), &sizeLength) != 0) {
    return FailLast();
  }
  return size;
}

bool Connect(SocketHandle socket, uint32_t address, uint16_t port) {
  const sockaddr_in where = MakeAddress(address, port);
  if (::connect(Native(socket), reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0) return true;
  FailLast();
  return false;
}

int32_t Send(SocketHandle socket, const void* data, size_t length) {
  // Winsock raises no signal: a peer that went away gives an error.
  const int sent = ::send(Native(socket), static_cast<const char*>(data), Length(length), 0);
  if (sent == SOCKET_ERROR) return FailLast();
  return sent;
}

int32_t LastSocketError() { return t_lastError; }

uint32_t ParseDottedAddress(const char* text) {
  if (text == nullptr) return kNoAddress;
  return ::inet_addr(text);  // INADDR_NONE, that is kNoAddress, for a non-address
}

int ListInterfaceAddresses(uint32_t* out, int capacity) {
  if (out == nullptr || capacity <= 0) return 0;
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the two calls; a few rounds settle it.
  for (int round = 0; round < 4 && result == ERROR_BUFFER_OVERFLOW; ++round) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_INET, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return 0;
  int count = 0;
  uint32_t loopback = 0;
  bool haveLoopback = false;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data());
       adapter != nullptr && count < capacity; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast = adapter->FirstUnicastAddress;
         unicast != nullptr && count < capacity; unicast = unicast->Next) {
      const sockaddr* where = unicast->Address.lpSockaddr;
      if (where == nullptr || where->sa_family != AF_INET) continue;
      const uint32_t address = reinterpret_cast<const sockaddr_in*>(where)->sin_addr.s_addr;
      if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK || (ntohl(address) & kLoopbackMask) == kLoopbackNet) {
        if (!haveLoopback) {
          loopback = address;
          haveLoopback = true;
        }
        continue;
      }
      out[count++] = address;
    }
  }
  if (count == 0 && haveLoopback) out[count++] = loopback;
  return count;
}

}  // namespace veq::platform
