#include "apps/rendezvous/redis_store.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "apps/rendezvous/redis_link.h"
#include "apps/rendezvous/redis_replies.h"
#include "p2p/tlv_message.h"

namespace veq {

namespace {

constexpr int kStorageIdTries = 8;
constexpr uint32_t kSlotCount = 16384;
constexpr uint32_t kSlotBits = 14;
constexpr uint64_t kSlotsRetryMs = 100;  // the slot map read again at most this often

// A registration is one string value: its fields, each followed by '\n'
// (which no field holds: identifiers are printable without blanks, the rest
// are numbers), in this order: the paired flag; the inviter's channel id,
// seed, address, port and local addresses; the inviter's and the invitee's
// extension hello; the invitee's five fields (redis_replies.h). The scripts
// return it as it is; the server takes it apart.
static_assert(kRegistrationFields == 13, "the scripts write thirteen fields");

// Finds or makes an inviter's registration. KEYS[1]: the inviter's key.
// ARGV: a new storage id, the lifetime in ms, the new registration's value
// (made by the server), the inviter's port, and the prefix of the
// registration keys in the inviter's slot. Returns {"new", storage id},
// {outcome, storage id, value} for a registration found again, or
// {"collision"} when the new storage id is taken.
// The inviter's key is claimed and read in one call (SET NX GET): a new
// registration costs two calls, one found again two as well.
const char kInviterScript[] = R"(
local known = redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2], 'NX', 'GET')
if known then
  local key = ARGV[5] .. known
  local v = redis.call('GET', key)
  if v then
    local r = {}
    for f in string.gmatch(v, '([^\n]*)\n') do r[#r + 1] = f end
    local outcome = 'repeat'
    if r[5] ~= ARGV[4] then
      if r[1] == '0' then
        r[5] = ARGV[4]
        v = table.concat(r, '\n') .. '\n'
        redis.call('SET', key, v, 'KEEPTTL')
        outcome = 'rebound'
      else
        outcome = 'repeat_other_port'
      end
    end
    return {outcome, known, v}
  end
end
if not redis.call('SET', ARGV[5] .. ARGV[1], ARGV[3], 'PX', ARGV[2], 'NX') then
  if not known then redis.call('DEL', KEYS[1]) end
  return {'collision'}
end
if known then redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) end
return {'new', ARGV[1]}
)";

