// What the Redis store reads in Redis's replies: a script's decision, a
// redirection and the cluster's slot map. A reply is input: every element's
// type and count is checked, and a reply that is not what was asked for reads
// as nothing (kUnavailable, false, or no slot). Pure functions, so that they
// are fuzzed (tests/fuzz/redis_replies_fuzz.cc).
//
// Threads: any; no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "apps/rendezvous/registration_store.h"

struct redisReply;

namespace veq {

// A registration's value holds thirteen fields, each followed by '\n': the
// paired flag; the inviter's channel id, seed, address, port and local
// addresses; the inviter's and the invitee's extension hello (empty: none,
// else the features asked for, in decimal); the invitee's five fields like
// the inviter's. The hellos sit before the invitee's fields so that an
// unpaired value still ends in the invitee's five empty ones.
constexpr size_t kRegistrationFields = 13;
constexpr size_t kClusterSlots = 16384;

// An error reply whose first word is `word` ("NOSCRIPT", "MOVED", "ASK").
bool IsError(const redisReply* reply, const char* word);

// "MOVED 3999 127.0.0.1:6381": the node's host and port; false when it is
// not that.
bool ParseRedirect(const redisReply* reply, std::string* host, uint16_t* port);

// A string or status reply's text; empty for anything else.
std::string Text(const redisReply* reply);

// A script's answer as a StoreResult; kUnavailable when it is not one. A new
// registration is `inviter`'s own; one found again carries its storage id or,
// when it carries none, `storageId`. The hello script's "first_hello" reads as
// kRepeat with firstHello set. A hello field that is not empty or a number
// of at most ten digits below 2^32 makes the whole value unreadable;
// unknown feature bits are dropped.
StoreResult ReadDecision(const redisReply* reply, uint32_t storageId, const Party& inviter);

// CLUSTER SLOTS ({{first slot, last slot, {host, port, ...}, replicas...}...})
// as the node of each slot's master, from `nodeFor` (negative: none); an empty
// host or "?" is `answered`, the node that sent the map. Slots no valid range
// names are -1. False when `reply` is not a slot map at all.
bool ReadSlotMap(const redisReply* reply, const std::string& answered,
                 const std::function<int(const std::string& host, uint16_t port)>& nodeFor,
                 std::array<int16_t, kClusterSlots>* slots);

}  // namespace veq
