/*
 * Keeps registrations in Redis and lets two Lua scripts decide each request there. A request
 * passes through Ready, which connects if needed, then Eval, which runs the script by its hash,
 * then Read, which turns the reply into a StoreResult. Connect loads both scripts, so a non-null
 * context_ between calls means that both hashes are set. Failures in connecting or running a
 * command go through Fail, which drops the context; Ready later builds a new one. Callers see such
 * a failure as a default StoreResult, which is kUnavailable.
 */
#include "apps/rendezvous/redis_store.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace veq {

void RedisStore::ReplyDeleter::operator()(redisReply* reply) const { freeReplyObject(reply); }

namespace {

constexpr uint64_t kRetryMs = 1000;
constexpr int kConnectTimeoutMs = 500;
constexpr int kCommandTimeoutMs = 500;
constexpr int kStorageIdTries = 8;

// Finds or makes an inviter's registration. KEYS[1]: the inviter's key.
// ARGV: a new storage id, the lifetime in ms, then the inviter's channel id,
// seed, address, port and local addresses. Returns {outcome, storage id,
// {field, value, ...}} or {"collision"} when the new storage id is taken.
const char kInviterScript[] = R"(
local known = redis.call('GET', KEYS[1])
if known then
  local key = 'veq:r:' .. known
  local state = redis.call('HMGET', key, 'p', 'ip')
  if state[1] then
    local outcome = 'repeat'
    if state[2] ~= ARGV[6] then
      if state[1] == '0' then
        redis.call('HSET', key, 'ip', ARGV[6])
        outcome = 'rebound'
      else
        outcome = 'repeat_other_port'
      end
    end
    return {outcome, known, redis.call('HGETALL', key)}
  end
end
local key = 'veq:r:' .. ARGV[1]
if redis.call('EXISTS', key) == 1 then return {'collision'} end
redis.call('HSET', key, 'p', '0', 'ic', ARGV[3], 'is', ARGV[4], 'ia', ARGV[5], 'ip', ARGV[6],
           'il', ARGV[7])
redis.call('PEXPIRE', key, ARGV[2])
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return {'new', ARGV[1], redis.call('HGETALL', key)}
)";

// Pairs an invitee, once. KEYS[1]: the registration. ARGV: the inviter's seed
// and channel id as the invitee names them, the invitee's channel id, seed,
// address, port and local addresses, the paired linger in ms.
const char kInviteeScript[] = R"(
local r = redis.call('HMGET', KEYS[1], 'p', 'ic', 'is', 'ec', 'es', 'ea', 'ep')
if not r[1] then return {'unknown'} end
if r[2] ~= ARGV[2] or r[3] ~= ARGV[1] then return {'mismatch'} end
if r[1] == '1' then
  if r[4] ~= ARGV[3] or r[5] ~= ARGV[4] or r[6] ~= ARGV[5] then return {'already_paired'} end
  local outcome = 'repeat'
  if r[7] ~= ARGV[6] then outcome = 'repeat_other_port' end
  return {outcome, '', redis.call('HGETALL', KEYS[1])}
end
redis.call('HSET', KEYS[1], 'p', '1', 'ec', ARGV[3], 'es', ARGV[4], 'ea', ARGV[5], 'ep', ARGV[6],
           'el', ARGV[7])
redis.call('PEXPIRE', KEYS[1], ARGV[8])
return {'paired', '', redis.call('HGETALL', KEYS[1])}
)";

// Decimal numbers joined by single spaces, which Decode splits again: {10, 20} becomes "10 20",
// and no addresses give an empty string.
std::string Locals(const Party& party) {
  std::string text;
  for (uint8_t i = 0; i < party.localCount; ++i) {
    if (i > 0) text += ' ';
    text += std::to_string(party.local[i]);
  }
  return text;
}

// The party whose fields start with `prefix` ('i' inviter, 'e' invitee).
Party Decode(const std::map<std::string, std::string>& fields, char prefix) {
  // Braces build the two-character name, so prefix 'i' and 'c' give "ic", the name the scripts
  // store. A missing field reads as empty, which becomes 0 for the numbers.
  auto field = [&](char name) {
    auto it = fields.find(std::string{prefix, name});
    return it == fields.end() ? std::string() : it->second;
  };
  Party party;
  party.SetIds(field('c'), field('s'));
  party.address = static_cast<uint32_t>(std::strtoul(field('a').c_str(), nullptr, 10));
  party.port = static_cast<uint16_t>(std::strtoul(field('p').c_str(), nullptr, 10));
  const std::string locals = field('l');
  const char* cursor = locals.c_str();
  // strtoul skips the space and leaves end after the digits: "10 20" yields 10, then 20. The count
  // check keeps writes inside party.local, and text without a number ends the loop, since the
  // cursor would not move.
  while (*cursor != '\0' && party.localCount < kMaxLocalAddresses) {
    char* end = nullptr;
    party.local[party.localCount++] = static_cast<uint32_t>(std::strtoul(cursor, &end, 10));
    if (end == cursor) break;
    cursor = end;
  }
  return party;
}