// Pairs an invitee, once. KEYS[1]: the registration. ARGV: the inviter's
// channel id and seed as the invitee names them, each followed by '\n'; the
// invitee's channel id, seed, address and port; its five fields as the value
// ends in them (made by the server); the paired linger in ms. Returns
// {outcome, '', value} or {outcome} for a refusal. An unpaired value ends in
// the invitee's five empty fields.
const char kInviteeScript[] = R"(
local v = redis.call('GET', KEYS[1])
if not v then return {'unknown'} end
if string.sub(v, 3, 2 + #ARGV[1]) ~= ARGV[1] then return {'mismatch'} end
if string.byte(v, 1) == 49 then
  local r = {}
  for f in string.gmatch(v, '([^\n]*)\n') do r[#r + 1] = f end
  if r[9] ~= ARGV[2] or r[10] ~= ARGV[3] or r[11] ~= ARGV[4] then return {'already_paired'} end
  local outcome = 'repeat'
  if r[12] ~= ARGV[5] then outcome = 'repeat_other_port' end
  return {outcome, '', v}
end
v = '1' .. string.sub(v, 2, -6) .. ARGV[6]
redis.call('SET', KEYS[1], v, 'PX', ARGV[7])
return {'paired', '', v}
)";

// One side's extension hello, written into its registration so that the
// server its peer talks to learns of it. KEYS[1]: the registration. ARGV: the
// side ('0' the inviter, '1' the invitee), the address and port it is
// registered from, the features it asked for ('' only looks the registration
// up). Returns {'unknown'}, {'mismatch'} when that side is not registered
// from that endpoint (or, for an invitee, not paired), else {outcome, '',
// value}: 'first_hello' when that side had said no hello before, 'repeat'
// otherwise.
const char kHelloScript[] = R"(
local v = redis.call('GET', KEYS[1])
if not v then return {'unknown'} end
local r = {}
for f in string.gmatch(v, '([^\n]*)\n') do r[#r + 1] = f end
local at, own = 4, 7
if ARGV[1] == '1' then
  if r[1] ~= '1' then return {'mismatch'} end
  at, own = 11, 8
end
if r[at] ~= ARGV[2] or r[at + 1] ~= ARGV[3] then return {'mismatch'} end
if ARGV[4] == '' then return {'repeat', '', v} end
local outcome = 'repeat'
if r[own] == '' then outcome = 'first_hello' end
if r[own] ~= ARGV[4] then
  r[own] = ARGV[4]
  v = table.concat(r, '\n') .. '\n'
  redis.call('SET', KEYS[1], v, 'KEEPTTL')
end
return {outcome, '', v}
)";

// CRC16 as the cluster's key slots use it: polynomial 0x1021, initial value
// 0, no reflection (XMODEM).
uint16_t Crc16(std::string_view bytes) {
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> made{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint16_t crc = static_cast<uint16_t>(i << 8);
      for (int bit = 0; bit < 8; ++bit) {
        crc = static_cast<uint16_t>((crc & 0x8000) != 0 ? (crc << 1) ^ 0x1021 : crc << 1);
      }
      made[i] = crc;
    }
    return made;
  }();
  uint16_t crc = 0;
  for (const char c : bytes) {
    crc = static_cast<uint16_t>((crc << 8) ^
                                table[((crc >> 8) ^ static_cast<uint8_t>(c)) & 0xFF]);
  }
  return crc;
}

// A short hash tag for every slot: the decimal number that comes first among
// those whose CRC16 falls in the slot.
const std::string& SlotTag(uint16_t slot) {
  static const std::vector<std::string> tags = [] {
    std::vector<std::string> made(kSlotCount);
    uint32_t left = kSlotCount;
    for (uint32_t n = 0; left > 0; ++n) {
      std::string text = std::to_string(n);
      std::string& tag = made[Crc16(text) % kSlotCount];
      if (tag.empty()) {
        tag = std::move(text);
        --left;
      }
    }
    return made;
  }();
  return tags[slot % kSlotCount];
}

std::string RegistrationPrefix(uint16_t slot) { return "veq:r:{" + SlotTag(slot) + "}:"; }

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

}  // namespace

