// Progress lines for developers, sent over TCP to a listener on 127.0.0.1
// port 6101; silently lost when nothing listens.
//
// Threads: any. One process-wide lock serialises all three operations.
#pragma once

#include <cstdint>

namespace veq {

class TraceChannel;

constexpr uint16_t kTracePort = 6101;

TraceChannel* TraceEnsure();
int32_t TraceWrite(const char* text);  // bytes sent, or 0
void TraceAppend(const char* token);

}  // namespace veq
