// CatchAll: runs a body and turns any exception it throws, out of memory
// included, into the caller's failure value. Used where the library meets
// code it does not control: every operation the host calls, every callback
// path that leads to the host, and every thread's main.
//
// CatchPass: the same for one pass of a library thread's loop, so that one
// failed pass (a handler that throws, memory that runs out for one datagram)
// costs that pass only and the thread goes on with the next. The skipped pass
// is told to developers on the trace channel (support/trace_channel.h). A
// loop places it around the work of a pass, not around its wait, so a pass
// that fails every time still waits between tries.
//
// Threads: any.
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

// Sends the trace line "<loop>: a pass failed and was skipped"; never throws.
void TraceSkippedPass(const char* loop) noexcept;

// Runs one pass of `loop` (a name for the trace): true when it ended
// normally, false when it threw.
template <typename Body>
bool CatchPass(const char* loop, Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
  }
  TraceSkippedPass(loop);
  return false;
}

}  // namespace veq
