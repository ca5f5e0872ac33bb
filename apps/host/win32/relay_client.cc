// Windows form of relay_client.h: the relay's frames over a Winsock TCP
// connection to ADDRESS:PORT.
#include "apps/host/relay_client.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include "apps/cli/program_flags.h"

namespace veq::host {
namespace {

std::string SocketError(const char* what) { return std::string(what) + ": error " + std::to_string(WSAGetLastError()); }

// A stream socket may take only part of the bytes, so `done` moves on by what each send took: of
// 100 bytes with 60 taken, the next call offers the last 40.
bool SendAll(SOCKET socket, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const int sent = ::send(socket, bytes.data() + done, static_cast<int>(bytes.size() - done), 0);
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

// "ADDRESS:PORT" with a dotted IPv4 address.
bool ParseTarget(const std::string& target, sockaddr_in* address) {
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return false;
  uint16_t port = 0;
  if (!cli::ParsePort(target.substr(colon + 1), &port) || port == 0) return false;
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  // Only a result of 1 means a valid dotted address; a host name such as "localhost" gives 0 and
  // is refused, as no name lookup is done.
  return inet_pton(AF_INET, target.substr(0, colon).c_str(), &address->sin_addr) == 1;
}

}  // namespace

RelayClient::~RelayClient() { Stop(); }

// The socket stays in a local variable until the hello has gone out. WriteLocked refuses to send
// while `socket_` is unset, so no chat frame can reach the relay ahead of the hello.
bool RelayClient::Connect(const std::string& target, const std::string& identity, std::string* error) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    *error = "WSAStartup failed";
    return false;
  }
  sockaddr_in address;
  if (!ParseTarget(target, &address)) {
    *error = "relay address '" + target + "' is not ADDRESS:PORT";
    return false;
  }
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (socket == INVALID_SOCKET) {
    *error = SocketError("socket");
    return false;
  }
  // Chat texts are small and a call's set-up waits on them.
  const BOOL noDelay = TRUE;
  ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = SocketError(("connect " + target).c_str());
    ::closesocket(socket);
    return false;
  }
  std::string hello;
  if (!EncodeFrame(identity, "", "", &hello) || !SendAll(socket, hello)) {
    *error = "cannot send the hello for '" + identity + "'";
    ::closesocket(socket);
    return false;
  }
  platform::MutexLock hold(&send_mutex_);
  socket_ = socket;
  return true;
}

// The order is shut down, join, close. The mutex is released before the join because ReadLoop
// takes it to fetch the socket; holding it here could leave both threads waiting for each other.
void RelayClient::Stop() {
  {
    platform::MutexLock hold(&send_mutex_);
    // Wakes the reader's recv; the socket stays open until it has ended.
    if (socket_ != INVALID_SOCKET) ::shutdown(static_cast<SOCKET>(socket_), SD_BOTH);
  }
  if (reader_.joinable()) reader_.join();
  platform::MutexLock hold(&send_mutex_);
  if (socket_ != INVALID_SOCKET) {
    ::closesocket(static_cast<SOCKET>(socket_));
    // Makes later writes fail cleanly and a second Stop, such as the destructor's, do nothing.
    socket_ = INVALID_SOCKET;
  }
}

bool RelayClient::WriteLocked(const std::string& frame) {
  return socket_ != INVALID_SOCKET && SendAll(static_cast<SOCKET>(socket_), frame);
}

void RelayClient::ReadLoop(Handlers handlers) {
  SOCKET socket;
  {
    platform::MutexLock hold(&send_mutex_);
    // A copy lets recv block without holding the mutex, so senders are not held up. It stays valid
    // because Stop closes the socket only after joining the reader.
    socket = static_cast<SOCKET>(socket_);
  }
  FrameDecoder decoder;
  char chunk[kRelayReadChunkBytes];
  std::string why = "relay closed the connection";
  for (;;) {
    const int received = ::recv(socket, chunk, sizeof chunk, 0);
    // A result of 0 is an orderly close and keeps the initial text; only an error replaces it.
    if (received < 0) why = SocketError("recv");
    if (received <= 0) break;
    if (!DeliverFrames(&decoder, chunk, static_cast<size_t>(received), handlers)) {
      why = "malformed frame from the relay";
      break;
    }
  }
  // Reached on each way out of the loop, including the shutdown that Stop causes.
  if (handlers.onClosed) handlers.onClosed(why);
}

}  // namespace veq::host
