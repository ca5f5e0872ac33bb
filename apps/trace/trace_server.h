// TraceServer: listens on 127.0.0.1 for trace writers and hands every line
// they send to a TracePrinter.
//
// Any number of writers (up to kMaxTraceConnections at once) may connect,
// leave and connect again; each connection gets the next number and its
// writer's process is looked up once, when it connects. Nothing is ever sent
// back to a writer.
//
// Threads: Listen and Run on one thread; Run polls every socket itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/trace/line_splitter.h"
#include "apps/trace/trace_printer.h"

namespace veq::trace {

constexpr int kMaxTraceConnections = 64;

class TraceServer {
 public:
  explicit TraceServer(TracePrinter* printer) : printer_(printer) {}
  ~TraceServer();

  TraceServer(const TraceServer&) = delete;
  TraceServer& operator=(const TraceServer&) = delete;

  // Binds 127.0.0.1:`port` (0 picks a free port) and listens. False with
  // `error` set when that fails.
  bool Listen(uint16_t port, std::string* error);

  // The bound port, after Listen.
  uint16_t port() const { return port_; }

  // Serves writers until `stopFd` becomes readable (0) or standard output no
  // longer takes lines (1).
  int Run(int stopFd);

 private:
  struct Connection {
    int fd = -1;
    TraceSource source;
    LineSplitter splitter;
  };

  bool Accept();
  // False when the connection ended (it is then closed and reported).
  bool Receive(Connection* connection);
  void Close(Connection* connection);

  TracePrinter* const printer_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  uint64_t connections_ = 0;  // connections accepted so far
  bool outputFailed_ = false;
  std::vector<std::unique_ptr<Connection>> open_;
};

}  // namespace veq::trace
