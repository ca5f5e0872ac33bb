/*
 * Plays the receiving end of the trace channel for tests, with one listening socket and at most
 * one accepted connection. Start only listens; the connection is accepted by the first Read that
 * needs one and kept for later reads until DropConnection or Stop closes it. Both handles go back
 * to kNoNativeSocket when closed, so Stop can be repeated and Start can follow it.
 */
#include "tests/support/trace_listener.h"

#include <algorithm>

#include "support/trace_channel.h"

namespace veq::test {

bool TraceListener::Start() {
  listening_ = OpenNative(SOCK_STREAM);
  if (listening_ == kNoNativeSocket) return false;
#if !defined(_WIN32)
  // (On Windows the option would let a second listener take the port.)
  const int yes = 1;
  ::setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(kTracePort);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listening_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(listening_, 8) != 0) {
    Stop();
    return false;
  }
  return true;
}

bool TraceListener::StartClean() {
  if (!Start()) return false;
  // The channel has to be connected before the line end sends its pending text; Read then discards
  // what arrives until 300 ms pass in silence.
  TraceEnsure();
  TraceAppend("\n");
  Read(1 << 20, 300);
  return true;
}

void TraceListener::Stop() {
  DropConnection();
  if (listening_ != kNoNativeSocket) CloseNative(listening_);
  listening_ = kNoNativeSocket;
}

void TraceListener::DropConnection() {
  if (connection_ != kNoNativeSocket) CloseNative(connection_);
  connection_ = kNoNativeSocket;
}

bool TraceListener::ConnectionWaiting(int waitMs) {
  pollfd watched{listening_, POLLIN, 0};
  return PollNative(&watched, 1, waitMs) > 0;
}

std::string TraceListener::Read(size_t count, int waitMs) {
  if (connection_ == kNoNativeSocket) {
    if (!ConnectionWaiting(waitMs)) return std::string();
    connection_ = ::accept(listening_, nullptr, nullptr);
    if (connection_ == kNoNativeSocket) return std::string();
  }
  std::string received;
  char chunk[4096];
  while (received.size() < count) {
    pollfd watched{connection_, POLLIN, 0};
    if (PollNative(&watched, 1, waitMs) <= 0) break;
    // Asks for no more than is still missing, so bytes past `count` stay queued for the next Read.
    const size_t want = std::min(sizeof chunk, count - received.size());
    const auto got = ::recv(connection_, chunk, static_cast<int>(want), 0);
    if (got <= 0) break;
    received.append(chunk, static_cast<size_t>(got));
  }
  return received;
}

}  // namespace veq::test
