// `pelora open <application>`: asks the application manager on a machine
// (over ssh) to start an application, relays its JSON events, forwards a
// local port to it with `ssh -N -L`, prints the final "open" line and keeps
// the tunnel until interrupted. Standard output carries only JSON lines.
// The tunnel's ssh runs under `setpriv --pdeathsig KILL` where setpriv is
// installed, so it ends with pelora however pelora ends.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/errors.h"
#include "cli/machines.h"
#include "cli/process.h"
#include "cli/workspace.h"

namespace pelora::cli {

struct OpenArgs {
  std::string application, workspace, machine;
  int port = 0;  // 0: pick one
  bool noBrowser = false, install = false;
};
Error parseOpenArgs(const std::vector<std::string>& args, OpenArgs& out);

struct ServeEvent {
  std::string event, id, name, installing, download;
  int port = 0;
  bool ready = false, started = false;
  int code = 0;
  std::string error;
};
// One line of the application manager; false when it is not an event.
bool parseServeEvent(const std::string& line, ServeEvent& out);
// The event as one JSON line (all ten keys, with its line feed).
std::string serveEventLine(const ServeEvent& ev);
// Writes the event to standard output, giving way when wakeFd fires; names
// its steps on standard error.
void relay(const ServeEvent& ev, int wakeFd);

Error resolveForOpen(const Context& ctx, const std::string& workspaceArg, Workstation& out);
Error machineForOpen(const std::vector<MachineView>& machines, const std::string& machineArg, const std::string& app,
                     const Workstation& ws, MachineView& out);
// Runs the application manager on the machine (destination: the machine's
// unique host name in the config) and returns its final event with code 0.
Error serveOnMachine(const Context& ctx, const std::string& configPath, const std::string& machine,
                     const std::string& destination, const std::string& app, bool install, ServeEvent& out);
Error startTunnel(const std::string& configPath, const std::string& destination, int localPort, int remotePort,
                  Process& out);
Error awaitLocalPort(const Context& ctx, int localPort, Process& tunnel);
Error pickLocalPort(int appPort, int& out);
Error openCommand(const Context& ctx, const std::vector<std::string>& args);

}  // namespace pelora::cli
