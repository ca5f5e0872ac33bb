/*
 * Runs a single poll loop over the stop descriptor, the listening socket and the open connections.
 * Received bytes pass through the connection's own splitter, and the finished lines go to the
 * printer. A failed write is remembered in outputFailed_, which ends the loop after the current
 * round. Listen must succeed before Run, since Run polls its socket and Accept uses the bound port
 * for the process lookup.
 */
#include "apps/trace/trace_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "apps/trace/peer_process.h"

namespace veq::trace {
namespace {

constexpr size_t kReadBytes = 4096;

}  // namespace

TraceServer::~TraceServer() {
  for (auto& connection : open_) ::close(connection->fd);
  if (listenFd_ >= 0) ::close(listenFd_);
}

bool TraceServer::Listen(uint16_t port, std::string* error) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Lets a restarted viewer bind the port while connections of the previous run are still in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, SOMAXCONN) != 0) {
    *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    return false;
  }
  // Reads the address back because with port 0 the kernel has chosen the number.
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  return true;
}

bool TraceServer::Accept() {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) return true;  // the writer gave up already, or out of descriptors
  // A surplus connection is accepted and closed at once: left in the queue, it would keep the
  // listening socket readable and poll would return without pause. It uses up no number.
  if (open_.size() >= static_cast<size_t>(kMaxTraceConnections)) {
    ::close(fd);
    return true;
  }
  auto connection = std::make_unique<Connection>();
  connection->fd = fd;
  connection->source.number = ++connections_;
  connection->source.port = ntohs(peer.sin_port);
  const PeerProcess process = FindLoopbackPeer(connection->source.port, port_);
  connection->source.pid = process.pid;
  connection->source.process = process.name;
  const bool written = printer_->Connected(connection->source);
  open_.push_back(std::move(connection));
  return written;
}

bool TraceServer::Receive(Connection* connection) {
  char buffer[kReadBytes];
  const ssize_t got = ::recv(connection->fd, buffer, sizeof buffer, 0);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  // The handler returns nothing, so a failed write can only be passed on through the flag.
  const auto print = [&](std::string_view line) {
    if (!printer_->Line(connection->source, line)) outputFailed_ = true;
  };
  if (got <= 0) {
    // The unfinished last line must go out before Close prints the "closed" record.
    connection->splitter.Finish(print);
    Close(connection);
    return false;
  }
  connection->splitter.Add(std::string_view(buffer, static_cast<size_t>(got)), print);
  return true;
}

void TraceServer::Close(Connection* connection) {
  ::close(connection->fd);
  // Marks the entry for removal; Run erases it after the round, because erasing now would shift
  // the positions that the poll entries rely on.
  connection->fd = -1;
  if (!printer_->Closed(connection->source)) outputFailed_ = true;
}

int TraceServer::Run(int stopFd) {
  std::vector<pollfd> polled;
  while (!outputFailed_) {
    polled.clear();
    polled.push_back({stopFd, POLLIN, 0});
    polled.push_back({listenFd_, POLLIN, 0});
    for (const auto& connection : open_) polled.push_back({connection->fd, POLLIN, 0});
    if (::poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (polled[0].revents != 0) return 0;
    // Connections first: the poll entries refer to them by position.
    for (size_t i = 2; i < polled.size(); ++i) {
      // Hang-ups and errors count as well as data, as recv then reports the end. At most one
      // buffer is read per round; poll reports the rest again.
      if (polled[i].revents != 0) Receive(open_[i - 2].get());
    }
    open_.erase(std::remove_if(open_.begin(), open_.end(),
                               [](const auto& connection) { return connection->fd < 0; }),
                open_.end());
    if ((polled[1].revents & POLLIN) != 0 && !Accept()) outputFailed_ = true;
  }
  return 1;
}

}  // namespace veq::trace
