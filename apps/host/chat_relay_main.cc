// veq-chat-relay: carries chat texts between veq-host processes.
//
//   veq-chat-relay SOCKET_PATH
//
// Listens on the Unix stream socket SOCKET_PATH, logs every event as a JSON line
// on standard output and runs until SIGINT or SIGTERM, then removes the socket.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "apps/host/line_output.h"
#include "apps/host/relay_server.h"

namespace {

int stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 1;
  // Nothing to do when the pipe is full: a stop is already pending.
  [[maybe_unused]] const ssize_t ignored = ::write(stopPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: veq-chat-relay SOCKET_PATH\n");
    return 2;
  }
  if (::pipe(stopPipe) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  veq::host::LineOutput log(STDOUT_FILENO);
  veq::host::RelayServer server(&log);
  std::string error;
  if (!server.Listen(argv[1], &error)) {
    std::fprintf(stderr, "veq-chat-relay: %s\n", error.c_str());
    return 1;
  }
  server.Run(stopPipe[0]);
  return 0;
}
