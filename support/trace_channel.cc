#include "support/trace_channel.h"

#include <cstring>

#include "platform/mutex.h"
#include "platform/socket.h"

namespace veq {

// The channel object stands for the channel's share of the socket library; it
// has no state of its own. The connection and the pending line below are
// process-wide.
class TraceChannel {};

namespace {

constexpr const char* kTraceAddress = "127.0.0.1";
constexpr const char* kLineEndToken = "\n";

// Threads: every writer. `lock` guards all other fields.
struct TraceState {
  platform::Mutex lock;
  TraceChannel* channel GUARDED_BY(lock) = nullptr;
  platform::SocketHandle connection GUARDED_BY(lock) = platform::kInvalidSocket;
  bool lineCleared GUARDED_BY(lock) = false;  // the pending line has been cleared once
  int16_t lineLength GUARDED_BY(lock) = 0;    // bytes in use; the rest of `line` is zero
  char line[kTraceLineArea] GUARDED_BY(lock) = {};
};

// Never destroyed: writers may run on threads that outlive static destruction.
TraceState& State() {
  static TraceState* const state = new TraceState;
  return *state;
}

void ClearLine(TraceState& s) REQUIRES(s.lock) {
  std::memset(s.line, 0, sizeof s.line);
  s.lineLength = 0;
  s.lineCleared = true;
}

void Disconnect(TraceState& s) REQUIRES(s.lock) {
  if (s.connection != platform::kInvalidSocket) platform::CloseSocket(s.connection);
  s.connection = platform::kInvalidSocket;
}

bool Connect(TraceState& s) REQUIRES(s.lock) {
  if (s.connection != platform::kInvalidSocket) return false;
  const platform::SocketHandle socket = platform::OpenTcpSocket();
  if (socket == platform::kInvalidSocket) return false;
  if (!platform::Connect(socket, platform::ParseDottedAddress(kTraceAddress), kTracePort)) {
    platform::CloseSocket(socket);
    return false;
  }
  s.connection = socket;
  return true;
}

int32_t WriteLocked(TraceState& s, const char* text) REQUIRES(s.lock) {
  if (text == nullptr) return 0;
  if (s.connection == platform::kInvalidSocket && !Connect(s)) return 0;
  const int32_t sent = platform::Send(s.connection, text, std::strlen(text));
  if (sent < 0) {
    Disconnect(s);
    return 0;
  }
  return sent;
}

void SendLine(TraceState& s) REQUIRES(s.lock) {
  WriteLocked(s, s.line);
  ClearLine(s);
}

}  // namespace

TraceChannel* TraceEnsure() {
  TraceState& s = State();
  platform::MutexLock hold(&s.lock);
  if (s.channel == nullptr) s.channel = new TraceChannel;
  if (!platform::StartSockets()) {
    // A start-up that failed leaves nothing to undo; the channel goes.
    Disconnect(s);
    delete s.channel;
    s.channel = nullptr;
  }
  return s.channel;
}

int32_t TraceWrite(const char* text) {
  TraceState& s = State();
  platform::MutexLock hold(&s.lock);
  return WriteLocked(s, text);
}

void TraceAppend(const char* token) {
  if (token == nullptr) token = "";
  TraceState& s = State();
  platform::MutexLock hold(&s.lock);
  if (!s.lineCleared) ClearLine(s);

  size_t length = std::strlen(token);
  if (s.lineLength + length + 1 > static_cast<size_t>(kTraceLineCapacity)) {
    if (s.lineLength > 0) SendLine(s);
    if (length + 1 > static_cast<size_t>(kTraceLineCapacity)) length = kTraceLineCapacity - 1;
  }
  std::memcpy(s.line + s.lineLength, token, length);
  s.line[s.lineLength + length] = ' ';
  s.lineLength = static_cast<int16_t>(s.lineLength + length + 1);

  if (std::strcmp(token, kLineEndToken) == 0) SendLine(s);
}

void TraceDestroy() {
  TraceState& s = State();
  platform::MutexLock hold(&s.lock);
  Disconnect(s);
  if (s.channel == nullptr) return;
  delete s.channel;
  s.channel = nullptr;
  platform::StopSockets();
}

}  // namespace veq
