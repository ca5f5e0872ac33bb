/*
 * Routes chat texts between local hosts in a single poll loop over non-blocking sockets. A
 * connection registers its identity with its first frame; later frames are looked up by receiver,
 * appended to that connection's outgoing queue and flushed as far as its socket allows.
 * connections_ owns the connections, while byIdentity_ only points into them. Close therefore just
 * marks a connection with fd -1 and unregisters it, and Run frees it at the end of the round, when
 * no caller still holds a pointer to it.
 */
#include "apps/host/relay_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "apps/host/json_line.h"

namespace veq::host {
namespace {

constexpr int kListenBacklog = 64;
// A receiver that lets this much pile up is not reading: it is disconnected.
constexpr size_t kMaxQueuedBytes = 4 * 1024 * 1024;

}  // namespace

RelayServer::~RelayServer() {
  for (auto& connection : connections_) {
    if (connection->fd >= 0) ::close(connection->fd);
  }
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
}

bool RelayServer::Listen(const std::string& socketPath, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
    *error = "socket path is empty or too long";
    return false;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Non-blocking, because Accept calls accept4 until it fails; on a blocking listener the last
  // call would stall the whole relay.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  ::unlink(socketPath.c_str());
  // bind creates the socket file and fails if the path already exists, hence the unlink just
  // before it.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, kListenBacklog) != 0) {
    *error = "bind/listen " + socketPath + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  // Set only once listening works, so the destructor does not unlink a path after a failed Listen.
  listener_ = fd;
  path_ = socketPath;
  Log(JsonLine("relay", "Listening").Text("path", path_).Finish());
  return true;
}

void RelayServer::Run(int stopFd) {
  std::vector<pollfd> polls;
  for (;;) {
    polls.clear();
    // Slots 0 and 1 are fixed, so connection i is found at polls[i + 2]. The list is rebuilt each
    // round because connections and their queues change.
    polls.push_back({stopFd, POLLIN, 0});
    polls.push_back({listener_, POLLIN, 0});
    for (const auto& connection : connections_) {
      // POLLOUT is asked for only while something is queued; an idle socket is nearly always
      // writable and would make poll return at once, over and over.
      const short events = static_cast<short>(POLLIN | (connection->outgoing.empty() ? 0 : POLLOUT));
      polls.push_back({connection->fd, events, 0});
    }
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event on stopFd ends the loop, a hang-up or error as well as data.
    if (polls[0].revents != 0) break;
    if (polls[1].revents & POLLIN) Accept();

    // Connections accepted just now are not in `polls`; they wait for the next round.
    const size_t polled = polls.size() - 2;
    for (size_t i = 0; i < polled && i < connections_.size(); ++i) {
      Connection* connection = connections_[i].get();
      const short revents = polls[i + 2].revents;
      // Handling an earlier connection in this round may have closed this one, for instance as a
      // receiver whose queue was full.
      if (connection->fd < 0 || revents == 0) continue;
      // Hang-ups and errors go through ReadFrom too, so bytes that arrived before the end are
      // still handled and recv supplies the reason for closing.
      if ((revents & (POLLIN | POLLHUP | POLLERR)) && !ReadFrom(connection)) continue;
      if ((revents & POLLOUT) && !Flush(connection)) continue;
    }
    // Erasing waits until the loop is over, which keeps the indices in step with `polls` and the
    // raw pointers valid.
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [](const auto& c) { return c->fd < 0; }),
                       connections_.end());
  }
}

void RelayServer::Accept() {
  for (;;) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Normally means that no connection is waiting; any other failure also returns to the poll
    // loop, which calls again when the listener is readable.
    if (fd < 0) return;
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connections_.push_back(std::move(connection));
  }
}

