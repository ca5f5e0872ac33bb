/*
 * Connects to the relay over a Unix stream socket, introduces the host with a hello frame and then
 * reads frames on a separate thread until the stream ends. Connect publishes the descriptor in
 * socket_, which writers use under send_mutex_ while the reader works on its own copy. Stop shuts
 * the socket down, joins the reader and only then closes it.
 */
#include "apps/host/relay_client.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace veq::host {
namespace {

// send may take only part of the bytes, so the loop goes on from `done` until the whole frame is
// out. After a failure part of a frame may already have been sent.
bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

RelayClient::~RelayClient() { Stop(); }

bool RelayClient::Connect(const std::string& socketPath, const std::string& identity,
                          std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the copy below includes the terminating
  // zero.
  if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path) {
    *error = "relay socket path is empty or too long";
    return false;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = "connect " + socketPath + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  std::string hello;
  // The hello goes out before socket_ is set, so no chat text can overtake it; the relay closes a
  // connection whose first frame is anything else.
  if (!EncodeFrame(identity, "", "", &hello) || !SendAll(fd, hello)) {
    *error = "cannot send the hello for '" + identity + "'";
    ::close(fd);
    return false;
  }
  platform::MutexLock hold(&send_mutex_);
  socket_ = fd;
  return true;
}

void RelayClient::Stop() {
  int fd;
  {
    platform::MutexLock hold(&send_mutex_);
    fd = socket_;
    // Wakes the reader's recv; the descriptor stays open until it has ended.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined with the mutex released: ReadLoop takes it when it starts, and holding it here could
  // leave both threads waiting.
  if (reader_.joinable()) reader_.join();
  platform::MutexLock hold(&send_mutex_);
  if (socket_ >= 0) {
    ::close(socket_);
    socket_ = -1;
  }
}

bool RelayClient::WriteLocked(const std::string& frame) {
  return socket_ >= 0 && SendAll(socket_, frame);
}

void RelayClient::ReadLoop(Handlers handlers) {
  int fd;
  {
    platform::MutexLock hold(&send_mutex_);
    // The copy stays usable without the lock because Stop closes the descriptor only after this
    // thread has ended.
    fd = socket_;
  }
  FrameDecoder decoder;
  char chunk[kRelayReadChunkBytes];
  std::string why = "relay closed the connection";
  for (;;) {
    const ssize_t received = ::recv(fd, chunk, sizeof chunk, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) why = std::string("recv: ") + std::strerror(errno);
    if (received <= 0) break;
    if (!DeliverFrames(&decoder, chunk, static_cast<size_t>(received), handlers)) {
      why = "malformed frame from the relay";
      break;
    }
  }
  if (handlers.onClosed) handlers.onClosed(why);
}

}  // namespace veq::host