uint16_t RedisKeySlot(std::string_view key) {
  const size_t open = key.find('{');
  if (open != std::string_view::npos) {
    const size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return static_cast<uint16_t>(Crc16(key) % kSlotCount);
}

// A request while Redis decides it.
struct RedisStore::Job {
  Script script = Script::kInvitee;
  uint16_t slot = 0;
  std::string key;                // KEYS[1]
  std::vector<std::string> argv;  // ARGV
  uint32_t storageId = 0;         // the invitee's, or the inviter's candidate
  Party party;                    // the inviter's: a new registration is made of it
  StoreDone done;
  int draws = 0;  // storage ids drawn for an inviter
  int hops = 0;   // redirections and reloads
  bool sendText = false;  // EVAL with the script's text: Redis lacks it
  int askNode = -1;       // ASK: once to this node, behind ASKING
};

bool RedisStore::ParseUrl(const std::string& url, std::vector<RedisAddress>* seeds,
                          bool* cluster) {
  const std::string single = "redis://";
  const std::string many = "redis+cluster://";
  std::string rest;
  if (url.compare(0, single.size(), single) == 0) {
    rest = url.substr(single.size());
    *cluster = false;
  } else if (url.compare(0, many.size(), many) == 0) {
    rest = url.substr(many.size());
    *cluster = true;
  } else {
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  seeds->clear();
  size_t start = 0;
  for (;;) {
    const size_t comma = rest.find(',', start);
    std::string item = rest.substr(start, comma == std::string::npos ? std::string::npos
                                                                      : comma - start);
    RedisAddress address;
    const size_t colon = item.rfind(':');
    if (colon != std::string::npos) {
      const std::string digits = item.substr(colon + 1);
      if (digits.empty() || digits.size() > 5 ||
          digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
      }
      const unsigned long value = std::strtoul(digits.c_str(), nullptr, 10);
      if (value == 0 || value > 65535) return false;
      address.port = static_cast<uint16_t>(value);
      item.resize(colon);
    }
    if (item.empty() || item.find_first_of("/@ ,") != std::string::npos) return false;
    address.host = item;
    seeds->push_back(address);
    if (comma == std::string::npos) break;
    if (!*cluster) return false;  // one Redis: one address
    start = comma + 1;
  }
  return !seeds->empty();
}

RedisStore::RedisStore(std::vector<RedisAddress> seeds, bool cluster, uint64_t lifetimeMs,
                       uint64_t pairedLingerMs, uint64_t randomSeed,
                       std::function<void(const std::string&)> log)
    : seeds_(std::move(seeds)),
      cluster_(cluster),
      lifetimeMs_(lifetimeMs),
      pairedLingerMs_(pairedLingerMs),
      log_(std::move(log)),
      name_(std::string(cluster ? "redis+cluster://" : "redis://") +
            (seeds_.empty() ? std::string() : seeds_[0].host + ":" +
                                                  std::to_string(seeds_[0].port))),
      random_(randomSeed | 1) {
  slots_.fill(-1);
  for (const RedisAddress& seed : seeds_) NodeFor(seed.host, seed.port);
}

RedisStore::~RedisStore() = default;

int RedisStore::NodeFor(const std::string& host, uint16_t port) {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].link->port() == port && nodes_[i].link->host() == host) {
      return static_cast<int>(i);
    }
  }
  // A cluster names its nodes; the bound keeps a hostile map from growing it.
  constexpr size_t kMaxNodes = 1024;
  if (nodes_.size() >= kMaxNodes) return -1;
  Node node;
  node.link = std::make_unique<RedisLink>(host, port);
  nodes_.push_back(std::move(node));
  return static_cast<int>(nodes_.size() - 1);
}

void RedisStore::Failed(int node, const std::string& what) {
  ++failures_;
  if (cluster_) slotsWanted_ = true;
  Node& at = nodes_[static_cast<size_t>(node)];
  if (!at.down && log_) {
    log_("event=error what=store store=" + name_ + " node=" + at.link->name() + " reason=\"" +
         what + "\"");
  }
  at.down = true;
}

void RedisStore::Recovered(int node) {
  Node& at = nodes_[static_cast<size_t>(node)];
  if (at.down && log_) log_("event=store_recovered store=" + name_ + " node=" + at.link->name());
  at.down = false;
}

bool RedisStore::Ready(int node, uint64_t nowMs) {
  Node& at = nodes_[static_cast<size_t>(node)];
  if (at.link->open()) return true;
  if (at.tried && nowMs < at.lastOpenMs + kRetryMs) return false;
  at.tried = true;
  at.lastOpenMs = nowMs;
  if (!at.link->Open(nowMs)) {
    Failed(node, at.link->error());
    return false;
  }
  // Loaded first on every connection: the EVALSHA behind them find them.
  for (auto [script, sha] : {std::make_pair(kInviterScript, &shas_[0]),
                             std::make_pair(kInviteeScript, &shas_[1]),
                             std::make_pair(kHelloScript, &shas_[2])}) {
    std::string* target = sha;
    at.link->Send({"SCRIPT", "LOAD", script}, nowMs, [target](const redisReply* reply) {
      if (reply != nullptr && reply->type == REDIS_REPLY_STRING && reply->len == 40) {
        target->assign(reply->str, reply->len);
      }
    });
  }
  return true;
}

bool RedisStore::Connect(uint64_t nowMs) {
  nowMs_ = nowMs;
  bool any = false;
  for (size_t i = 0; i < seeds_.size(); ++i) any = Ready(static_cast<int>(i), nowMs) || any;
  if (cluster_) ReadSlots(nowMs);
  return any;
}

