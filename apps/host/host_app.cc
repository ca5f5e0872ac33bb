/*
 * Turns typed command lines and relayed chat texts into phone calls and prints the outcomes as
 * JSON lines. ExecuteLine parses a line and passes it to Execute, which asks the library for the
 * current phone each time, since create and destroy change it during a run. Notifications can come
 * in on other threads, so they print, return 0 and leave follow-up calls to Post, which queues
 * them for the host thread. Once stopping_ is set, Post and the tasks it has queued do nothing,
 * while Finish still works because it bypasses the queue.
 */
#include "apps/host/host_app.h"

#include <memory>
#include <utility>

#include "apps/host/json_line.h"

namespace veq::host {
namespace {

constexpr int32_t kEventNameBytes = 64;
constexpr int32_t kPhoneEventAudioNotSealed = 7;  // "PHONE_AUDIO_NOT_SEALED"
constexpr int32_t kReportBytes = 16 * 1024;

// Takes back the function that Post allocated; the unique_ptr frees it after the call, so an
// argument can be run only once.
void RunTask(void* argument) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(argument));
  (*task)();
}

// A components report is inserted as JSON when it looks like one object, and
// as a string otherwise, so that the line stays valid.
bool LooksLikeObject(const std::string& text) {
  // The size test comes first because front and back are undefined on an empty string. A line feed
  // would split the output line, so a report spread over several lines goes out as a string.
  return text.size() >= 2 && text.front() == '{' && text.back() == '}' &&
         text.find('\n') == std::string::npos;
}

// Commands that call an IPhone operation.
bool NeedsPhone(CommandKind kind) {
  switch (kind) {
    case CommandKind::kState:
    case CommandKind::kStats:
    case CommandKind::kChat:
    case CommandKind::kCreate:
    case CommandKind::kQuit:
    case CommandKind::kNone:
      return false;
    // A new kind lands here and is refused without a phone until it is listed above. Execute
    // relies on this where it uses the phone without a test of its own.
    default:
      return true;
  }
}

}  // namespace

HostApp::HostApp(HostOptions options, LineOutput* out, ComponentsModule components,
                 PhoneLibrary library, HostLoop* hostLoop)
    : options_(std::move(options)),
      out_(out),
      components_(components),
      library_(library),
      hostLoop_(hostLoop) {}

void HostApp::Post(std::function<void()> task) {
  if (stopping_) return;
  // stopping_ is tested again when the task runs, because BeginStop may come between queuing and
  // running. The function lives on the heap since the loop carries just a plain pointer.
  auto* owned = new std::function<void()>([this, task = std::move(task)] {
    if (!stopping_) task();
  });
  // Ownership passes to RunTask only when queuing succeeds; a refused task never runs, so it must
  // be freed here.
  if (!PostHostTask(hostLoop_, &RunTask, owned)) delete owned;
}

// Returns whether a phone was made. A failed Start is printed but still gives true, which leaves
// the phone there for a later start command.
bool HostApp::CreateThePhone() {
  // An empty address reaches the library as null and is printed as JSON null.
  const char* server = options_.serverAddress.empty() ? nullptr : options_.serverAddress.c_str();
  IPhone* phone = library_.createPhone(this, options_.localId.c_str(), options_.hostChannel.c_str(),
                                       server, options_.serverPort, this);
  Emit(JsonLine("result", "CreatePhone")
           .Text("localId", options_.localId)
           .Text("hostChannel", options_.hostChannel)
           .NullableText("serverAddress", server)
           .Int("serverPort", options_.serverPort)
           .Bool("result", phone != nullptr)
           .Finish());
  if (phone == nullptr || !options_.start) return phone != nullptr;
  const bool started = phone->Start();
  Emit(JsonLine("result", "Start").Bool("result", started).Finish());
  return true;
}

void HostApp::PrintReady() {
  IPhone* phone = Phone();
  Emit(JsonLine("info", "Ready")
           .Text("localId", options_.localId)
           .Bool("phone", phone != nullptr)
           .Bool("relay", relay_ != nullptr)
           .Finish());
}

void HostApp::ExecuteLine(const std::string& line) {
  Command command;
  std::string error;
  if (!ParseCommand(line, &command, &error)) {
    Emit(JsonLine("error", "command").Text("line", line).Text("message", error).Finish());
    return;
  }
  // Blank and comment lines parse as kNone and print nothing.
  if (command.kind != CommandKind::kNone) Execute(command, line);
}

// The result refers into command or options_, so it must not be kept longer than the command.
const std::string& HostApp::ChannelOf(const Command& command) const {
  return command.hasChannel ? command.channel : options_.hostChannel;
}

