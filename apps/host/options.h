// Command line of veq-host.
//
//   veq-host --id ID [--channel TEXT] [--components PATH]
//            [--components-options TEXT] [--relay SOCKET] [--auto-answer 1|3]
//            [--library PATH] [--server ADDRESS] [--server-port PORT] [--no-start]
//            [--require-sealed]
//
// Every option takes its value as the next argument or after '='.
//
// Threads: plain functions.
#pragma once

#include <cstdint>
#include <string>

namespace veq::host {

struct HostOptions {
  std::string localId;            // --id, required
  std::string hostChannel;        // --channel
  std::string componentsPath;     // --components: loaded before the library
  std::string componentsOptions;  // --components-options: handed to VeqComponentsConfigure
  bool hasComponentsOptions = false;
  std::string relayPath;          // --relay: the chat relay's socket
  int32_t autoAnswer = 0;         // --auto-answer: 0 ask the user, 1 accept, 3 reject
  std::string libraryPath;        // --library: empty means the build's own library
  std::string serverAddress;      // --server: empty lets the library use its built-in one
  int32_t serverPort = 0;         // --server-port
  bool start = true;              // cleared by --no-start
  bool requireSealed = false;     // --require-sealed: hang up a call whose audio is not sealed
};

// False with `error` set on an unknown option, a missing value or a bad number.
bool ParseOptions(int argc, const char* const* argv, HostOptions* options, std::string* error);

// The usage text printed by --help and on errors. --help and --version are
// handled before these options are parsed (apps/cli/program_flags.h).
const char* UsageText();

}  // namespace veq::host
