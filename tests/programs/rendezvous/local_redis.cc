/*
 * Runs a private redis-server as a child process for as long as the object lives. The constructor
 * picks a free port, forks the server onto it and polls with PING until it replies, trying again
 * on another port if that fails. The child's pid doubles as the running flag: it is positive from
 * the fork until the child has been reaped. Commands open a fresh connection each time, so no
 * connection state is kept between calls.
 */
#include "tests/programs/rendezvous/local_redis.h"

#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace veq {

namespace {

constexpr int kStartAttempts = 3;  // a free port may be taken before Redis binds it
constexpr auto kStartTimeout = std::chrono::seconds(10);

// A port that nothing on 127.0.0.1 listens on just now.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  uint16_t port = 0;
  // sin_port is still 0 here, so bind lets the kernel choose a port and getsockname reads it back.
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// The command is a hiredis format string: spaces separate arguments and a % would start a
// conversion.
bool Answers(uint16_t port, const char* command) {
  timeval timeout{1, 0};
  redisContext* context = redisConnectWithTimeout("127.0.0.1", port, timeout);
  bool ok = false;
  if (context != nullptr && context->err == 0) {
    auto* reply = static_cast<redisReply*>(redisCommand(context, command));
    ok = reply != nullptr && reply->type != REDIS_REPLY_ERROR;
    if (reply != nullptr) freeReplyObject(reply);
  }
  if (context != nullptr) redisFree(context);
  return ok;
}

}  // namespace

LocalRedis::LocalRedis() {
  for (int attempt = 0; attempt < kStartAttempts && !running(); ++attempt) {
    const uint16_t port = FreePort();
    if (port != 0 && Start(port)) port_ = port;
  }
}

LocalRedis::~LocalRedis() { Stop(); }

bool LocalRedis::Start(uint16_t port) {
  const std::string portText = std::to_string(port);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    execlp("redis-server", "redis-server", "--bind", "127.0.0.1", "--port", portText.c_str(),
           "--save", "", "--appendonly", "no", "--loglevel", "warning", "--dir", "/tmp",
           static_cast<char*>(nullptr));
    // Reached only if execlp fails; _exit skips the exit handlers and stdio buffers inherited from
    // the test process.
    _exit(127);
  }
  // Set before the wait so that Stop() can end a child that never answers.
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {  // it ended: no redis-server, or port taken
      pid_ = -1;
      return false;
    }
    if (Answers(port, "PING")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling its start
  }
  Stop();
  return false;
}

void LocalRedis::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Blocks until the child is gone, leaving no zombie.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool LocalRedis::Flush() const { return Run("FLUSHALL"); }

bool LocalRedis::Run(const char* command) const { return running() && Answers(port_, command); }

}  // namespace veq