void RedisStore::ReadSlots(uint64_t nowMs) {
  if (readingSlots_ || nowMs < slotsReadMs_ + kSlotsRetryMs) {
    slotsWanted_ = true;
    return;
  }
  // Any node will do: the first one connected, else the first one that opens,
  // known nodes before the seeds' turn comes again.
  int asked = -1;
  for (size_t i = 0; i < nodes_.size() && asked < 0; ++i) {
    if (nodes_[i].link->connected()) asked = static_cast<int>(i);
  }
  for (size_t i = 0; i < nodes_.size() && asked < 0; ++i) {
    if (Ready(static_cast<int>(i), nowMs)) asked = static_cast<int>(i);
  }
  slotsWanted_ = asked < 0;
  if (asked < 0) return;
  slotsReadMs_ = nowMs;
  readingSlots_ = nodes_[static_cast<size_t>(asked)].link->Send(
      {"CLUSTER", "SLOTS"}, nowMs, [this, asked](const redisReply* reply) {
        readingSlots_ = false;
        OnSlots(asked, reply);
      });
}

// CLUSTER SLOTS: the node of each slot's master.
void RedisStore::OnSlots(int node, const redisReply* reply) {
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) {
    slotsWanted_ = true;
    if (reply != nullptr) Failed(node, "CLUSTER SLOTS: not a slot map");
    return;
  }
  std::array<int16_t, kClusterSlots> made;
  const std::string answered = nodes_[static_cast<size_t>(node)].link->host();
  ReadSlotMap(
      reply, answered,
      [this](const std::string& host, uint16_t port) { return NodeFor(host, port); }, &made);
  slots_ = made;
  slotsKnown_ = true;
}

uint32_t RedisStore::DrawStorageId(uint16_t slot) {
  // Storage ids: positive 31-bit numbers whose low 14 bits are the slot.
  for (;;) {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 7;
    random_ ^= random_ << 17;
    const uint32_t high = static_cast<uint32_t>(random_ >> 20) & ((1u << (31 - kSlotBits)) - 1);
    const uint32_t id = (high << kSlotBits) | slot;
    if (id != 0) return id;
  }
}

void RedisStore::Done(const std::shared_ptr<Job>& job, const StoreResult& result) {
  StoreDone done = std::move(job->done);
  job->done = nullptr;
  if (done) done(result);
}

void RedisStore::Submit(const std::shared_ptr<Job>& job, uint64_t nowMs) {
  int node = job->askNode;
  if (node < 0) node = cluster_ ? (slotsKnown_ ? slots_[job->slot] : -1) : 0;
  if (node < 0) {
    if (cluster_) ReadSlots(nowMs);
    Done(job, StoreResult());
    return;
  }
  if (!Ready(node, nowMs)) {
    Done(job, StoreResult());
    return;
  }
  RedisLink& link = *nodes_[static_cast<size_t>(node)].link;
  if (job->askNode >= 0) {
    link.Send({"ASKING"}, nowMs, [](const redisReply*) {});
    job->askNode = -1;
  }
  static const char* const kTexts[] = {kInviterScript, kInviteeScript, kHelloScript};
  const size_t script = static_cast<size_t>(job->script);
  const std::string& sha = shas_[script];
  std::vector<std::string> args;
  args.reserve(job->argv.size() + 4);
  if (job->sendText || sha.empty()) {
    args.push_back("EVAL");
    args.push_back(kTexts[script]);
  } else {
    args.push_back("EVALSHA");
    args.push_back(sha);
  }
  args.push_back("1");
  args.push_back(job->key);
  args.insert(args.end(), job->argv.begin(), job->argv.end());
  const bool sent = link.Send(args, nowMs, [this, job, node](const redisReply* reply) {
    OnReply(job, node, reply, nowMs_);
  });
  if (!sent) {
    ++failures_;  // the link's queue is full
    Done(job, StoreResult());
    return;
  }
  inFlightPeak_ = std::max(inFlightPeak_, link.inFlight());
}

