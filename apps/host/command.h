// Commands of veq-host: one line of standard input each.
//
//   call PEER [CHANNEL]          IPhone::Call
//   answer PEER 1|3 [CHANNEL]    IPhone::Answer (1 accept, 3 reject)
//   hangup                       IPhone::HangUp
//   start                        IPhone::Start
//   state                        IsReady, IsInCall and whether a phone exists
//   stats                        the components module's counters
//   event-name CODE              IPhone::GetEventName
//   chat PEER TEXT               send TEXT to PEER through the chat relay
//   receive PEER TEXT            hand TEXT to IPhone::OnMessage as if PEER sent it
//   create                       CreatePhone again (after destroy)
//   destroy                      IPhone::Destroy
//   quit                         leave (the phone is destroyed first)
//
// Words are separated by spaces or tabs. CHANNEL defaults to the host channel
// given on the command line. TEXT is the rest of the line with the escapes \n,
// \r, \t, \\ and \xHH decoded, so a phone message can be typed on one line.
// Empty lines and lines starting with '#' are ignored.
//
// Threads: plain functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veq::host {

enum class CommandKind {
  kNone,  // blank or comment line
  kCall,
  kAnswer,
  kHangUp,
  kStart,
  kState,
  kStats,
  kEventName,
  kChat,
  kReceive,
  kCreate,
  kDestroy,
  kQuit,
};

struct Command {
  CommandKind kind = CommandKind::kNone;
  std::string name;     // the command word as typed
  std::string peer;     // call, answer, chat, receive
  std::string channel;  // call, answer; empty when not given
  bool hasChannel = false;
  int32_t number = 0;   // answer: 1 or 3; event-name: the code
  std::string text;     // chat, receive: decoded
};

// False with `error` set when the line is not a valid command.
bool ParseCommand(std::string_view line, Command* command, std::string* error);

// Decodes \n, \r, \t, \\ and \xHH. False on an unknown or cut escape.
bool DecodeEscapes(std::string_view text, std::string* out);

}  // namespace veq::host
