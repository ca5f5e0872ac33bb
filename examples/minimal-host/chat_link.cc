/*
 * Moves length-prefixed frames over a blocking Unix stream socket. Open connects, stores the
 * identity and trades the hello for a reply; only then are Send and Receive of use. A stream keeps
 * no frame boundaries, so both directions loop until a whole buffer has passed or the connection
 * fails. Writing takes sendMutex_ and reading takes no lock, so a waiting Receive does not hold up
 * Send.
 */
#include "chat_link.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t kMaxIdentityBytes = 1024;
constexpr uint32_t kMaxTextBytes = 65536;

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL makes a closed peer an error result here; without it SIGPIPE would by default
    // end the process.
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t got = ::recv(fd, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    // A result of 0 is the end of the stream, so a frame cut short fails. Empty fields never enter
    // the loop and succeed.
    if (got <= 0) return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

void PutLength(uint32_t value, char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint32_t GetLength(const char* in) {
  uint32_t value = 0;
  // Going through uint8_t stops bytes from 0x80 up from sign-extending where char is signed. Bytes
  // 2C 01 00 00 give 0x2C + 0x100 = 300.
  for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << (8 * i);
  return value;
}

}  // namespace

ChatLink::~ChatLink() {
  if (fd_ >= 0) ::close(fd_);
}

bool ChatLink::Open(const std::string& socketPath, const std::string& identity,
                    std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path of exactly sizeof sun_path is refused too, since the copy below includes the
  // terminating zero.
  if (socketPath.size() >= sizeof address.sun_path) {
    *error = "socket path too long";
    return false;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *error = "cannot connect to " + socketPath + ": " + std::strerror(errno);
    return false;
  }
  identity_ = identity;
  std::string from, welcome;
  if (!SendFrame(identity, "", "") || !Receive(&from, &welcome)) {
    *error = "the relay did not welcome " + identity;
    return false;
  }
  return true;
}

bool ChatLink::Send(const std::string& to, const std::string& text) {
  return SendFrame(identity_, to, text);
}

bool ChatLink::SendFrame(const std::string& from, const std::string& to,
                         const std::string& text) {
  char header[12];
  PutLength(static_cast<uint32_t>(from.size()), header);
  PutLength(static_cast<uint32_t>(to.size()), header + 4);
  PutLength(static_cast<uint32_t>(text.size()), header + 8);
  // Held across all four writes: another thread's bytes between header and body would be read as
  // part of this frame.
  std::lock_guard<std::mutex> hold(sendMutex_);
  return WriteAll(fd_, header, sizeof header) && WriteAll(fd_, from.data(), from.size()) &&
         WriteAll(fd_, to.data(), to.size()) && WriteAll(fd_, text.data(), text.size());
}

bool ChatLink::Receive(std::string* from, std::string* text) {
  char header[12];
  if (!ReadAll(fd_, header, sizeof header)) return false;
  const uint32_t fromBytes = GetLength(header);
  const uint32_t toBytes = GetLength(header + 4);
  const uint32_t textBytes = GetLength(header + 8);
  // Lengths come from the network: bounded before anything is allocated.
  if (fromBytes > kMaxIdentityBytes || toBytes > kMaxIdentityBytes || textBytes > kMaxTextBytes) {
    return false;
  }
  // The receiver is not handed to the caller, but its bytes must be consumed to reach the text and
  // the next header.
  std::string to(toBytes, '\0');
  from->assign(fromBytes, '\0');
  text->assign(textBytes, '\0');
  return ReadAll(fd_, from->data(), fromBytes) && ReadAll(fd_, to.data(), toBytes) &&
         ReadAll(fd_, text->data(), textBytes);
}
