// RelayServer: the chat relay. Hosts connect to its Unix stream socket, name
// themselves with a hello and send chat texts framed as in relay_frame.h; the
// relay hands each text, byte for byte, to the connection that registered the
// receiver. A text for a receiver that is not connected is dropped. A filesystem
// socket is reachable from every network namespace of the machine.
//
// Every event is logged as one JSON line (json_line.h) with kind "relay" and op
// one of "Listening", "Registered", "Routed", "Dropped", "Closed".
//
// Threads: one thread calls Listen and Run; Run serves every connection on that
// thread with non-blocking sockets, so a slow reader never stalls the others.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apps/host/line_output.h"
#include "apps/host/relay_frame.h"

namespace veq::host {

class RelayServer {
 public:
  explicit RelayServer(LineOutput* log) : log_(log) {}
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds and listens on `socketPath`, replacing a stale socket file.
  bool Listen(const std::string& socketPath, std::string* error);

  // Serves until `stopFd` becomes readable or fails. Connections are closed
  // and the socket file removed when it returns.
  void Run(int stopFd);

 private:
  struct Connection {
    int fd = -1;
    std::string identity;  // empty until the hello
    FrameDecoder decoder;
    std::string outgoing;  // bytes not yet taken by the socket
  };

  void Accept();
  // False when the connection must be closed.
  bool ReadFrom(Connection* connection);
  bool Handle(Connection* connection, RelayFrame frame);
  bool Flush(Connection* connection);
  void Close(Connection* connection, const std::string& why);
  void Log(const std::string& line);

  LineOutput* const log_;
  std::string path_;
  int listener_ = -1;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::map<std::string, Connection*> byIdentity_;
};

}  // namespace veq::host