// Reads until the socket is empty and handles each whole frame as it completes. False means that
// this connection has been closed and must not be used further in this round.
bool RelayServer::ReadFrom(Connection* connection) {
  char chunk[kRelayReadChunkBytes];
  for (;;) {
    const ssize_t received = ::recv(connection->fd, chunk, sizeof chunk, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (received <= 0) {
      Close(connection, received == 0 ? "end of stream" : std::strerror(errno));
      return false;
    }
    connection->decoder.Append(chunk, static_cast<size_t>(received));
    RelayFrame frame;
    FrameDecoder::Result result;
    while ((result = connection->decoder.Next(&frame)) == FrameDecoder::Result::kFrame) {
      if (!Handle(connection, std::move(frame))) return false;
    }
    if (result == FrameDecoder::Result::kError) {
      Close(connection, "malformed frame");
      return false;
    }
  }
}

// The result speaks of `connection`, the sender, and not of delivery: it is false only when that
// connection was closed. A dropped text or a closed receiver still gives true, so the sender's
// remaining frames are read.
bool RelayServer::Handle(Connection* connection, RelayFrame frame) {
  // An empty identity marks a connection that has not said hello; IsHello requires a non-empty
  // sender, so this branch is passed once.
  if (connection->identity.empty()) {
    if (!frame.IsHello()) {
      Close(connection, "first frame is not a hello");
      return false;
    }
    connection->identity = frame.sender;
    // The newest connection of an identity receives its texts.
    byIdentity_[connection->identity] = connection;
    Log(JsonLine("relay", "Registered").Text("identity", connection->identity).Finish());
    std::string welcome;
    EncodeFrame("", connection->identity, "", &welcome);
    connection->outgoing += welcome;
    return Flush(connection);
  }
  const auto receiver = byIdentity_.find(frame.receiver);
  if (frame.sender.empty() || receiver == byIdentity_.end()) {
    Log(JsonLine("relay", "Dropped")
            .Text("fromId", frame.sender)
            .Text("toId", frame.receiver)
            .Int("length", static_cast<int64_t>(frame.text.size()))
            .Text("why", frame.sender.empty() ? "no sender" : "receiver not connected")
            .Finish());
    return true;
  }
  Connection* target = receiver->second;
  Log(JsonLine("relay", "Routed")
          .Text("fromId", frame.sender)
          .Text("toId", frame.receiver)
          .Int("length", static_cast<int64_t>(frame.text.size()))
          .Text("text", frame.text)
          .Finish());
  std::string encoded;
  // Cannot fail here, as the decoder has already held these fields to the same limits.
  EncodeFrame(frame.sender, frame.receiver, frame.text, &encoded);
  target->outgoing += encoded;
  // The limit is 4194304 bytes, so 62 of the largest frames (4190952 bytes) fit in the queue and a
  // 63rd closes the receiver.
  if (target->outgoing.size() > kMaxQueuedBytes) {
    Close(target, "receiver does not read");
    // A host may send to itself; then the connection just closed is the one being read, and
    // ReadFrom has to stop.
    return target != connection;
  }
  // Written at once when the socket takes it; the rest waits for POLLOUT.
  return Flush(target) || target != connection;
}

// True also when bytes remain queued because the socket is full; false only after the connection
// was closed.
bool RelayServer::Flush(Connection* connection) {
  while (!connection->outgoing.empty()) {
    const ssize_t sent = ::send(connection->fd, connection->outgoing.data(),
                                connection->outgoing.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (sent <= 0) {
      Close(connection, std::strerror(errno));
      return false;
    }
    // Only what the socket took is removed, so a partly sent frame continues at the right byte
    // next time.
    connection->outgoing.erase(0, static_cast<size_t>(sent));
  }
  return true;
}

// Does nothing on a second call, so the descriptor is closed once and one line is logged.
void RelayServer::Close(Connection* connection, const std::string& why) {
  if (connection->fd < 0) return;
  ::close(connection->fd);
  connection->fd = -1;
  const auto registered = byIdentity_.find(connection->identity);
  // If a newer connection has taken over the identity, the entry points to that one and must
  // survive the closing of the older.
  if (registered != byIdentity_.end() && registered->second == connection) byIdentity_.erase(registered);
  Log(JsonLine("relay", "Closed").Text("identity", connection->identity).Text("why", why).Finish());
}

void RelayServer::Log(const std::string& line) {
  if (log_ != nullptr) log_->Write(line);
}

}  // namespace veq::host
