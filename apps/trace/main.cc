// veq-trace: shows the progress lines that phones send to the local trace
// channel (TCP 127.0.0.1 port 6101), each with a time stamp and the process
// that sent it; docs/watching-a-phone.md tells how to read them.
//
//   veq-trace [--json] [--port PORT]
//
// Runs until SIGINT or SIGTERM. Exit status: 0 after a signal, 1 when the port
// cannot be bound or standard output fails, 2 for a bad command line.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "apps/cli/program_flags.h"
#include "apps/host/line_output.h"
#include "apps/trace/trace_server.h"
#include "support/trace_channel.h"

namespace {

constexpr char kProgram[] = "veq-trace";
constexpr char kUsage[] =
    "usage: veq-trace [--json] [--port PORT]\n"
    "       veq-trace --help | --version\n"
    "Listens on 127.0.0.1 (port 6101 unless PORT is given; 0 picks a free one) for\n"
    "the phones' trace lines and prints each with the time and the sending process;\n"
    "--json prints JSON lines instead. Runs until SIGINT or SIGTERM.\n";

struct Options {
  bool json = false;
  uint16_t port = veq::kTracePort;
};

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--json") {
      options->json = true;
      continue;
    }
    std::string value;
    if (argument.rfind("--port=", 0) == 0) {
      value = argument.substr(7);
    } else if (argument == "--port") {
      if (++i == argc) {
        *error = "option --port needs a value";
        return false;
      }
      value = argv[i];
    } else {
      *error = argument.rfind("-", 0) == 0 ? "unknown option " + argument
                                           : "unexpected argument " + argument;
      return false;
    }
    if (!veq::cli::ParsePort(value, &options->port)) {
      *error = "--port takes a number from 0 to 65535, not " + value;
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (veq::cli::HandleInfoFlags(argc, argv, kProgram, kUsage, &status)) return status;
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    return veq::cli::UsageError(kProgram, error, kUsage);
  }
  const int stopFd = veq::cli::StopSignalDescriptor();
  if (stopFd < 0) return 1;

  veq::host::LineOutput out(STDOUT_FILENO);
  veq::trace::TracePrinter printer(&out, options.json);
  veq::trace::TraceServer server(&printer);
  if (!server.Listen(options.port, &error)) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return 1;
  }
  if (!printer.Listening(server.port())) return 1;
  return server.Run(stopFd);
}
