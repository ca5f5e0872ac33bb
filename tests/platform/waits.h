#pragma once

#include <cstdint>

namespace veq::platform {

// How long the platform tests wait: briefly for what must not happen, long
// for what must (only reached when something is broken).
inline constexpr uint32_t kShortWaitMs = 20;
inline constexpr uint32_t kLongWaitMs = 10000;

}  // namespace veq::platform
