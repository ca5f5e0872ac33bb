// RedisStore: registrations shared by several rendezvous servers in one Redis,
// so that an invitee's registration may reach another server than its
// inviter's.
//
// Each registration is a hash `veq:r:<storage id>` (the inviter's fields, the
// paired flag and, once paired, the invitee's fields) with Redis's own key
// lifetime: the registration lifetime, then the paired linger once paired. A
// key `veq:k:<address>:<channel id>\n<seed>` finds an inviter's registration
// again for its repeats. Each request is decided by one Lua script, which
// Redis runs atomically: a registration pairs once even when two servers race,
// and a repeat is answered as it was on any server.
//
// When Redis cannot be reached the store says so (kUnavailable; the server
// answers nothing rather than something that may be wrong), logs it once, and
// tries again at most once a second; it logs again when Redis is back. Limits
// on the number of registrations are Redis's own (maxmemory).
//
// Threads: one (the server's loop); no lock. Calls block for at most the
// command time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/rendezvous/registration_store.h"

struct redisContext;
struct redisReply;

namespace veq {

class RedisStore final : public RegistrationStore {
 public:
  // `url` is redis://HOST[:PORT]; false from Parse when it is not.
  static bool ParseUrl(const std::string& url, std::string* host, uint16_t* port);

  RedisStore(const std::string& host, uint16_t port, uint64_t lifetimeMs,
             uint64_t pairedLingerMs, uint64_t randomSeed,
             std::function<void(const std::string&)> log);
  ~RedisStore() override;
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  // Connects and loads the scripts; false (and logged) when Redis cannot be
  // reached. The store tries again by itself later either way.
  bool Connect(uint64_t nowMs);

  StoreResult RegisterInviter(const Party& inviter, uint64_t nowMs) override;
  StoreResult RegisterInvitee(uint32_t storageId, std::string_view inviterSeed,
                              std::string_view inviterChannelId, const Party& invitee,
                              uint64_t nowMs) override;
  void Tick(uint64_t nowMs) override;
  void Gauges(TableGauges* gauges) const override;

 private:
  struct ReplyDeleter {
    void operator()(redisReply* reply) const;
  };
  using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

  bool Ready(uint64_t nowMs);
  // Runs one command; null, with the store marked down, on any error.
  ReplyPtr Eval(const std::vector<std::string>& args);
  void Fail(const std::string& what);

  const std::string host_;
  const uint16_t port_;
  const uint64_t lifetimeMs_;
  const uint64_t pairedLingerMs_;
  std::function<void(const std::string&)> log_;
  uint64_t random_;
  redisContext* context_ = nullptr;
  std::string inviterScript_;  // SHA1 of the loaded scripts
  std::string inviteeScript_;
  uint64_t lastAttemptMs_ = 0;
  bool attempted_ = false;
  bool down_ = false;  // logged as down, not yet as back
  uint64_t failures_ = 0;
};

}  // namespace veq
