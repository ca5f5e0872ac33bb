// veq-p2p-driver: drives one P2P client from the command line, for tests and
// benchmarks in the namespace lab.
//
//   veq-p2p-driver --inviter --peer-user NAME
//   veq-p2p-driver --invitee --storage-id N --seed S --channel-id C
//                  --peer-user NAME [--peer-public]
//
// The client registers with the built-in rendezvous server at once. Events
// are printed as JSON lines on stdout (see driver_events.h); commands are read
// one a line from stdin:
//   send TEXT   sends TEXT as call data: {"kind":"result","op":"send","result":N}
//   stats       {"kind":"result","op":"stats","datagrams_sent":N,"cpu_ms":X}
//   quit        releases the client, prints {"kind":"info","op":"exit",...} and ends
// The end of stdin counts as quit.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "apps/cli/program_flags.h"
#include "apps/host/json_line.h"
#include "apps/host/line_output.h"
#include "apps/p2p_driver/driver_events.h"
#include "p2p/p2p_client_interface.h"

namespace {

struct Options {
  bool inviter = false;
  bool invitee = false;
  bool peerPublic = false;
  std::string peerUser;
  std::string storageId;
  std::string seed;
  std::string channelId;
};

constexpr char kUsage[] =
    "usage: veq-p2p-driver --inviter --peer-user NAME\n"
    "       veq-p2p-driver --invitee --storage-id N --seed S --channel-id C --peer-user NAME\n"
    "                      [--peer-public]\n"
    "       veq-p2p-driver --help | --version\n"
    "Drives one P2P client; commands on standard input (send TEXT, stats, quit),\n"
    "events as JSON lines on standard output.\n";

// False with `error` set on an unknown flag, a missing value or a missing role.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    std::string* value = nullptr;
    if (flag == "--inviter") {
      options->inviter = true;
    } else if (flag == "--invitee") {
      options->invitee = true;
    } else if (flag == "--peer-public") {
      options->peerPublic = true;
    } else if (flag == "--peer-user") {
      value = &options->peerUser;
    } else if (flag == "--storage-id") {
      value = &options->storageId;
    } else if (flag == "--seed") {
      value = &options->seed;
    } else if (flag == "--channel-id") {
      value = &options->channelId;
    } else {
      *error = "unknown option " + flag;
      return false;
    }
    if (value != nullptr) {
      if (++i == argc) {
        *error = "option " + flag + " needs a value";
        return false;
      }
      *value = argv[i];
    }
  }
  if (options->inviter == options->invitee) {
    *error = "give exactly one of --inviter and --invitee";
    return false;
  }
  if (options->peerUser.empty()) {
    *error = "--peer-user is required";
    return false;
  }
  if (options->invitee &&
      (options->storageId.empty() || options->seed.empty() || options->channelId.empty())) {
    *error = "--invitee needs --storage-id, --seed and --channel-id";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (veq::cli::HandleInfoFlags(argc, argv, "veq-p2p-driver", kUsage, &status)) return status;
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    return veq::cli::UsageError("veq-p2p-driver", error, kUsage);
  }
  veq::host::LineOutput out(1);
  veq::driver::DriverEvents events(&out);
  veq::IP2PClient* client =
      options.inviter
          ? veq::CreateInviterClient(&events, options.peerUser.c_str(), 0, -1)
          : veq::CreateInviteeClient(&events, nullptr, 0, options.storageId.c_str(),
                                     options.seed.c_str(), options.channelId.c_str(),
                                     options.peerUser.c_str(), options.peerPublic ? 1 : 0);
  if (client == nullptr) {
    events.Emit(veq::host::JsonLine("error", "create").Text("message", "no client").Finish());
    return EXIT_FAILURE;
  }

  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    if (line == "stats") {
      events.Emit(veq::driver::StatsLine("result", "stats"));
    } else if (line.compare(0, 5, "send ") == 0) {
      const std::string data = line.substr(5);
      const int32_t result = client->SendData(reinterpret_cast<const uint8_t*>(data.data()),
                                              static_cast<int32_t>(data.size()));
      events.Emit(veq::host::JsonLine("result", "send").Int("result", result).Finish());
    } else {
      events.Emit(veq::host::JsonLine("error", "command").Text("line", line).Finish());
    }
  }
  client->Release();
  events.Emit(veq::driver::StatsLine("info", "exit"));
  // The process-wide P2P side (manager, dispatcher, engine) lives until the
  // process ends and is never torn down: end without running destructors
  // under its running threads.
  std::fflush(nullptr);
  std::_Exit(EXIT_SUCCESS);
}