void RedisStore::OnReply(const std::shared_ptr<Job>& job, int node, const redisReply* reply,
                         uint64_t nowMs) {
  RedisLink& link = *nodes_[static_cast<size_t>(node)].link;
  if (reply == nullptr) {
    Failed(node, link.error());
    Done(job, StoreResult());
    return;
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    const bool again = job->hops < kMaxHops;
    ++job->hops;
    if (IsError(reply, "NOSCRIPT") && again) {
      ++scriptReloads_;
      job->sendText = true;
      Submit(job, nowMs);
      return;
    }
    std::string host;
    uint16_t port = 0;
    const bool moved = IsError(reply, "MOVED");
    if (cluster_ && (moved || IsError(reply, "ASK")) && again &&
        ParseRedirect(reply, &host, &port)) {
      ++redirects_;
      const int target = NodeFor(host, port);
      if (target >= 0) {
        if (moved) {
          slots_[job->slot] = static_cast<int16_t>(target);
          ReadSlots(nowMs);
        } else {
          job->askNode = target;
        }
        Submit(job, nowMs);
        return;
      }
    }
    Failed(node, std::string(reply->str, reply->len));
    if (cluster_) ReadSlots(nowMs);
    Done(job, StoreResult());
    return;
  }
  Recovered(node);
  if (job->script == Script::kInviter && reply->type == REDIS_REPLY_ARRAY && reply->elements == 1 &&
      Text(reply->element[0]) == "collision") {
    if (++job->draws >= kStorageIdTries) {
      Done(job, StoreResult());
      return;
    }
    job->storageId = DrawStorageId(job->slot);
    job->argv[0] = std::to_string(job->storageId);
    Submit(job, nowMs);
    return;
  }
  Done(job, ReadDecision(reply, job->storageId, job->party));
}

void RedisStore::RegisterInviter(const Party& inviter, uint64_t nowMs, const StoreDone& done) {
  nowMs_ = nowMs;
  auto job = std::make_shared<Job>();
  job->script = Script::kInviter;
  const std::string identity = std::to_string(inviter.address) + ":" + inviter.ids;
  job->slot = static_cast<uint16_t>(Crc16(identity) % kSlotCount);
  job->key = "veq:k:{" + SlotTag(job->slot) + "}:" + identity;
  job->storageId = DrawStorageId(job->slot);
  // The value of a new registration: unpaired, the inviter's five fields,
  // then the two hellos and the invitee's five fields, all empty.
  std::string value = "0\n";
  for (const std::string& field :
       {std::string(inviter.channelId()), std::string(inviter.seed()),
        std::to_string(inviter.address), std::to_string(inviter.port), Locals(inviter)}) {
    value += field;
    value += '\n';
  }
  value.append(7, '\n');
  job->argv = {std::to_string(job->storageId), std::to_string(lifetimeMs_), std::move(value),
               std::to_string(inviter.port), RegistrationPrefix(job->slot)};
  job->party = inviter;
  job->done = done;
  Submit(job, nowMs);
}

void RedisStore::RegisterInvitee(uint32_t storageId, std::string_view inviterSeed,
                                 std::string_view inviterChannelId, const Party& invitee,
                                 uint64_t nowMs, const StoreDone& done) {
  nowMs_ = nowMs;
  auto job = std::make_shared<Job>();
  job->slot = static_cast<uint16_t>(storageId & (kSlotCount - 1));
  job->key = RegistrationPrefix(job->slot) + std::to_string(storageId);
  job->storageId = storageId;
  std::string inviterKeys;  // as the value starts after the paired flag
  for (const std::string_view field : {inviterChannelId, inviterSeed}) {
    inviterKeys.append(field.data(), field.size());
    inviterKeys += '\n';
  }
  std::string address = std::to_string(invitee.address);
  std::string port = std::to_string(invitee.port);
  std::string fields;  // the invitee's five, as the paired value ends in them
  for (const std::string_view field : {invitee.channelId(), invitee.seed(),
                                       std::string_view(address), std::string_view(port)}) {
    fields.append(field.data(), field.size());
    fields += '\n';
  }
  fields += Locals(invitee);
  fields += '\n';
  job->argv = {std::move(inviterKeys),      std::string(invitee.channelId()),
               std::string(invitee.seed()), std::move(address),
               std::move(port),             std::move(fields),
               std::to_string(pairedLingerMs_)};
  job->done = done;
  Submit(job, nowMs);
}

