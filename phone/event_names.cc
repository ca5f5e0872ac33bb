/*
 * Looks up an event code's name in a fixed table and copies it out.
 */
#include "phone/event_names.h"

#include <cstring>

namespace veq {

int32_t GetEventName(int32_t code, char* buffer, int32_t length) {
  static const char* const kNames[] = {
      "PHONE_FAILED_MAKE_HOLE",      // 1
      "PHONE_FAILED_REGISTER",       // 2
      "PHONE_SUCCEEDED_REG",         // 3
      "PHONE_CREATE_CHANNEL_ERROR",  // 4
      "PHONE_TOO_MANY_PARTNERS",     // 5
      "PHONE_AUDIO_SEALED",          // 6
      "PHONE_AUDIO_NOT_SEALED",      // 7
  };
  constexpr int32_t kFirstCode = 1;
  // Must match the table's length: code 7 reads index 6, the last entry.
  constexpr int32_t kLastCode = 7;
  if (buffer == nullptr || code < kFirstCode || code > kLastCode) return -1;
  // A negative length would turn into a huge count in the cast.
  if (length > 0) std::strncpy(buffer, kNames[code - kFirstCode], static_cast<size_t>(length));
  return 0;
}

}  // namespace veq
