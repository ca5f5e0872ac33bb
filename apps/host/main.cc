// veq-host: the reference host application. It loads an audio components
// module and the phone library, creates the phone, carries its chat texts
// through the chat relay and runs commands read from standard input. Every
// notification and result is printed on standard output as one JSON line;
// README.md describes the interface.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cstdio>
#include <string>

#include "apps/cli/program_flags.h"
#include "apps/host/host_app.h"
#include "apps/host/host_loop.h"
#include "apps/host/json_line.h"
#include "apps/host/line_output.h"
#include "apps/host/line_reader.h"
#include "apps/host/options.h"
#include "apps/host/phone_library.h"
#include "apps/host/relay_client.h"

#ifndef VEQ_DEFAULT_LIBRARY
#define VEQ_DEFAULT_LIBRARY "libVEQPhone.so"
#endif

namespace {

using veq::host::JsonLine;

// The host's objects live until the process ends: the library's threads may
// call its interfaces until then. Reachable from here, so not leaks.
struct HostProcess {
  veq::host::LineOutput* out = nullptr;
  veq::host::RelayClient relay;
  veq::host::LineReader commands;
  veq::host::HostApp* app = nullptr;
};
HostProcess* theHost = nullptr;

int Fail(veq::host::LineOutput* out, const std::string& what, const std::string& message) {
  out->Write(JsonLine("error", what).Text("message", message).Finish());
  return 1;
}

// The JSON lines get standard output to themselves: its descriptor is kept for
// them, and whatever else writes to descriptor 1 (the library's own prints)
// goes to standard error instead.
int TakeStandardOutput() {
#ifdef _WIN32
  // Binary, so that a line ends in a line feed alone, as on Linux.
  const int fd = _dup(_fileno(stdout));
  if (fd < 0) return _fileno(stdout);
  std::fflush(stdout);
  _setmode(fd, _O_BINARY);
  _dup2(_fileno(stderr), _fileno(stdout));
  return fd;
#else
  const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return STDOUT_FILENO;
  std::fflush(stdout);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  return fd;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  if (veq::cli::HandleInfoFlags(argc, argv, "veq-host", veq::host::UsageText(), &status)) {
    return status;
  }
  veq::host::HostOptions options;
  std::string error;
  if (!veq::host::ParseOptions(argc, argv, &options, &error)) {
    return veq::cli::UsageError("veq-host", error, veq::host::UsageText());
  }
#ifndef _WIN32
  signal(SIGPIPE, SIG_IGN);
#endif

  theHost = new HostProcess;
  theHost->out = new veq::host::LineOutput(TakeStandardOutput());
  veq::host::LineOutput* out = theHost->out;

  veq::host::ComponentsModule components;
  if (!options.componentsPath.empty()) {
    if (!veq::host::LoadComponentsModule(options.componentsPath, &components, &error)) {
      return Fail(out, "LoadComponents", error);
    }
    out->Write(JsonLine("info", "LoadComponents")
                   .Text("path", options.componentsPath)
                   .Bool("configure", components.configure != nullptr)
                   .Bool("report", components.report != nullptr)
                   .Finish());
  }
  if (options.hasComponentsOptions) {
    if (components.configure == nullptr) {
      return Fail(out, "VeqComponentsConfigure", "no components module with VeqComponentsConfigure");
    }
    const bool configured = components.configure(options.componentsOptions.c_str());
    out->Write(JsonLine("result", "VeqComponentsConfigure")
                   .Text("options", options.componentsOptions)
                   .Bool("result", configured)
                   .Finish());
    if (!configured) return 1;
  }

  const std::string libraryPath = options.libraryPath.empty() ? VEQ_DEFAULT_LIBRARY : options.libraryPath;
  veq::host::PhoneLibrary library;
  if (!veq::host::LoadPhoneLibrary(libraryPath, &library, &error)) {
    return Fail(out, "LoadLibrary", error);
  }
  out->Write(JsonLine("info", "LoadLibrary").Text("path", libraryPath).Finish());

  veq::host::HostLoop* hostLoop = veq::host::OpenHostLoop();
  if (hostLoop == nullptr) return Fail(out, "HostLoop", "no message loop for the host thread");
  theHost->app = new veq::host::HostApp(options, out, components, library, hostLoop);
  veq::host::HostApp* app = theHost->app;

  const bool withRelay = !options.relayPath.empty();
  if (withRelay) {
    if (!theHost->relay.Connect(options.relayPath, options.localId, &error)) {
      return Fail(out, "RelayConnect", error);
    }
    app->SetRelay(&theHost->relay);
  }

  app->CreateThePhone();

  if (withRelay) {
    theHost->relay.Start({
        [app] { app->Post([app] { app->PrintReady(); }); },
        [app](veq::host::RelayFrame frame) {
          app->Post([app, frame = std::move(frame)]() mutable { app->DeliverText(std::move(frame)); });
        },
        [app](const std::string& why) {
          app->Post([app, why] { app->Emit(JsonLine("info", "RelayClosed").Text("why", why).Finish()); });
        },
    });
  } else {
    app->Post([app] { app->PrintReady(); });
  }
  theHost->commands.Start(
      STDIN_FILENO, [app](std::string line) { app->Post([app, line] { app->ExecuteLine(line); }); },
      [app] { app->Post([] { veq::host::QuitHostLoop(); }); });

  veq::host::RunHostLoop();

  // Stop taking work, end the readers, then the phone. Tasks still queued are
  // dispatched and do nothing, which frees them.
  app->BeginStop();
  theHost->commands.Stop();
  theHost->relay.Stop();
  app->Finish();
  veq::host::DrainHostLoop();
  out->Write(JsonLine("info", "Exit").Finish());
  return 0;
}
