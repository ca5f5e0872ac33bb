// LocalRedis: a redis-server of the test's own on 127.0.0.1, on a free port,
// without persistence; stopped when the object goes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace veq {

class LocalRedis {
 public:
  // Starts redis-server and waits until it answers; running() is false when
  // there is no redis-server or it did not start.
  LocalRedis();
  ~LocalRedis();
  LocalRedis(const LocalRedis&) = delete;
  LocalRedis& operator=(const LocalRedis&) = delete;

  bool running() const { return pid_ > 0; }
  uint16_t port() const { return port_; }
  // Empties the database; false when Redis does not answer.
  bool Flush() const;
  // Runs `command` (no arguments from outside); false on an error.
  bool Run(const char* command) const;

 private:
  bool Start(uint16_t port);
  void Stop();

  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace veq
