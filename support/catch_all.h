// CatchAll: runs a body and turns any exception it throws, out of memory
// included, into the caller's failure value. Used where the library meets
// code it does not control: every operation the host calls, every callback
// path that leads to the host, and every thread's main.
//
// Threads: any; a pure wrapper.
#pragma once

#include <type_traits>
#include <utility>

namespace veq {

// The body's result, or `failure` when it throws.
template <typename Result, typename Body>
Result CatchAll(Result failure, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    return failure;
  }
}

// For a body without a result: an exception ends the body, nothing more.
template <typename Body>
void CatchAll(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (...) {
  }
}

}  // namespace veq
