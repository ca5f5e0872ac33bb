#include "support/identifier.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"

namespace veq {
namespace {

constexpr int kGroupCount = 8;
constexpr uint32_t kGroupSpan = kIdentifierGroupHighest - kIdentifierGroupLowest + 1;  // 43,775 values

// Raw 32-bit draws at or above this bound are redrawn, so that the remaining
// range is a whole multiple of kGroupSpan and every group value is equally
// likely.
constexpr uint64_t kUnbiasedBound = (uint64_t{1} << 32) / kGroupSpan * kGroupSpan;

// Used only when the secure source cannot be read: identifiers then stay
// distinct within the process (a counter runs through a 64-bit mixer), though
// they are no longer unpredictable.
uint32_t FallbackDraw() {
  static std::atomic<uint64_t> counter{0};
  static const uint64_t start = (static_cast<uint64_t>(platform::WallSeconds()) << 32) ^
                                (static_cast<uint64_t>(platform::ProcessId()) << 16) ^
                                platform::TickCount();
  uint64_t z = start + 0x9E3779B97F4A7C15u * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return static_cast<uint32_t>(z ^ (z >> 31));
}

// Fills `value` with group values drawn without bias from the secure source,
// in one read for the common case where no draw has to be repeated.
void DrawGroups(uint32_t (&value)[kGroupCount]) {
  uint32_t raw[kGroupCount];
  if (!platform::SecureRandom(raw, sizeof raw)) {
    for (uint32_t& r : raw) r = FallbackDraw();
  }
  for (int i = 0; i < kGroupCount; ++i) {
    while (raw[i] >= kUnbiasedBound) {
      if (!platform::SecureRandom(&raw[i], sizeof raw[i])) raw[i] = FallbackDraw();
    }
    value[i] = kIdentifierGroupLowest + raw[i] % kGroupSpan;
  }
}

}  // namespace

char* MakeIdentifier(char* buffer) {
  uint32_t value[kGroupCount];
  DrawGroups(value);
  // The groups are written last value first; with independent values the order
  // only matters to keep the text's layout fixed.
  std::snprintf(buffer, kIdentifierLength + 1, "%4X%4X-%4X-%4X-%4X-%4X%4X%4X", value[7], value[6],
                value[5], value[4], value[3], value[2], value[1], value[0]);
  return buffer;
}

char* CopyBytes(const void* data, int32_t length) {
  if (data == nullptr || length < 0) return nullptr;
  const size_t size = static_cast<size_t>(length);
  char* block = static_cast<char*>(std::calloc(size + 1, 1));
  if (block == nullptr) return nullptr;
  std::memcpy(block, data, size);
  return block;
}

char* CopyString(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t length = std::strlen(text);
  if (length > INT32_MAX) return nullptr;
  return CopyBytes(text, static_cast<int32_t>(length));
}

void ReleaseCopy(void* block) { std::free(block); }

}  // namespace veq
