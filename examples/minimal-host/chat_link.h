// ChatLink: the minimal host's chat connection, to veq-chat-relay.
//
// Any instant-messaging host has a way to send a text to a contact and to
// receive texts; this example uses the relay that the project's own tools use.
// Every frame is a 12-byte header of three little-endian 32-bit lengths
// (sender, receiver, text) followed by the three byte strings. The first frame
// is the hello (our identity as sender, the rest empty), which the relay
// answers with a welcome (our identity as receiver).
//
// Threads: Send may be called from any thread (a mutex keeps frames whole);
// Receive is called by one reader thread.
#pragma once

#include <mutex>
#include <string>

class ChatLink {
 public:
  ChatLink() = default;
  ~ChatLink();
  ChatLink(const ChatLink&) = delete;
  ChatLink& operator=(const ChatLink&) = delete;

  // Connects to the relay's Unix socket and registers `identity`. False with
  // `error` set when that fails.
  bool Open(const std::string& socketPath, const std::string& identity, std::string* error);

  // Sends `text` to `to`. False when the relay is gone.
  bool Send(const std::string& to, const std::string& text);

  // Waits for the next chat text. False when the relay closed the connection
  // or broke the framing.
  bool Receive(std::string* from, std::string* text);

 private:
  bool SendFrame(const std::string& from, const std::string& to, const std::string& text);

  int fd_ = -1;
  std::string identity_;
  std::mutex sendMutex_;  // one frame at a time on fd_
};
