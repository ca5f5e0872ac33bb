/*
 * Keeps one non-blocking connection to a Redis server and matches replies to commands by order,
 * since Redis answers a connection's commands in the order sent. Send only queues bytes and a
 * handler; Process, called repeatedly with the current time, finishes the connect, writes, reads
 * and checks the timeout. Any failure goes through Close, which hands every waiting handler a null
 * reply, and the link then stays closed until Open is called again.
 */
#include "apps/rendezvous/redis_link.h"

#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veq {

namespace {

constexpr size_t kReadChunk = 64 * 1024;  // bytes read from the socket at once

}  // namespace

RedisLink::RedisLink(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

// Unlike Close, this drops waiting handlers without calling them.
RedisLink::~RedisLink() {
  if (fd_ >= 0) close(fd_);
  if (reader_ != nullptr) redisReaderFree(reader_);
}

bool RedisLink::Open(uint64_t nowMs) {
  // Fails the old connection's handlers and discards its unsent bytes and half-read reply, so
  // nothing of it mixes with the new one.
  Close("reopened");
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port_);
  // Resolving a name can block the caller; only the connect below does not wait.
  const int resolved = getaddrinfo(host_.c_str(), service.c_str(), &hints, &found);
  if (resolved != 0 || found == nullptr) {
    error_ = std::string("cannot resolve: ") + gai_strerror(resolved);
    return false;
  }
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    freeaddrinfo(found);
    return false;
  }
  const int one = 1;
  // Sends small commands at once instead of holding them back to be merged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int connected = connect(fd, found->ai_addr, found->ai_addrlen);
  freeaddrinfo(found);
  if (connected != 0 && errno != EINPROGRESS) {
    error_ = std::string("connect: ") + std::strerror(errno);
    close(fd);
    return false;
  }
  fd_ = fd;
  // A connect still in progress is finished by Process. Commands may be queued meanwhile.
  connecting_ = connected != 0;
  openedMs_ = nowMs;
  reader_ = redisReaderCreate();
  error_.clear();
  return true;
}

void RedisLink::Close(const std::string& why) {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
    error_ = why;
  }
  connecting_ = false;
  output_.clear();
  if (reader_ != nullptr) {
    redisReaderFree(reader_);
    reader_ = nullptr;
  }
  // The handlers may send again: to a closed link, which refuses.
  std::deque<Waiting> failed;
  // Emptied before any handler runs, so one that calls Close again cannot make another run twice.
  failed.swap(waiting_);
  for (Waiting& waiting : failed) waiting.done(nullptr);
}

// On false, done is not called and nothing is queued. The time kept is that of queueing, so
// waiting for the connect counts towards the timeout.
bool RedisLink::Send(const std::vector<std::string>& args, uint64_t nowMs, Handler done) {
  if (fd_ < 0 || waiting_.size() >= kMaxInFlight) return false;
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  char* command = nullptr;
  const int length =
      redisFormatCommandArgv(&command, static_cast<int>(argv.size()), argv.data(), lengths.data());
  if (length < 0 || command == nullptr) return false;
  output_.append(command, static_cast<size_t>(length));
  redisFreeCommand(command);
  waiting_.push_back(Waiting{std::move(done), nowMs});
  return true;
}

bool RedisLink::Write() {
  size_t written = 0;
  while (written < output_.size()) {
    const ssize_t sent =
        send(fd_, output_.data() + written, output_.size() - written, MSG_NOSIGNAL);
    // A full socket buffer is no failure: the unsent rest stays in output_ for the next Process.
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno == EINTR) continue;
      Close(std::string("write: ") + std::strerror(errno));
      return false;
    }
    written += static_cast<size_t>(sent);
  }
  output_.erase(0, written);
  return true;
}

bool RedisLink::Read() {
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
    if (got == 0) {
      Close("closed by the server");
      return false;
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      Close(std::string("read: ") + std::strerror(errno));
      return false;
    }
    if (waiting_.empty()) {  // nothing was asked: not an answer of ours
      Close("a reply to no command");
      return false;
    }
    redisReaderFeed(reader_, buffer, static_cast<size_t>(got));
    // One read may hold several replies, or part of one. A null reply means the rest has not
    // arrived, and the reader keeps what it has.
    for (;;) {
      void* reply = nullptr;
      if (redisReaderGetReply(reader_, &reply) != REDIS_OK) {
        Close(std::string("bad reply: ") + reader_->errstr);
        return false;
      }
      if (reply == nullptr) break;
      if (waiting_.empty()) {
        freeReplyObject(reply);
        Close("a reply to no command");
        return false;
      }
      // Taken off the queue before the call, so that a handler which closes the link is not called
      // again with null.
      Waiting waiting = std::move(waiting_.front());
      waiting_.pop_front();
      waiting.done(static_cast<redisReply*>(reply));
      // The reply lives only during the handler's call; what is needed later must be copied.
      freeReplyObject(reply);
      if (fd_ < 0) return false;  // a handler closed it
    }
    // Limits what an unfinished reply may pile up in memory: len minus pos is the part not yet
    // parsed.
    if (reader_->len - reader_->pos > kMaxReplyBytes) {
      Close("a reply larger than " + std::to_string(kMaxReplyBytes) + " bytes");
      return false;
    }
  }
}

void RedisLink::Process(uint64_t nowMs) {
  if (fd_ < 0) return;
  if (connecting_) {
    pollfd watched{fd_, POLLOUT, 0};
    if (poll(&watched, 1, 0) == 0) {
      if (nowMs >= openedMs_ + kTimeoutMs) Close("connect: timed out");
      return;
    }
    // A socket turns writable when the connect fails as well; SO_ERROR tells which it was.
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) {
      Close(std::string("connect: ") + std::strerror(error));
      return;
    }
    connecting_ = false;
  }
  if (!output_.empty() && !Write()) return;
  if (!waiting_.empty() && !Read()) return;
  // The front is the oldest command, so if it is within its time the others are too. Reading comes
  // first, so a reply that has already arrived still counts.
  if (!waiting_.empty() && nowMs >= waiting_.front().sentMs + kTimeoutMs) {
    Close("no reply within " + std::to_string(kTimeoutMs) + " ms");
  }
}

}  // namespace veq
