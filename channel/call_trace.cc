/*
 * Wraps each trace call in a task for CallLock::Post.
 */
#include "channel/call_trace.h"

#include <string>

#include "channel/call_lock.h"
#include "support/trace_channel.h"

namespace veq {

void PostTraceEnsure() {
  CallLock::Post([] { TraceEnsure(); });
}

void PostTraceWrite(const char* text) {
  // The task may outlive the caller's buffer, hence the copy; null becomes empty text.
  CallLock::Post([copy = std::string(text ? text : "")] { TraceWrite(copy.c_str()); });
}

void PostTraceAppend(const char* token) {
  CallLock::Post([copy = std::string(token ? token : "")] { TraceAppend(copy.c_str()); });
}

}  // namespace veq