void HostApp::Execute(const Command& command, const std::string& line) {
  IPhone* phone = Phone();
  // This one check lets most cases below use phone directly; state is let through and tests the
  // pointer itself.
  if (NeedsPhone(command.kind) && phone == nullptr) {
    Emit(JsonLine("error", command.name).Text("line", line).Text("message", "no phone").Finish());
    return;
  }
  switch (command.kind) {
    case CommandKind::kCall: {
      const std::string& channel = ChannelOf(command);
      const bool result = phone->Call(command.peer.c_str(), channel.c_str(), 0);
      Emit(JsonLine("result", "Call")
               .Text("peerId", command.peer)
               .Text("hostChannel", channel)
               .Int("unused", 0)
               .Bool("result", result)
               .Finish());
      return;
    }
    case CommandKind::kAnswer:
      Answer(command.peer, ChannelOf(command), command.number, false);
      return;
    case CommandKind::kHangUp:
      // The JsonLine is built before the argument is evaluated, so time_ms is the moment before
      // HangUp runs. For call, above, the stamp is taken after the operation. Start and Destroy
      // below follow the pattern used here.
      Emit(JsonLine("result", "HangUp").Bool("result", phone->HangUp()).Finish());
      return;
    case CommandKind::kStart:
      Emit(JsonLine("result", "Start").Bool("result", phone->Start()).Finish());
      return;
    case CommandKind::kState:
      Emit(JsonLine("result", "state")
               .Bool("phone", phone != nullptr)
               .Bool("ready", phone != nullptr && phone->IsReady())
               .Bool("inCall", phone != nullptr && phone->IsInCall())
               .Finish());
      return;
    case CommandKind::kStats:
      PrintStats();
      return;
    case CommandKind::kEventName: {
      // The extra zeroed byte keeps the name terminated even when all 64 bytes offered to
      // GetEventName are filled.
      char name[kEventNameBytes + 1] = {};
      const int32_t result = phone->GetEventName(command.number, name, kEventNameBytes);
      Emit(JsonLine("result", "GetEventName")
               .Int("code", command.number)
               .Int("length", kEventNameBytes)
               .Int("result", result)
               .Text("name", name)
               .Finish());
      return;
    }
    case CommandKind::kChat: {
      // Needs the relay but no phone. Without a relay the result is false and the text is still
      // printed.
      const bool sent = relay_ != nullptr &&
                        relay_->Send(options_.localId.c_str(), command.peer.c_str(),
                                     command.text.data(), static_cast<int32_t>(command.text.size()));
      Emit(JsonLine("result", "chat")
               .Text("toId", command.peer)
               .Text("text", command.text)
               .Bool("result", sent)
               .Finish());
      return;
    }
    case CommandKind::kReceive: {
      // Goes the way of a relayed text, with the typed peer as sender, and so draws its tag from
      // the same counter.
      DeliverText(RelayFrame{command.peer, options_.localId, command.text});
      return;
    }
    case CommandKind::kCreate:
      CreateThePhone();
      return;
    case CommandKind::kDestroy:
      Emit(JsonLine("result", "Destroy").Bool("result", phone->Destroy()).Finish());
      return;
    case CommandKind::kQuit:
      Emit(JsonLine("result", "quit").Finish());
      // Only asks the loop to end; the phone is left for Finish to destroy.
      QuitHostLoop();
      return;
    case CommandKind::kNone:
      return;
  }
}

// Serves both the answer command and the posted auto-answer; `automatic` tells the two apart in
// the output.
void HostApp::Answer(const std::string& peer, const std::string& channel, int32_t answer,
                     bool automatic) {
  // Looked up again because the phone may have been destroyed between the incoming call and the
  // posted task.
  IPhone* phone = Phone();
  if (phone == nullptr) {
    Emit(JsonLine("error", "Answer").Text("peerId", peer).Text("message", "no phone").Finish());
    return;
  }
  const bool result = phone->Answer(peer.c_str(), channel.c_str(), answer);
  Emit(JsonLine("result", "Answer")
           .Text("peerId", peer)
           .Text("hostChannel", channel)
           .Int("answer", answer)
           .Bool("automatic", automatic)
           .Bool("result", result)
           .Finish());
}

void HostApp::PrintStats() {
  if (components_.report == nullptr) {
    Emit(JsonLine("error", "stats").Text("message", "the components module has no report").Finish());
    return;
  }
  std::string report(static_cast<size_t>(kReportBytes), '\0');
  const int32_t length = components_.report(report.data(), kReportBytes);
  // A length of exactly 16384 is accepted, as the report may fill the buffer. The check must
  // precede the resize: a negative length cast to size_t would become a huge size.
  if (length < 0 || length > kReportBytes) {
    Emit(JsonLine("error", "stats").Int("result", length).Text("message", "report failed").Finish());
    return;
  }
  report.resize(static_cast<size_t>(length));
  // Some modules count the terminating zero.
  while (!report.empty() && report.back() == '\0') report.pop_back();
  // The zeros have to be gone by now. A report of length 3, "{}" and a zero, has become "{}", so
  // its last character is the brace LooksLikeObject wants and it is inserted raw.
  JsonLine line("result", "stats");
  if (LooksLikeObject(report)) {
    line.Raw("report", report);
  } else {
    line.Text("report", report);
  }
  Emit(line.Finish());
}

