// Trace lines written under the call lock. They go through the call lock's
// outbox, so they keep their order with the notifications and chat texts
// around them, and no holder of the lock waits on the trace connection.
// Without the lock held they are written at once.
//
// Threads: any.
#pragma once

namespace veq {

void PostTraceEnsure();
void PostTraceWrite(const char* text);    // TraceWrite of a copy of text
void PostTraceAppend(const char* token);  // TraceAppend of a copy of token

}  // namespace veq
