// RedisStore: registrations shared by several rendezvous servers in one Redis
// or in a Redis Cluster, so that an invitee's registration may reach another
// server than its inviter's.
//
// Each registration is a value `veq:r:{T}:<storage id>` (the paired flag, the
// inviter's fields, each side's extension hello and, once paired, the
// invitee's fields; redis_replies.h) with Redis's own key lifetime: the
// registration lifetime, then the paired linger once paired. A key
// `veq:k:{T}:<address>:<channel id>\n<seed>` finds an inviter's registration
// again for its repeats. Each request is decided by one Lua script, which
// Redis runs atomically: a registration pairs once even when two servers
// race, a repeat is answered as it was on any server, and a side's hello,
// written by the server that side talks to, is seen by the server its peer
// talks to.
//
// Slots: T is a hash tag that puts both keys of a registration in one cluster
// slot, the slot of the inviter's address and identifiers; the low 14 bits of
// the storage id are that slot, so that an invitee's storage id names the slot
// too. The same layout serves a single Redis.
//
// Requests do not wait for each other: every request goes out at once on the
// node's connection (RedisLink), the commands of one receive batch leave in
// one write, and each decision is handed back as its reply comes in. Scripts
// are loaded once per connection and called by EVALSHA; a Redis that forgot
// them (restarted, failed over, flushed) answers NOSCRIPT and the request is
// sent again with the script's text. In a cluster, MOVED and ASK are followed
// (at most kMaxHops times per request), and the slot map is read again
// (CLUSTER SLOTS) after a MOVED, after a node's connection fails and every few
// seconds.
//
// When Redis cannot be reached the store says so (kUnavailable; the server
// answers nothing rather than something that may be wrong), logs it once, and
// tries again every kRetryMs; it logs again when Redis is back. Limits on the
// number of registrations are Redis's own (maxmemory).
//
// Threads: one (the server's loop); no lock. Nothing blocks but the name
// look-up when a connection opens.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/rendezvous/registration_store.h"

struct redisReply;

namespace veq {

class RedisLink;

// The cluster's key slot of `key`: CRC16 of its hash tag (the part between
// the first '{' and the next '}', when not empty) or of the whole key, modulo
// 16384.
uint16_t RedisKeySlot(std::string_view key);

struct RedisAddress {
  std::string host;
  uint16_t port = 6379;
};

class RedisStore final : public RegistrationStore {
 public:
  static constexpr uint64_t kRetryMs = 250;      // a lost connection is tried again
  static constexpr uint64_t kSlotsEveryMs = 5000;  // the slot map is read again
  static constexpr int kMaxHops = 5;               // redirections and reloads per request

  // redis://HOST[:PORT] or redis+cluster://HOST:PORT[,HOST:PORT...] (the
  // cluster's seed nodes); false when `url` is neither.
  static bool ParseUrl(const std::string& url, std::vector<RedisAddress>* seeds, bool* cluster);

  RedisStore(std::vector<RedisAddress> seeds, bool cluster, uint64_t lifetimeMs,
             uint64_t pairedLingerMs, uint64_t randomSeed,
             std::function<void(const std::string&)> log);
  ~RedisStore() override;
  RedisStore(const RedisStore&) = delete;
  RedisStore& operator=(const RedisStore&) = delete;

  // Starts connecting (and, in a cluster, reading the slot map); false (and
  // logged) when no connection could even be started. The store tries again
  // by itself later either way.
  bool Connect(uint64_t nowMs);

  void RegisterInviter(const Party& inviter, uint64_t nowMs, const StoreDone& done) override;
  void RegisterInvitee(uint32_t storageId, std::string_view inviterSeed,
                       std::string_view inviterChannelId, const Party& invitee, uint64_t nowMs,
                       const StoreDone& done) override;
  bool sharesExtensions() const override { return true; }
  void NoteHello(uint32_t storageId, bool invitee, uint32_t address, uint16_t port, bool hello,
                 uint32_t features, uint64_t nowMs, const StoreDone& done) override;
  bool answersLater() const override { return true; }
  void Sockets(std::vector<StoreSocket>* sockets) const override;
  void Process(uint64_t nowMs) override;
  size_t inFlight() const override;
  void Tick(uint64_t nowMs) override;
  void Gauges(TableGauges* gauges) const override;

 private:
  struct Job;
  enum class Script { kInviter, kInvitee, kHello };  // the index of its SHA1 in shas_
  struct Node {
    std::unique_ptr<RedisLink> link;
    uint64_t lastOpenMs = 0;
    bool tried = false;
    bool down = false;  // logged as down, not yet as back
  };

  void Submit(const std::shared_ptr<Job>& job, uint64_t nowMs);
  void OnReply(const std::shared_ptr<Job>& job, int node, const redisReply* reply,
               uint64_t nowMs);
  void Done(const std::shared_ptr<Job>& job, const StoreResult& result);
  // The node serving `host:port`, added when new.
  int NodeFor(const std::string& host, uint16_t port);
  // Opens the node's connection when it is closed and may be tried again;
  // false when it is not open.
  bool Ready(int node, uint64_t nowMs);
  void ReadSlots(uint64_t nowMs);
  void OnSlots(int node, const redisReply* reply);
  // A node's failure, logged once until it answers again; counted each time.
  void Failed(int node, const std::string& what);
  void Recovered(int node);
  uint32_t DrawStorageId(uint16_t slot);

  const std::vector<RedisAddress> seeds_;
  const bool cluster_;
  const uint64_t lifetimeMs_;
  const uint64_t pairedLingerMs_;
  std::function<void(const std::string&)> log_;
  const std::string name_;  // the store as the log names it
  uint64_t random_;
  uint64_t nowMs_ = 0;  // of the last call in
  std::vector<Node> nodes_;
  std::array<int16_t, 16384> slots_;  // node per slot in a cluster; -1 unknown
  bool slotsKnown_ = false;
  bool readingSlots_ = false;
  uint64_t slotsReadMs_ = 0;
  bool slotsWanted_ = false;  // read the map again as soon as allowed
  std::array<std::string, 3> shas_;  // SHA1 of the loaded scripts, once Redis said it
  uint64_t failures_ = 0;
  uint64_t scriptReloads_ = 0;
  uint64_t redirects_ = 0;
  size_t inFlightPeak_ = 0;
};

}  // namespace veq
