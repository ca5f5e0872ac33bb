#include "channel/pair_key.h"

#include <cmath>
#include <limits>

namespace veq {
namespace {

// Number of pairs below those whose larger index is hi.
int64_t PairsBelow(int64_t hi) { return (hi - 1) * (hi - 2) / 2; }

}  // namespace

int32_t PairKey(int32_t a, int32_t b) {
  if (a == b) return 0;
  const int64_t hi = a > b ? a : b;
  const int64_t lo = a > b ? b : a;
  const int64_t key = PairsBelow(hi) + lo;
  if (key < std::numeric_limits<int32_t>::min() || key > std::numeric_limits<int32_t>::max() ||
      key == kNoChannelKey) {
    return kNoChannelKey;
  }
  return static_cast<int32_t>(key);
}

bool SplitPairKey(int32_t key, int32_t* hi, int32_t* lo) {
  int32_t splitHi = 1;
  int32_t splitLo = 1;
  const bool ok = key > 0;
  if (ok) {
    // n * (n - 1) / 2 >= key first holds near sqrt(2 * key); step to the exact n.
    int64_t n = static_cast<int64_t>(std::sqrt(2.0 * key));
    if (n < 1) n = 1;
    while (n > 1 && (n - 1) * (n - 2) / 2 >= key) --n;
    while (n * (n - 1) / 2 < key) ++n;
    splitHi = static_cast<int32_t>(n);
    splitLo = static_cast<int32_t>(key - PairsBelow(n));
  }
  if (hi) *hi = splitHi;
  if (lo) *lo = splitLo;
  return ok;
}

}  // namespace veq
