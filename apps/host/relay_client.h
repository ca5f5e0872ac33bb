// RelayClient: a host's connection to the chat relay (relay_frame.h), and the
// IChatSender through which the phone sends its chat texts.
//
// Threads: Connect, Start and Stop are called by the thread that owns the
// client. SendChatText and Send may be called from any thread (the host's and
// the library's); send_mutex_ keeps their frames whole. The reader thread,
// started by Start, calls the handlers outside every lock of this class; Stop
// wakes it by shutting the socket down and joins it, after which no handler
// runs again.
//
// The Linux build reaches the relay through its Unix socket; the Windows build
// through TCP, at "ADDRESS:PORT" (IPv4), carrying the same frames.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "apps/host/relay_frame.h"
#include "host/veq_phone.h"
#include "platform/mutex.h"

namespace veq::host {

class RelayClient final : public IChatSender {
 public:
  struct Handlers {
    std::function<void()> onWelcome;              // the relay took our hello
    std::function<void(RelayFrame frame)> onText;  // a chat text for us
    std::function<void(const std::string& why)> onClosed;  // the connection ended
  };

  RelayClient() = default;
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  // Connects to the relay (a socket path, or on Windows ADDRESS:PORT) and
  // sends the hello for `identity`.
  bool Connect(const std::string& socketPath, const std::string& identity, std::string* error);

  // Starts the reader thread. Call once, after Connect succeeded.
  void Start(Handlers handlers);

  // Ends the connection and joins the reader. Safe to call more than once.
  void Stop();

  // Sends one chat text. False when not connected or the socket failed.
  bool Send(const char* fromId, const char* toId, const char* data, int32_t length);

  // IChatSender: the text's length (at least 1) when it went to the relay, else 0.
  int32_t SendChatText(const char* fromId, const char* toId, const char* data,
                       int32_t length) override;

 private:
  void ReadLoop(Handlers handlers);
  // Writes a whole frame to the socket; called with send_mutex_ held.
  bool WriteLocked(const std::string& frame) REQUIRES(send_mutex_);
  // Decodes `chunk` and calls the handlers for each whole frame (outside
  // every lock). False when the stream is malformed.
  static bool DeliverFrames(FrameDecoder* decoder, const char* chunk, size_t size,
                            const Handlers& handlers);

  platform::Mutex send_mutex_;  // serialises writes to socket_
#ifdef _WIN32
  // A SOCKET; INVALID_SOCKET when none.
  uintptr_t socket_ GUARDED_BY(send_mutex_) = ~uintptr_t{0};
#else
  // Set by Connect, closed by Stop after the reader ended.
  int socket_ GUARDED_BY(send_mutex_) = -1;
#endif
  std::thread reader_;
};

}  // namespace veq::host
