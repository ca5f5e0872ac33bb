// Texts handed to the library: zero-terminated bytes, where a null text is
// taken as the empty text.
//
// Threads: any; no state.
#pragma once

namespace veq {

// `text`, or "" when it is null.
inline const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace veq
