/*
 * Answers the information flags, reports bad command lines, checks port numbers and, outside
 * Windows, turns stop signals into a readable descriptor. The signal handler and
 * StopSignalDescriptor share one process-wide pipe.
 */
#include "apps/cli/program_flags.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "veq_version.h"

namespace veq::cli {
#ifndef _WIN32
namespace {

// Both ends are -1 until StopSignalDescriptor makes the pipe; global because a signal handler gets
// no context argument.
int stopPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 1;
  // Nothing to do when the pipe is full: a stop is already pending.
  [[maybe_unused]] const ssize_t ignored = ::write(stopPipe[1], &byte, 1);
}

}  // namespace
#endif

bool HandleInfoFlags(int argc, const char* const* argv, const char* program, const char* usage,
                     int* status) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (std::strcmp(argument, "--") == 0) break;
    const bool help = std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0;
    const bool version = std::strcmp(argument, "--version") == 0;
    // The first match wins: "--version --help" prints the version.
    if (!help && !version) continue;
    if (help) {
      std::fputs(usage, stdout);
    } else {
      std::printf("%s %s\n", program, VEQ_VERSION);
    }
    *status = std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    return true;
  }
  return false;
}

int UsageError(const char* program, const std::string& message, const char* usage) {
  std::fprintf(stderr, "%s: %s\n%s", program, message.c_str(), usage);
  return kExitUsage;
}

bool ParsePort(const std::string& text, uint16_t* port) {
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The first-digit test refuses what strtol would skip or accept, as in " 80" or "+80"; the end
  // test refuses "80x".
  if (text.empty() || text[0] < '0' || text[0] > '9' || errno != 0 || *end != '\0' ||
      value > 65535) {
    return false;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

#ifndef _WIN32
int StopSignalDescriptor() {
  // Made once, before the handlers that write to it; a later call returns the same descriptor.
  if (stopPipe[0] < 0 && ::pipe(stopPipe) != 0) return -1;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return stopPipe[0];
}
#endif

}  // namespace veq::cli
