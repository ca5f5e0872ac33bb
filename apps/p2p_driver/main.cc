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

#include "apps/host/json_line.h"
#include "apps/host/line_output.h"
#include "apps/p2p_driver/driver_events.h"
#include "p2p/p2p_client_interface.h"

namespace {

constexpr int kExitUsage = 2;

struct Options {
  bool inviter = false;
  bool invitee = false;
  bool peerPublic = false;
  std::string peerUser;
  std::string storageId;
  std::string seed;
  std::string channelId;
};

bool ParseOptions(int argc, char** argv, Options* options) {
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
      return false;
    }
    if (value != nullptr) {
      if (++i == argc) return false;
      *value = argv[i];
    }
  }
  if (options->inviter == options->invitee || options->peerUser.empty()) return false;
  return options->inviter || (!options->storageId.empty() && !options->seed.empty() &&
                              !options->channelId.empty());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: %s --inviter --peer-user NAME\n"
                 "       %s --invitee --storage-id N --seed S --channel-id C --peer-user NAME "
                 "[--peer-public]\n",
                 argv[0], argv[0]);
    return kExitUsage;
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