StoreOutcome OutcomeOf(const std::string& word) {
  static const std::map<std::string, StoreOutcome> words = {
      {"new", StoreOutcome::kNew},
      {"repeat", StoreOutcome::kRepeat},
      {"rebound", StoreOutcome::kRebound},
      {"repeat_other_port", StoreOutcome::kRepeatOtherPort},
      {"paired", StoreOutcome::kPaired},
      {"unknown", StoreOutcome::kUnknownStorageId},
      {"mismatch", StoreOutcome::kKeyMismatch},
      {"already_paired", StoreOutcome::kAlreadyPaired},
  };
  auto it = words.find(word);
  return it == words.end() ? StoreOutcome::kUnavailable : it->second;
}

std::string Text(const redisReply* reply) {
  return reply != nullptr && (reply->type == REDIS_REPLY_STRING ||
                              reply->type == REDIS_REPLY_STATUS)
             ? std::string(reply->str, reply->len)
             : std::string();
}

// A script's answer as a StoreResult; kUnavailable when it is not one.
StoreResult Read(const redisReply* reply, uint32_t storageId) {
  StoreResult result;
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || reply->elements < 1) {
    return result;
  }
  result.outcome = OutcomeOf(Text(reply->element[0]));
  if (reply->elements < 3 || reply->element[2]->type != REDIS_REPLY_ARRAY) return result;
  // The invitee script sends an empty id because its caller already knows it. The inviter script
  // sends the id it settled on, which for a repeat is the earlier one, not the candidate just
  // drawn.
  const std::string id = Text(reply->element[1]);
  result.registration.storageId =
      id.empty() ? storageId : static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 10));
  std::map<std::string, std::string> fields;
  const redisReply* pairs = reply->element[2];
  // HGETALL arrives as a flat list, name then value, hence the step of two; testing i + 1 keeps a
  // name without a value from causing a read past the end.
  for (size_t i = 0; i + 1 < pairs->elements; i += 2) {
    fields[Text(pairs->element[i])] = Text(pairs->element[i + 1]);
  }
  result.registration.paired = fields["p"] == "1";
  result.registration.inviter = Decode(fields, 'i');
  if (result.registration.paired) result.registration.invitee = Decode(fields, 'e');
  return result;
}

timeval Timeout(int ms) {
  timeval value;
  value.tv_sec = ms / 1000;
  value.tv_usec = (ms % 1000) * 1000;
  return value;
}

}  // namespace

