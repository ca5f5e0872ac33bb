// Sockets as the system uses them: UDP and TCP over IPv4, blocking, with a
// select-style wait. Addresses are IPv4 in network byte order, ports in host
// byte order. A failing call records its error for LastSocketError.
//
// Threads: any; one socket may be sent on from several threads at once, also
// while another thread waits or blocks in a receive on it. Closing a socket
// that another thread still uses is a caller error.
#pragma once

#include "platform/export.h"

#include <cstddef>
#include <cstdint>

namespace veq::platform {

using SocketHandle = intptr_t;
constexpr SocketHandle kInvalidSocket = -1;
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;  // what parsing yields for a non-address

// Portable error codes for the failures the system tells apart.
enum SocketError : int32_t {
  kSocketOk = 0,
  kSocketConnectionReset = 10054,
  kSocketMessageTooLong = 10040,
  kSocketTimedOut = 10060,  // a receive bounded by SetReceiveTimeout got nothing
  kSocketOtherError = 10000,
};

// Starts the socket library, asking for version 1.1. True when it granted
// exactly that. Counted: each successful start is undone by one StopSockets.
// On POSIX there is nothing to start: the count is kept and 1.1 granted. On
// Windows the platform's own calls need no start of the caller's: the runtime
// starts Winsock 2.2 for itself once and keeps it until the process ends.
// UDP sockets there never report an ICMP port-unreachable as a reset.
VEQ_PLATFORM_API bool StartSockets();
VEQ_PLATFORM_API void StopSockets();

VEQ_PLATFORM_API SocketHandle OpenUdpSocket();
VEQ_PLATFORM_API SocketHandle OpenTcpSocket();
VEQ_PLATFORM_API void CloseSocket(SocketHandle socket);

// Binds to the wildcard address or to `address`.
VEQ_PLATFORM_API bool BindSocket(SocketHandle socket, uint32_t address, uint16_t port);

// 1 readable (a pending error counts: the receive reports it), 0 time-out,
// -1 failure. No limit on the socket's number, unlike select.
VEQ_PLATFORM_API int WaitReadable(SocketHandle socket, uint32_t timeoutMs);

// Bytes sent, or -1. Never raises a signal.
VEQ_PLATFORM_API int32_t SendTo(SocketHandle socket, const void* data, size_t length, uint32_t address,
               uint16_t port);

// One datagram of SendBatch: `head` then `body` back to back (either may be
// empty), to address:port. SendBatch sets `sent` to the bytes sent or -1.
struct OutgoingDatagram {
  const void* head = nullptr;
  size_t headLength = 0;
  const void* body = nullptr;
  size_t bodyLength = 0;
  uint32_t address = 0;
  uint16_t port = 0;
  int32_t sent = -1;
};

// Sends every datagram of `list` in order, as SendTo would one by one, in as
// few system calls as the system allows (on Linux one for the whole batch); a
// datagram that fails does not stop the ones after it. Returns how many were
// sent; the last error is that of the last failure. Never raises a signal.
VEQ_PLATFORM_API size_t SendBatch(SocketHandle socket, OutgoingDatagram* list, size_t count);

// Receives one datagram into `buffer`, blocking until one arrives. Returns its
// length (0 for an empty datagram) and the sender in `*address`, `*port`; a
// datagram longer than `capacity` is reported as -1 with kSocketMessageTooLong
// (its bytes are discarded, the next receive gets the next datagram). Other
// failures: -1 and the error in `*error`; a refused or reset peer is
// kSocketConnectionReset. `*error` is kSocketOk on success; any of the three
// output pointers may be null.
VEQ_PLATFORM_API int32_t ReceiveFrom(SocketHandle socket, void* buffer, size_t capacity, uint32_t* address,
                    uint16_t* port, int32_t* error);

// One datagram of a ReceiveBatch: the caller sets `buffer` and `capacity`,
// the receive sets the rest.
struct ReceiveSlot {
  void* buffer = nullptr;
  size_t capacity = 0;
  int32_t length = 0;    // bytes received; -1 for a datagram longer than `capacity`
  uint32_t address = 0;  // the sender, network byte order
  uint16_t port = 0;     // the sender, host byte order
};

// Receives up to `count` (at least 1) datagrams in one call: waits like ReceiveFrom for
// the first (bounded by SetReceiveTimeout), then takes only those already
// queued, without waiting. Returns the number of slots filled (1 or more), in
// arrival order; a datagram that did not fit its slot fills it with length
// -1 (its bytes are discarded). When nothing was received: -1 and the error
// in `*error`, as ReceiveFrom reports it (kSocketTimedOut after the receive
// timeout). A failure after the first datagram ends the batch early; one that
// lasts is reported by the next call. `*error` is kSocketOk on success.
// Where the system has a call for it, one system call takes the whole batch;
// elsewhere the receives are made one at a time.
VEQ_PLATFORM_API int32_t ReceiveBatch(SocketHandle socket, ReceiveSlot* slots, int32_t count,
                                      int32_t* error);

// ReceiveBatch without the wait: takes only the datagrams already queued, and
// returns -1 with kSocketTimedOut at once when there are none. Never blocks,
// whatever the socket's receive timeout.
VEQ_PLATFORM_API int32_t ReceiveQueuedBatch(SocketHandle socket, ReceiveSlot* slots,
                                            int32_t count, int32_t* error);

// Bounds every later ReceiveFrom and ReceiveBatch on the socket: one that
// got no datagram within `timeoutMs` fails with kSocketTimedOut. A queued
// datagram is still taken at once, so a busy socket costs no wait and an idle
// one wakes its reader every `timeoutMs`. False when the system refuses.
VEQ_PLATFORM_API bool SetReceiveTimeout(SocketHandle socket, uint32_t timeoutMs);

// Wakes a thread blocked in a receive on `socket` (or about to block in one),
// for a reader that is being told to stop: that receive returns at once, as
// an empty datagram or a failure, and so may every later one. Sending on the
// socket still works. On Linux the socket stops receiving (shutdown of its
// receiving side, which wakes the blocked reader); elsewhere an empty
// datagram goes to the socket's own port on the loopback address. False when
// neither could be done.
VEQ_PLATFORM_API bool InterruptReceive(SocketHandle socket);

// Asks for a kernel receive buffer of `bytes`, so that bursts wait in the
// kernel instead of being dropped while the receiver is busy. The system may
// grant less (it caps the size it allows unprivileged sockets). Returns the
// size granted, or -1.
VEQ_PLATFORM_API int32_t SetReceiveBufferSize(SocketHandle socket, int32_t bytes);

// Blocking connect; false with kSocketConnectionReset when nothing listens.
VEQ_PLATFORM_API bool Connect(SocketHandle socket, uint32_t address, uint16_t port);
// Bytes sent, or -1. A peer that went away gives -1, never SIGPIPE.
VEQ_PLATFORM_API int32_t Send(SocketHandle socket, const void* data, size_t length);

// The last socket error of the calling thread, as a SocketError value or the
// system's own code.
VEQ_PLATFORM_API int32_t LastSocketError();

// "a.b.c.d" to an address, with the classic parser's rules (inet_addr: also
// "a.b.c", hexadecimal and octal parts); kNoAddress for text that is not one,
// for null, and for "255.255.255.255" itself.
VEQ_PLATFORM_API uint32_t ParseDottedAddress(const char* text);
// An address as "%d.%d.%d.%d" into `out` (at least 16 bytes).
VEQ_PLATFORM_API void FormatDottedAddress(uint32_t address, char* out);

// The host's name, terminated. False when it does not fit in `capacity`.
VEQ_PLATFORM_API bool GetHostName(char* out, size_t capacity);
// IPv4 addresses of `name` in the resolver's order, at most `capacity`.
VEQ_PLATFORM_API int LookupHost(const char* name, uint32_t* out, int capacity);
// IPv4 addresses of the interfaces that are up, in interface order, at most
// `capacity`; a loopback address (127.0.0.0/8) only when there is no other, and
// then just the first one.
VEQ_PLATFORM_API int ListInterfaceAddresses(uint32_t* out, int capacity);

}  // namespace veq::platform