void HostApp::DeliverText(RelayFrame frame) {
  IPhone* phone = Phone();
  // Drawn before the phone is checked, so a text that finds no phone still uses up a number: if
  // that happens to tag 1, the next text gets 2. The counter wraps to 0 after 4294967295.
  const uint32_t tag = nextTag_++;
  // Texts are zero-terminated for the phone: a text with a zero byte ends there.
  const bool result = phone != nullptr && phone->OnMessage(frame.sender.c_str(), options_.hostChannel.c_str(),
                                                           frame.text.c_str(), tag, this);
  Emit(JsonLine("result", "OnMessage")
           .Text("fromId", frame.sender)
           .Text("hostChannel", options_.hostChannel)
           .Text("text", frame.text)
           .Int("tag", tag)
           .Bool("phone", phone != nullptr)
           .Bool("result", result)
           .Finish());
}

void HostApp::Finish() {
  IPhone* phone = Phone();
  // Prints nothing when there is no phone, as after a destroy command.
  if (phone != nullptr) Emit(JsonLine("result", "Destroy").Bool("result", phone->Destroy()).Finish());
}

int32_t HostApp::OnIncomingCall(const char* callerId, const char* hostChannel, const char* calleeId,
                                uint32_t tag) {
  Emit(JsonLine("notify", "OnIncomingCall")
           .NullableText("callerId", callerId)
           .NullableText("hostChannel", hostChannel)
           .NullableText("calleeId", calleeId)
           .Int("tag", tag)
           .Finish());
  // Zero leaves the call to the user; another value is passed on as the answer code. The task
  // holds its own copies of the strings, so it does not depend on how long the caller's pointers
  // stay valid. A null channel becomes an empty one.
  if (options_.autoAnswer != 0 && callerId != nullptr) {
    // Answered on the host thread, after this notification has returned.
    Post([this, peer = std::string(callerId), channel = std::string(hostChannel ? hostChannel : "")] {
      Answer(peer, channel, options_.autoAnswer, true);
    });
  }
  return 0;
}

int32_t HostApp::OnCallAnswered(const char* peerId, const char* hostChannel, int32_t answer) {
  Emit(JsonLine("notify", "OnCallAnswered")
           .NullableText("peerId", peerId)
           .NullableText("hostChannel", hostChannel)
           .Int("answer", answer)
           .Finish());
  return 0;
}

int32_t HostApp::OnCallConnected(const char* peerId, const char* hostChannel) {
  Emit(JsonLine("notify", "OnCallConnected")
           .NullableText("peerId", peerId)
           .NullableText("hostChannel", hostChannel)
           .Finish());
  return 0;
}

int32_t HostApp::OnCallEnded(const char* peerId, const char* hostChannel, int32_t reason) {
  Emit(JsonLine("notify", "OnCallEnded")
           .NullableText("peerId", peerId)
           .NullableText("hostChannel", hostChannel)
           .Int("reason", reason)
           .Finish());
  return 0;
}

int32_t HostApp::OnPhoneEvent(const char* peerId, const char* hostChannel, int32_t code) {
  Emit(JsonLine("notify", "OnPhoneEvent")
           .NullableText("peerId", peerId)
           .NullableText("hostChannel", hostChannel)
           .Int("code", code)
           .Finish());
  // The phone is fetched inside the task, since a destroy may run before it; in that case nothing
  // is printed.
  if (options_.requireSealed && code == kPhoneEventAudioNotSealed) {
    // Hung up on the host thread, after this notification has returned.
    Post([this] {
      IPhone* phone = Phone();
      if (phone == nullptr) return;
      Emit(JsonLine("result", "HangUp").Text("reason", "audio not sealed")
               .Bool("result", phone->HangUp()).Finish());
    });
  }
  return 0;
}

int32_t HostApp::SendChatText(const char* fromId, const char* toId, const char* data, int32_t length) {
  // Sent before printing so that the line can carry the result, which is 0 without a relay.
  const int32_t result = relay_ != nullptr ? relay_->SendChatText(fromId, toId, data, length) : 0;
  // Null data or a length of zero or less is shown as an empty text, while the length is printed
  // as received: -1 gives empty data and length -1.
  const size_t shown = data != nullptr && length > 0 ? static_cast<size_t>(length) : 0;
  Emit(JsonLine("chat", "SendChatText")
           .NullableText("fromId", fromId)
           .NullableText("toId", toId)
           .Text("data", std::string_view(data != nullptr ? data : "", shown))
           .Int("length", length)
           .Int("result", result)
           .Finish());
  return result;
}

}  // namespace veq::host