void RedisStore::NoteHello(uint32_t storageId, bool invitee, uint32_t address, uint16_t port,
                           bool hello, uint32_t features, uint64_t nowMs,
                           const StoreDone& done) {
  nowMs_ = nowMs;
  auto job = std::make_shared<Job>();
  job->script = Script::kHello;
  job->slot = static_cast<uint16_t>(storageId & (kSlotCount - 1));
  job->key = RegistrationPrefix(job->slot) + std::to_string(storageId);
  job->storageId = storageId;
  job->argv = {invitee ? "1" : "0", std::to_string(address), std::to_string(port),
               hello ? std::to_string(features & kKnownFeatures) : std::string()};
  job->done = done;
  Submit(job, nowMs);
}

void RedisStore::Sockets(std::vector<StoreSocket>* sockets) const {
  for (const Node& node : nodes_) {
    if (node.link->open()) sockets->push_back(StoreSocket{node.link->fd(), node.link->wantsWrite()});
  }
}

void RedisStore::Process(uint64_t nowMs) {
  nowMs_ = nowMs;
  // A handler may add a node: index, not iterators.
  for (size_t i = 0; i < nodes_.size(); ++i) nodes_[i].link->Process(nowMs);
  if (cluster_ && slotsWanted_) ReadSlots(nowMs);
}

size_t RedisStore::inFlight() const {
  size_t waiting = 0;
  for (const Node& node : nodes_) waiting += node.link->inFlight();
  return waiting;
}

// A PING a second on every idle connection finds a lost Redis even while no
// client asks anything; closed connections to the nodes that serve slots are
// opened again.
void RedisStore::Tick(uint64_t nowMs) {
  nowMs_ = nowMs;
  std::vector<bool> serving(nodes_.size(), !cluster_);
  if (cluster_) {
    for (const int16_t node : slots_) {
      if (node >= 0) serving[static_cast<size_t>(node)] = true;
    }
  }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    RedisLink& link = *nodes_[i].link;
    if (link.open()) {
      if (link.inFlight() == 0) {
        const int node = static_cast<int>(i);
        link.Send({"PING"}, nowMs, [this, node, &link](const redisReply* reply) {
          if (reply == nullptr) {
            Failed(node, link.error());
          } else if (reply->type == REDIS_REPLY_ERROR) {
            Failed(node, std::string(reply->str, reply->len));
          } else {
            Recovered(node);
          }
        });
      }
    } else if (serving[i]) {
      Ready(static_cast<int>(i), nowMs);
    }
  }
  if (cluster_ && (slotsWanted_ || !slotsKnown_ || nowMs >= slotsReadMs_ + kSlotsEveryMs)) {
    ReadSlots(nowMs);
  }
}

// Up while every node that serves slots (the one Redis) is connected and
// answered last time.
void RedisStore::Gauges(TableGauges* gauges) const {
  std::vector<bool> serving(nodes_.size(), !cluster_);
  for (const int16_t node : slots_) {
    if (cluster_ && node >= 0) serving[static_cast<size_t>(node)] = true;
  }
  bool up = !nodes_.empty() && (!cluster_ || slotsKnown_);
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (serving[i] && (nodes_[i].down || !nodes_[i].link->open())) up = false;
  }
  gauges->storeUp = up ? 1 : 0;
  gauges->storeFailures = failures_;
  gauges->storeInFlight = inFlight();
  gauges->storeInFlightPeak = inFlightPeak_;
  gauges->storeScriptReloads = scriptReloads_;
  gauges->storeRedirects = redirects_;
}

}  // namespace veq
