#include "apps/host/options.h"

#include <string_view>

#include "apps/cli/program_flags.h"

namespace veq::host {

const char* UsageText() {
  return "usage: veq-host --id ID [--channel TEXT] [--components PATH]\n"
         "                [--components-options TEXT] [--relay SOCKET] [--auto-answer 1|3]\n"
         "                [--library PATH] [--server ADDRESS] [--server-port PORT] [--no-start]\n"
         "                [--require-sealed]\n"
         "       veq-host --help | --version\n"
         "Runs commands from standard input (call, answer, hangup, quit, ...) and prints\n"
         "every notification and result as one JSON line on standard output.\n";
}

bool ParseOptions(int argc, const char* const* argv, HostOptions* options, std::string* error) {
  *options = HostOptions{};
  for (int i = 1; i < argc; ++i) {
    std::string_view argument = argv[i];
    if (argument == "--no-start") {
      options->start = false;
      continue;
    }
    if (argument == "--require-sealed") {
      options->requireSealed = true;
      continue;
    }
    std::string name(argument);
    std::string value;
    bool hasValue = false;
    if (const size_t equals = argument.find('='); argument.substr(0, 2) == "--" && equals != std::string_view::npos) {
      name = std::string(argument.substr(0, equals));
      value = std::string(argument.substr(equals + 1));
      hasValue = true;
    }
    const auto take = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) {
        *error = "option " + name + " needs a value";
        return false;
      }
      value = argv[++i];
      return true;
    };

    if (name == "--id") {
      if (!take()) return false;
      options->localId = value;
    } else if (name == "--channel") {
      if (!take()) return false;
      options->hostChannel = value;
    } else if (name == "--components") {
      if (!take()) return false;
      options->componentsPath = value;
    } else if (name == "--components-options") {
      if (!take()) return false;
      options->componentsOptions = value;
      options->hasComponentsOptions = true;
    } else if (name == "--relay") {
      if (!take()) return false;
      options->relayPath = value;
    } else if (name == "--auto-answer") {
      if (!take()) return false;
      if (value != "1" && value != "3") {
        *error = "--auto-answer takes 1 (accept) or 3 (reject)";
        return false;
      }
      options->autoAnswer = value == "1" ? 1 : 3;
    } else if (name == "--library") {
      if (!take()) return false;
      options->libraryPath = value;
    } else if (name == "--server") {
      if (!take()) return false;
      options->serverAddress = value;
    } else if (name == "--server-port") {
      if (!take()) return false;
      uint16_t port = 0;
      if (!cli::ParsePort(value, &port)) {
        *error = "--server-port takes a number from 0 to 65535";
        return false;
      }
      options->serverPort = port;
    } else {
      *error = "unknown option " + name;
      return false;
    }
  }
  if (options->localId.empty()) {
    *error = "--id is required";
    return false;
  }
  return true;
}

}  // namespace veq::host