bool RedisStore::ParseUrl(const std::string& url, std::string* host, uint16_t* port) {
  const std::string scheme = "redis://";
  if (url.compare(0, scheme.size(), scheme) != 0) return false;
  std::string rest = url.substr(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  *port = 6379;
  const size_t colon = rest.rfind(':');
  if (colon != std::string::npos) {
    const std::string digits = rest.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    const unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
    if (value == 0 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    rest.resize(colon);
  }
  // Refuses a path, user details or a space instead of passing them on as part of the host name.
  if (rest.empty() || rest.find_first_of("/@ ") != std::string::npos) return false;
  *host = rest;
  return true;
}

// The shifts in RegisterInviter turn zero into zero for ever, so the seed is made odd to start
// from a non-zero state.
RedisStore::RedisStore(const std::string& host, uint16_t port, uint64_t lifetimeMs,
                       uint64_t pairedLingerMs, uint64_t randomSeed,
                       std::function<void(const std::string&)> log)
    : host_(host),
      port_(port),
      lifetimeMs_(lifetimeMs),
      pairedLingerMs_(pairedLingerMs),
      log_(std::move(log)),
      random_(randomSeed | 1) {}

RedisStore::~RedisStore() {
  if (context_ != nullptr) redisFree(context_);
}

// Counts each failure but logs only the first until Connect clears down_. Leaving context_ null is
// what makes Ready reconnect. `what` is a string of its own, so a message taken from the context
// outlives redisFree.
void RedisStore::Fail(const std::string& what) {
  ++failures_;
  if (!down_ && log_) {
    log_("event=error what=store store=redis://" + host_ + ":" + std::to_string(port_) +
         " reason=\"" + what + "\"");
  }
  down_ = true;
  if (context_ != nullptr) redisFree(context_);
  context_ = nullptr;
}

bool RedisStore::Connect(uint64_t nowMs) {
  attempted_ = true;
  lastAttemptMs_ = nowMs;
  if (context_ != nullptr) redisFree(context_);
  context_ = redisConnectWithTimeout(host_.c_str(), port_, Timeout(kConnectTimeoutMs));
  if (context_ == nullptr || context_->err != 0) {
    Fail(context_ != nullptr ? context_->errstr : "cannot connect");
    return false;
  }
  redisSetTimeout(context_, Timeout(kCommandTimeoutMs));
  for (auto [script, sha] : {std::make_pair(kInviterScript, &inviterScript_),
                             std::make_pair(kInviteeScript, &inviteeScript_)}) {
    // %s sends the whole script as one argument, spaces and newlines included. The reply is the
    // hash that EVALSHA needs.
    ReplyPtr reply(static_cast<redisReply*>(redisCommand(context_, "SCRIPT LOAD %s", script)));
    if (reply == nullptr || reply->type != REDIS_REPLY_STRING) {
      Fail(reply == nullptr ? context_->errstr : "SCRIPT LOAD: " + Text(reply.get()));
      return false;
    }
    *sha = Text(reply.get());
  }
  // Reached only once both scripts are loaded, so a Redis that accepts the connection but refuses
  // a script is not announced as recovered.
  if (down_ && log_) {
    log_("event=store_recovered store=redis://" + host_ + ":" + std::to_string(port_));
  }
  down_ = false;
  return true;
}

// Needs a non-null context_, so callers test it or go through Ready first. Lengths travel with the
// pointers so that an argument may hold any byte, and the pointers refer to args, which must
// outlive the command.
RedisStore::ReplyPtr RedisStore::Eval(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  ReplyPtr reply(static_cast<redisReply*>(
      redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lengths.data())));
  if (reply == nullptr) {
    Fail(context_->errstr);
    return nullptr;
  }
  // An error reply also drops the connection. If Redis no longer knows a script, say after a
  // restart, the reconnect loads it again.
  if (reply->type == REDIS_REPLY_ERROR) {
    Fail("script: " + std::string(reply->str, reply->len));
    return nullptr;
  }
  return reply;
}

bool RedisStore::Ready(uint64_t nowMs) {
  if (context_ != nullptr) return true;
  // Counted from the last attempt, whether it worked or not: after one at 5000 the next may start
  // at 6000. attempted_ lets the very first through even when the clock is near zero.
  if (attempted_ && nowMs < lastAttemptMs_ + kRetryMs) return false;
  return Connect(nowMs);
}

// A PING a second finds a lost Redis even while no client asks anything.
void RedisStore::Tick(uint64_t nowMs) {
  if (context_ != nullptr) {
    Eval({"PING"});
  } else {
    Ready(nowMs);
  }
}

void RedisStore::Gauges(TableGauges* gauges) const {
  gauges->storeUp = context_ != nullptr ? 1 : 0;
  gauges->storeFailures = failures_;
}

StoreResult RedisStore::RegisterInviter(const Party& inviter, uint64_t nowMs) {
  // The port is left out of the key, so a repeat from a new port finds the same registration. If
  // the key outlives the registration it names, the script makes a new one and overwrites the key.
  const std::string inviterKey =
      "veq:k:" + std::to_string(inviter.address) + ":" + inviter.ids;
  const std::string lifetime = std::to_string(lifetimeMs_);
  const std::string channelId(inviter.channelId());
  const std::string seed(inviter.seed());
  const std::string address = std::to_string(inviter.address);
  const std::string port = std::to_string(inviter.port);
  const std::string locals = Locals(inviter);
  for (int attempt = 0; attempt < kStorageIdTries; ++attempt) {
    if (!Ready(nowMs)) return StoreResult();
    // Storage ids: positive 31-bit numbers, drawn anew on a collision.
    random_ ^= random_ << 13;
    random_ ^= random_ >> 7;
    random_ ^= random_ << 17;
    // The remainder is 0 to 0x7FFFFFFE, so adding 1 gives 1 to 0x7FFFFFFF and never 0.
    const uint32_t candidate = static_cast<uint32_t>(random_ % 0x7FFFFFFF) + 1;
    const std::string id = std::to_string(candidate);
    ReplyPtr reply = Eval({"EVALSHA", inviterScript_, "1", inviterKey, id, lifetime, channelId,
                           seed, address, port, locals});
    if (reply == nullptr) return StoreResult();
    // The script reports a collision before it writes anything, so the next try starts from the
    // same state with another id.
    if (reply->type == REDIS_REPLY_ARRAY && reply->elements == 1 &&
        Text(reply->element[0]) == "collision") {
      continue;
    }
    return Read(reply.get(), candidate);
  }
  return StoreResult();
}

StoreResult RedisStore::RegisterInvitee(uint32_t storageId, std::string_view inviterSeed,
                                        std::string_view inviterChannelId, const Party& invitee,
                                        uint64_t nowMs) {
  if (!Ready(nowMs)) return StoreResult();
  // The order must match ARGV in the script: the inviter's seed comes before its channel id, but
  // the invitee's channel id comes before its seed.
  const std::vector<std::string> args = {
      "EVALSHA", inviteeScript_, "1", "veq:r:" + std::to_string(storageId),
      std::string(inviterSeed), std::string(inviterChannelId), std::string(invitee.channelId()),
      std::string(invitee.seed()), std::to_string(invitee.address),
      std::to_string(invitee.port), Locals(invitee), std::to_string(pairedLingerMs_)};
  ReplyPtr reply = Eval(args);
  if (reply == nullptr) return StoreResult();
  return Read(reply.get(), storageId);
}

}  // namespace veq
