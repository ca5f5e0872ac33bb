// The system's own sockets, for test helpers that play a peer or a listener
// on POSIX and on Windows alike.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace veq::test {

#if defined(_WIN32)
using NativeSocket = SOCKET;
constexpr NativeSocket kNoNativeSocket = INVALID_SOCKET;
constexpr int kCloseOnExec = 0;  // Windows sockets are not inherited unless asked

// Winsock is started once for the helpers and kept until the process ends.
inline bool NativeSocketsReady() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
inline void CloseNative(NativeSocket socket) { ::closesocket(socket); }
inline int PollNative(pollfd* watched, unsigned count, int waitMs) { return ::WSAPoll(watched, count, waitMs); }
#else
using NativeSocket = int;
constexpr NativeSocket kNoNativeSocket = -1;
constexpr int kCloseOnExec = SOCK_CLOEXEC;

inline bool NativeSocketsReady() { return true; }
inline void CloseNative(NativeSocket socket) { ::close(socket); }
inline int PollNative(pollfd* watched, unsigned count, int waitMs) { return ::poll(watched, count, waitMs); }
#endif

// A new socket of `type` (SOCK_DGRAM, SOCK_STREAM), or kNoNativeSocket.
inline NativeSocket OpenNative(int type) {
  if (!NativeSocketsReady()) return kNoNativeSocket;
  return ::socket(AF_INET, type | kCloseOnExec, 0);
}

}  // namespace veq::test
