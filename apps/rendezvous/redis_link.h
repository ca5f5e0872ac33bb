// RedisLink: one connection to one Redis server that never blocks. Commands
// are queued as they come and written together (a pipeline); replies are
// matched to their commands in order, as Redis answers them, and each
// command's callback gets its reply. The protocol is hiredis's (its command
// formatter and reply reader); the socket is ours, so that the server's loop
// polls it beside its UDP socket.
//
// A link that fails (refused, closed, a reply that cannot be read, or the
// oldest command unanswered past the time-out) closes and calls every
// waiting callback with a null reply; Open starts it again.
//
// A reply is input: one larger than kMaxReplyBytes closes the link, and at
// most kMaxInFlight commands wait at once (Send refuses more).
//
// Threads: one (the server's loop); no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct redisReader;
struct redisReply;

namespace veq {

class RedisLink {
 public:
  // A command's reply, null when the link failed first. Valid during the call.
  using Handler = std::function<void(const redisReply* reply)>;

  static constexpr size_t kMaxInFlight = 16384;
  static constexpr size_t kMaxReplyBytes = 1 << 20;
  static constexpr uint64_t kTimeoutMs = 1000;  // to connect, and for the oldest reply

  RedisLink(std::string host, uint16_t port);
  ~RedisLink();
  RedisLink(const RedisLink&) = delete;
  RedisLink& operator=(const RedisLink&) = delete;

  // Starts connecting (the name is resolved here); false, with why in
  // error(), when that fails at once. Commands sent while it connects wait.
  bool Open(uint64_t nowMs);
  bool open() const { return fd_ >= 0; }
  bool connected() const { return fd_ >= 0 && !connecting_; }

  // Queues a command; false (and `done` not kept) when the link is closed or
  // kMaxInFlight commands wait already.
  bool Send(const std::vector<std::string>& args, uint64_t nowMs, Handler done);

  // Writes what is queued, reads what came and calls the handlers of the
  // replies that are complete; closes the link on an error or a time-out.
  void Process(uint64_t nowMs);

  int fd() const { return fd_; }
  bool wantsWrite() const { return fd_ >= 0 && (connecting_ || !output_.empty()); }
  size_t inFlight() const { return waiting_.size(); }
  const std::string& error() const { return error_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  std::string name() const { return host_ + ":" + std::to_string(port_); }

  // Closes the link; every waiting handler gets a null reply.
  void Close(const std::string& why);

 private:
  struct Waiting {
    Handler done;
    uint64_t sentMs;
  };

  bool Write();
  bool Read();

  const std::string host_;
  const uint16_t port_;
  int fd_ = -1;
  bool connecting_ = false;
  uint64_t openedMs_ = 0;
  redisReader* reader_ = nullptr;
  std::string output_;  // formatted commands not yet written
  std::deque<Waiting> waiting_;
  std::string error_;
};

}  // namespace veq
