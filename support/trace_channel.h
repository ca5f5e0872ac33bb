// Progress lines for developers, sent over TCP to a listener on 127.0.0.1
// port 6101; silently lost when nothing listens.
//
// Writers either send a whole text at once (TraceWrite) or add tokens to a
// pending line (TraceAppend), each token followed by one blank; only a token
// that is exactly "\n" sends the pending line. The pending line holds at most
// kTraceLineCapacity bytes. A token that would not fit behind what is pending
// first sends the pending line as it stands (no line end is added) and then
// starts the new line; a token longer than an empty line can hold keeps its
// first kTraceLineCapacity - 1 bytes. No trace text is dropped unless a single
// token is longer than a whole line.
//
// Threads: any. One process-wide lock serialises all operations, and a
// TraceAppend that sends holds it across the send, so lines never interleave.
// Connecting and sending block the writer (a failed connect is quick when
// nothing listens on the loopback port).
#pragma once

#include <cstdint>

namespace veq {

class TraceChannel;

constexpr uint16_t kTracePort = 6101;
constexpr int kTraceLineArea = 1020;                     // bytes, the pending line's area
constexpr int kTraceLineCapacity = kTraceLineArea - 1;  // bytes of text before the zero

// Makes the channel on first use and starts the socket library once per call
// (the start-ups are counted and stay in effect while the process runs). Null
// when the socket library could not be started; writing still tries to connect.
TraceChannel* TraceEnsure();

// Sends the text's bytes (without the zero, nothing added), connecting first
// when there is no connection. Bytes sent, or 0 for a null text, a failed
// connect or a failed send; a failed send closes the connection and the next
// write connects again.
int32_t TraceWrite(const char* text);

// Adds `token` and one blank to the pending line; a token that is exactly "\n"
// then sends the line and clears it. A null token counts as the empty text.
void TraceAppend(const char* token);

// Closes the connection and undoes one start-up of the socket library. The
// pending line is kept. The system itself never calls this; tests use it to
// start from a known state.
void TraceDestroy();

}  // namespace veq
