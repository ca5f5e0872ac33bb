// Channel keys: the unordered pairs of distinct positive endpoint indices
// 1, 2, 3 ... numbered without gaps, (1,2) -> 1, (1,3) -> 2, (2,3) -> 3,
// (1,4) -> 4 ... (1,254) -> 31879; a pair of equal indices has key 0.
//
// Indices reach us from the network, so the key is computed in 64 bits; a pair
// whose key does not fit a signed 32-bit key, or whose key would be the "no
// key" value, has no key at all (kNoChannelKey).
//
// Threads: any; pure functions.
#pragma once

#include <cstdint>

namespace veq {

constexpr int32_t kNoChannelKey = -1;

// (hi - 1) * (hi - 2) / 2 + lo for hi the larger and lo the smaller index;
// 0 for equal indices; kNoChannelKey when that value is not a usable key.
int32_t PairKey(int32_t a, int32_t b);

// The pair of a key: hi is the smallest n >= 1 with n * (n - 1) / 2 >= key and
// lo = key - (hi - 1) * (hi - 2) / 2. Key 0 (and any negative key) gives
// hi = lo = 1 and false.
bool SplitPairKey(int32_t key, int32_t* hi, int32_t* lo);

}  // namespace veq
