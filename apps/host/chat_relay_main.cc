// veq-chat-relay: carries chat texts between veq-host processes.
//
//   veq-chat-relay SOCKET_PATH
//
// Listens on the Unix stream socket SOCKET_PATH, logs every event as a JSON line
// on standard output and runs until SIGINT or SIGTERM, then removes the socket.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "apps/cli/program_flags.h"
#include "apps/host/line_output.h"
#include "apps/host/relay_server.h"

namespace {

constexpr char kUsage[] =
    "usage: veq-chat-relay SOCKET_PATH\n"
    "       veq-chat-relay --help | --version\n"
    "Carries chat texts between veq-host processes over the Unix socket SOCKET_PATH\n"
    "and logs each event as a JSON line on standard output, until SIGINT or SIGTERM.\n";

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (veq::cli::HandleInfoFlags(argc, argv, "veq-chat-relay", kUsage, &status)) return status;
  if (argc != 2) {
    return veq::cli::UsageError("veq-chat-relay", "expected one argument, SOCKET_PATH", kUsage);
  }
  if (argv[1][0] == '-') {
    return veq::cli::UsageError("veq-chat-relay", std::string("unknown option ") + argv[1],
                                kUsage);
  }
  const int stopFd = veq::cli::StopSignalDescriptor();
  if (stopFd < 0) return 1;

  veq::host::LineOutput log(STDOUT_FILENO);
  veq::host::RelayServer server(&log);
  std::string error;
  if (!server.Listen(argv[1], &error)) {
    std::fprintf(stderr, "veq-chat-relay: %s\n", error.c_str());
    return 1;
  }
  server.Run(stopFd);
  return 0;
}
