#include "tests/support/trace_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "support/trace_channel.h"

namespace veq::testing {

bool TraceListener::Start() {
  listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listening_ < 0) return false;
  const int yes = 1;
  ::setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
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

void TraceListener::Stop() {
  DropConnection();
  if (listening_ >= 0) ::close(listening_);
  listening_ = -1;
}

void TraceListener::DropConnection() {
  if (connection_ >= 0) ::close(connection_);
  connection_ = -1;
}

bool TraceListener::ConnectionWaiting(int waitMs) {
  pollfd watched{listening_, POLLIN, 0};
  return ::poll(&watched, 1, waitMs) > 0;
}

std::string TraceListener::Read(size_t count, int waitMs) {
  if (connection_ < 0) {
    if (!ConnectionWaiting(waitMs)) return std::string();
    connection_ = ::accept(listening_, nullptr, nullptr);
    if (connection_ < 0) return std::string();
  }
  std::string received;
  char chunk[4096];
  while (received.size() < count) {
    pollfd watched{connection_, POLLIN, 0};
    if (::poll(&watched, 1, waitMs) <= 0) break;
    const size_t want = std::min(sizeof chunk, count - received.size());
    const ssize_t got = ::recv(connection_, chunk, want, 0);
    if (got <= 0) break;
    received.append(chunk, static_cast<size_t>(got));
  }
  return received;
}

}  // namespace veq::testing
