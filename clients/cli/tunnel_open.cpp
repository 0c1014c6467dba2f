/*
 * Opens an application of a remote machine in the local browser. openCommand settles the workspace
 * and machine, runs the remote manager over ssh and follows its JSON events, one to a line, to a
 * final one that carries the application's port. It then starts a second ssh that forwards a
 * loopback port to that one, waits until the port answers, prints an event with the URL and stays
 * until the tunnel or the context ends. Events go to standard output and sentences for people to
 * standard error, so a parent process can parse the first alone.
 */
#include "cli/tunnel_open.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "cli/auth.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/json.h"
#include "cli/orgs.h"
#include "cli/output.h"
#include "cli/settings.h"
#include "cli/ssh_config.h"
#include "cli/tcp.h"
#include "cli/text.h"

namespace pelora::cli {

namespace {

// Handed to the remote command as its --timeout; nothing on this side counts it down.
constexpr int kServeTimeout = 420;
// In bytes, without the line feed. It bounds what a remote that sends no line breaks can make
// serveOnMachine hold for one line.
constexpr size_t kLongestLine = 65536;
// The three work together in awaitLocalPort: the whole wait, one connect attempt, and the pause
// between attempts.
constexpr auto kPortWait = std::chrono::seconds(30);
constexpr auto kPortProbe = std::chrono::seconds(1);
constexpr auto kPortPause = std::chrono::milliseconds(250);
// Tunnels started when the picked port keeps being taken before ssh binds it.
constexpr size_t kTunnelTries = 5;

// One event line to standard output. A parent that stops reading leaves the
// write waiting for room; the context's wake-up descriptor ends that wait, so
// Ctrl-C and SIGTERM still close the command.
void writeEvent(const std::string& text, int wakeFd) {
  // The event is written to the descriptor, past the stream's buffer, so text still buffered in
  // std::cout has to leave first or it would appear after the event.
  std::cout.flush();
  // An event that could not be written (a full disk, a reader gone) fails
  // the command when it ends; one cut short by Ctrl-C is not a failure.
  const int code = writeAll(writeSinkFor(STDOUT_FILENO), text.data(), text.size(), wakeFd);
  if (code != ECANCELED) noteStandardOutputFailure(code);
}

// At most five digits keeps std::stoi from overflowing. Leading zeros pass ("00080" is 80); "0"
// and "70000" return false, but port has been overwritten by then.
bool decimalPort(const std::string& s, int& port) {
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  port = std::stoi(s);
  return port >= 1 && port <= 65535;
}

Error decodeJson(const json::Value& v, ServeEvent& ev) {
  json::ObjectReader r(v);
  r.field("event", ev.event).field("id", ev.id).field("name", ev.name).field("installing", ev.installing);
  r.field("download", ev.download).field("port", ev.port).field("ready", ev.ready).field("started", ev.started);
  r.field("code", ev.code).field("error", ev.error);
  return r.error();
}

// The tunnel's ssh dies with us: setpriv asks the kernel to kill it when
// pelora ends, however it ends.
std::vector<std::string> withParentDeath(std::vector<std::string> argv) {
  // Without setpriv the command runs as given. With it, {"ssh", "-N"} becomes {setpriv,
  // "--pdeathsig", "KILL", "--", "ssh", "-N"}, where "--" keeps ssh's options from being read as
  // setpriv's. setpriv then executes ssh in its own place, so the process id stays the one
  // listenerOf looks up.
  std::string setpriv = lookPath("setpriv");
  if (setpriv.empty()) return argv;
  std::vector<std::string> out = {setpriv, "--pdeathsig", "KILL", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Whether the listener at 127.0.0.1:port is a socket of process pid. Anything
// on this host may take a port we picked before ssh binds it, and the kernel
// completes a probe's connect on that other listener: only ssh's own listener
// is the tunnel. Without /proc there is no telling, and the port counts.
bool listenerOf(int pid, int port) {
  std::ifstream tcp("/proc/net/tcp");
  if (!tcp) return true;
  char want[16];
  // The kernel's table prints address and port in hexadecimal, the loopback address with its bytes
  // reversed: port 8080 is looked for as "0100007F:1F90".
  std::snprintf(want, sizeof want, "0100007F:%04X", unsigned(port));
  std::string inode;
  for (std::string line; std::getline(tcp, line);) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
    // State 0A is a listening socket. Accepted connections, our own probe's included, have rows
    // with the same local address, so the address alone would not do.
    if (local == want && state == "0A") {
      inode = node;
      break;
    }
  }
  // Nobody listens there at this moment. The caller takes it as "not yet" and probes again.
  if (inode.empty()) return false;
  const std::string socket = "socket:[" + inode + "]";
  std::error_code ec;
  // Each open socket of the process is a link named "socket:[inode]" here. If the directory can't
  // be opened, as when the process is gone, ec takes the error, the loop has no entries and the
  // answer is false.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkErr;
    if (std::filesystem::read_symlink(fd.path(), linkErr).string() == socket) return true;
  }
  return false;
}

}  // namespace

// Options and positional arguments may come in any order, and a repeated option keeps its last
// value. On an error, out may already hold the options read before it.
Error parseOpenArgs(const std::vector<std::string>& args, OpenArgs& out) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-m" || a == "--machine") {
      // A value that begins with "-" is refused, so that `--machine --install` reports the missing
      // name rather than look for a machine called "--install".
      if (i + 1 >= args.size() || hasPrefix(args[i + 1], "-")) return newError("--machine needs the name of a machine");
      out.machine = args[++i];
    } else if (a == "--port") {
      if (i + 1 >= args.size()) return newError("--port needs a number");
      // 0 is refused here, which leaves port 0 free to mean "none given" in openCommand.
      if (!decimalPort(args[i + 1], out.port))
        return newError("--port " + quote(args[i + 1]) + " is not a port number");
      ++i;
    } else if (a == "--install") {
      out.install = true;
    } else if (a == "--no-browser") {
      out.noBrowser = true;
    } else if (hasPrefix(a, "-")) {
      return newError("unknown option " + quote(a));
    } else {
      if (positional.size() == 2) return newError("unexpected argument " + quote(a));
      positional.push_back(a);
    }
  }
  if (positional.empty()) {
    return newError(
        "usage: pelora open <application> [--machine <name>] [workspace] [--install] [--port N] [--no-browser]");
  }
  out.application = positional[0];
  if (positional.size() > 1) out.workspace = positional[1];
  return {};
}

// Decodes into a fresh event and moves it to out only when the line is a JSON object with a
// non-empty "event", so out is untouched on false.
bool parseServeEvent(const std::string& line, ServeEvent& out) {
  json::Value v;
  if (json::parse(line, v) || !json::isObject(v)) return false;
  ServeEvent ev;
  if (decodeJson(v, ev) || ev.event.empty()) return false;
  out = std::move(ev);
  return true;
}

// Writes every field whatever the kind of event, under the same keys decodeJson reads; a field
// added to one has to be added to the other.
std::string serveEventLine(const ServeEvent& ev) {
  json::Ordered o = json::Ordered::object();
  o["event"] = ev.event;
  o["id"] = ev.id;
  o["name"] = ev.name;
  o["installing"] = ev.installing;
  o["download"] = ev.download;
  o["port"] = ev.port;
  o["ready"] = ev.ready;
  o["started"] = ev.started;
  o["code"] = ev.code;
  o["error"] = ev.error;
  return json::write(o) + "\n";
}

// Passes one event on as it arrives: as JSON on standard output and, for the two slow steps, as a
// sentence on standard error too.
void relay(const ServeEvent& ev, int wakeFd) {
  // The names come from the machine's app manager: JSON escapes what it
  // must, and a terminal gets neither DEL nor the C1 controls it leaves.
  writeEvent(terminalSafe(serveEventLine(ev), stdoutIsTerminal()), wakeFd);
  if (ev.event == "starting") {
    std::cerr << "pelora: starting " << errText(ev.name) << "…\n";
  } else if (ev.event == "installing") {
    // A download of "40 MB" gives " (~40 MB)"; an empty one leaves the parentheses out.
    std::cerr << "pelora: installing " << errText(ev.name)
              << errText(ev.download.empty() ? "" : " (~" + ev.download + ")") << "…\n";
  }
}

// A workspace that was named goes to resolve. Without a name, the choice is made only when it
// can't be wrong: one workspace in scope is taken, none or several is an error.
Error resolveForOpen(const Context& ctx, const std::string& workspaceArg, Workstation& out) {
  if (!workspaceArg.empty()) return resolve(ctx, workspaceArg, out);
  std::vector<Workstation> all;
  if (Error e = listWorkstations(ctx, all)) return e;
  // The count is made on the scoped list, not on everything the account lists.
  std::vector<Workstation> scoped = scopeWorkspaces(all).workspaces;
  if (scoped.size() == 1) {
    out = scoped[0];
    return {};
  }
  if (scoped.empty()) return newError("no workspaces on this account yet — create one at " + dashboardAddress());
  std::vector<std::string> names;
  for (const Workstation& w : scoped) names.push_back(alias(w));
  return newError("you have several workspaces; name one: " + joinStrings(names, ", "));
}

// A named machine must match exactly and be running; without a name, exactly one machine must be
// running. Each way to fail has its own message with the command that helps, since starting or
// adding a machine costs money and is left to the user.
Error machineForOpen(const std::vector<MachineView>& machines, const std::string& machineArg, const std::string& app,
                     const Workstation& ws, MachineView& out) {
  const std::string label = displayName(ws);
  std::vector<std::string> all, running;
  for (const MachineView& m : machines) {
    all.push_back(serviceLine(m.machine.name));
    if (m.machine.status == "running") running.push_back(serviceLine(m.machine.name));
  }
  if (!machineArg.empty()) {
    for (const MachineView& m : machines) {
      if (m.machine.name != machineArg) continue;
      if (m.machine.status != "running") {
        return newError(machineArg + " is " + serviceLine(m.machine.status) +
                        ", so there is nothing to open on it. `pelora machine resume " + machineArg +
                        "` starts it, and it bills from the minute it runs");
      }
      out = m;
      return {};
    }
    if (!machines.empty())
      return newError(label + " has no machine called " + machineArg + "; it has " + joinStrings(all, ", "));
    return newError(label + " has no machines. Attach one with `pelora machine add <name> --size <cell>`");
  }
  if (running.size() == 1) {
    for (const MachineView& m : machines) {
      if (m.machine.name == running[0]) out = m;
    }
    return {};
  }
  // Past this point running is empty: what is left is machines that are all stopped, or no machine
  // at all.
  if (running.size() > 1) {
    return newError("several machines are running (" + joinStrings(running, ", ") + ") — name one: pelora open " + app +
                    " --machine <name>");
  }
  if (!machines.empty()) {
    return newError(
        "applications open on a machine, and none of " + label + "'s machines is running (" + joinStrings(all, ", ") +
        "). `pelora machine resume <name>` starts one, and it bills from the minute it runs; then run `pelora open " +
        app + " --machine <name>`");
  }
  return newError(
      "applications open on a machine, and " + label +
      " has none. Applications open on a machine rather than on the workspace: attach a machine with `pelora "
      "machine add <name> --size <cell>`, then run `pelora open " +
      app + " --machine <name>`");
}

// Runs the manager on the machine and returns its "ready" event in out. The final event decides
// the result; ssh's exit status is consulted only when no final event came.
Error serveOnMachine(const Context& ctx, const std::string& configPath, const std::string& machine,
                     const std::string& destination, const std::string& app, bool install, ServeEvent& out) {
  // ssh passes the command to the remote login shell as one string, so the application's name is
  // quoted to remain a single argument whatever characters it has.
  std::string remote = "pelora-apps serve " + shellQuote(app) + " --json --timeout " + std::to_string(kServeTimeout);
  if (install) remote += " --install";
  ProcessOptions o;
  o.argv = {"ssh", "-F", configPath, "--", destination, remote};
  // With no standard input, ssh can't swallow what is typed at the terminal; its own error
  // messages still reach the user through the inherited standard error.
  o.in = ProcessOptions::Stream::Null;
  o.out = ProcessOptions::Stream::Pipe;
  o.err = ProcessOptions::Stream::Inherit;
  Process p;
  if (Error e = Process::start(o, p)) return wrapError("could not reach " + machine + ": ", e);
  // The read below does not watch the context. Killing ssh closes its end of the pipe, which ends
  // that read; the wake-up descriptor does the same for an event write that is stuck.
  DoneSubscription stop = ctx.onDone([&p] { p.kill(); });
  ContextWakeFd wake(ctx);

  std::optional<ServeEvent> final;
  std::vector<std::string> unexpected;
  std::string line;
  bool overlong = false;  // inside a line past the limit: its rest is dropped
  auto takeLine = [&](std::string text) {
    text = trimSpace(text);
    if (text.empty()) return;
    ServeEvent ev;
    // Lines that are not events, such as a login banner, are kept for the message used when no
    // final event arrives.
    if (!parseServeEvent(text, ev)) {
      unexpected.push_back(std::move(text));
      return;
    }
    relay(ev, wake.fd());
    // A later final event replaces an earlier one.
    if (ev.event == "ready" || ev.event == "error") final = ev;
  };
  // Read to the end so that ssh never blocks on a full pipe, whatever the
  // manager writes.
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(p.stdoutFd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\n') {
        if (!overlong) takeLine(std::move(line));
        line.clear();
        overlong = false;
      } else if (!overlong) {
        line += c;
        // A line of exactly 65536 bytes still counts; the next byte turns it into a 64-byte
        // sample, and the rest is skipped up to the line feed.
        if (line.size() > kLongestLine) {
          unexpected.push_back(line.substr(0, 64) + "…");
          line.clear();
          overlong = true;
        }
      }
    }
  }
  // The last line may end without a line feed. When there is nothing left over, takeLine returns
  // at once.
  if (!overlong) takeLine(std::move(line));
  int status = -1;
  Error waitErr = p.wait(ctx, status);
  stop.reset();
  // Checked before anything else: ssh was killed by us then, and its status would read as an
  // unreachable machine.
  if (ctx.done()) return ctx.err();

  if (final) {
    ServeEvent ev = *final;
    ev.name = serviceLine(ev.name);
    ev.error = serviceLine(ev.error);
    switch (ev.code) {
      case 0:
        // out gets the event as received, while the messages use the filtered copy ev; callers
        // have to filter the name before showing it.
        out = *final;
        return {};
      case 3:
        return newError(
            ev.name + " is not installed on " + machine +
            " — pass --install to install it, open it from Pelora Apps on the machine's desktop, or run: ssh " +
            machine + " pelora-apps install " + ev.id);
      case 4:
        return newError(ev.name + " has no web interface to open");
      case 5:
      case 6:
        return newError(ev.name + ": " + ev.error);
      default:
        return newError(!ev.error.empty() ? ev.error : "could not open " + app);
    }
  }
  // 127 is a shell's status for a command it can't find, and ssh passes the remote status on.
  if (!waitErr ? false : status == 127) {
    return newError(machine + "'s image has no `pelora-apps` — open the application from its desktop instead");
  }
  // ssh ended well but sent no final event, so what it did send is shown, quoted.
  if (!waitErr) return newError(machine + " answered something unexpected: " + quote(joinStrings(unexpected, " ")));
  return wrapError("could not reach " + machine + ": ", waitErr);
}

namespace {

// The first free port of the app's range that is not in `skip`.
Error pickFreePort(int appPort, const std::vector<int>& skip, int& out) {
  // Tries up to 20 ports: 8080 looks at 8080 to 8099, while 65530 stops at 65535 after six. The
  // bounds also keep the cast to uint16_t from wrapping.
  for (int p = appPort; p <= appPort + 19 && p <= 65535; ++p) {
    if (std::find(skip.begin(), skip.end(), p) != skip.end()) continue;
    if (p >= 1 && loopbackPortFree(uint16_t(p))) {
      out = p;
      return {};
    }
  }
  return newError("ports " + std::to_string(appPort) + "-" + std::to_string(appPort + 19) +
                  " are all in use on this machine; pass --port");
}

}  // namespace

Error pickLocalPort(int appPort, int& out) { return pickFreePort(appPort, {}, out); }

Error startTunnel(const std::string& configPath, const std::string& destination, int localPort, int remotePort,
                  Process& out) {
  ProcessOptions o;
  o.argv = withParentDeath(
      {"ssh", "-F", configPath, "-N", "-o", "ExitOnForwardFailure=yes", "-o", "ServerAliveInterval=30", "-L",
       "127.0.0.1:" + std::to_string(localPort) + ":127.0.0.1:" + std::to_string(remotePort), "--", destination});
  o.in = ProcessOptions::Stream::Null;
  o.out = ProcessOptions::Stream::Null;
  o.err = ProcessOptions::Stream::Inherit;
  if (Error e = Process::start(o, out)) return wrapError("could not start the tunnel: ", e);
  return {};
}

Error awaitLocalPort(const Context& ctx, int localPort, Process& tunnel) {
  const auto until = std::chrono::steady_clock::now() + kPortWait;
  const std::string address = "127.0.0.1:" + std::to_string(localPort);
  while (std::chrono::steady_clock::now() < until) {
    if (ctx.done()) return ctx.err();
    // Ends the wait early, rather than probe for the full 30 seconds a port that ssh will no
    // longer open.
    if (tunnel.exited()) return newError("the tunnel closed before it was ready");
    TcpConn probe;
    // Only our live tunnel counts: a port that answers after ssh died, or on
    // a listener that is not ssh's, is someone else's.
    if (!dialTcp(ctx, address, kPortProbe, probe) && !tunnel.exited() && listenerOf(tunnel.pid(), localPort)) return {};
    if (ctx.waitFor(kPortPause)) return ctx.err();
  }
  return newError("port " + std::to_string(localPort) + " never answered on this machine");
}

Error openCommand(const Context& ctx, const std::vector<std::string>& args) {
  OpenArgs a;
  if (Error e = parseOpenArgs(args, a)) return e;
  // Checked before any request is made. A port the user asked for is never swapped for another, so
  // a busy one ends the command.
  if (a.port != 0 && !loopbackPortFree(uint16_t(a.port))) {
    return newError("port " + std::to_string(a.port) + " is already in use on this machine; pass another --port");
  }
  Workstation ws;
  if (Error e = resolveForOpen(ctx, a.workspace, ws)) return e;
  std::string configPath;
  if (Error e = generatedSSHConfigPath(configPath)) return e;
  if (access(configPath.c_str(), F_OK) != 0) return newError("no ssh config yet — run `pelora ssh setup` first");

  std::vector<MachineView> machines;
  if (Error e = listMachinesOf(ctx, ws, machines)) return e;
  MachineView m;
  if (Error e = machineForOpen(machines, a.machine, a.application, ws, m)) return e;
  // The name as messages and errors say it: one line.
  const std::string machine = serviceLine(m.machine.name);
  if (a.machine.empty()) {
    std::cerr << "pelora: " << errText(machine) << " is the one machine running, so " << errText(a.application)
              << " opens there.\n";
  }
  std::string destination;
  if (Error e = machineSSHDestination(ctx, configPath, ws, m, destination)) return e;
  // No error but an empty destination: the machine exists and has no address so far.
  if (destination.empty()) {
    return newError(machine +
                    " has no SSH address yet — a machine that has only just started gets one in a minute or two");
  }

  std::cerr << "pelora: asking " << errText(machine) << " about " << errText(a.application) << "…\n" << std::flush;
  ServeEvent final;
  if (Error e = serveOnMachine(ctx, configPath, machine, destination, a.application, a.install, final)) return e;

  int localPort = a.port;
  std::vector<int> tried;
  Process tunnel;
  // Kills, then waits so that the child is reaped. The wait gets a Context of its own because ctx
  // may already have ended when this runs.
  auto endTunnel = [&tunnel] {
    int ignored;
    tunnel.kill();
    tunnel.wait(Context(), ignored);
  };
  for (;;) {
    // With --port, localPort keeps the user's value and there is no second try.
    if (a.port == 0) {
      if (Error e = pickFreePort(final.port, tried, localPort)) return e;
    }
    tunnel = Process();
    if (Error e = startTunnel(configPath, destination, localPort, final.port, tunnel)) return e;
    Error e = awaitLocalPort(ctx, localPort, tunnel);
    if (!e) break;
    // A port we picked was free when we looked, but anything on this host
    // may bind it before ssh does, and then ssh gives up on the forward.
    // When ssh is gone and the port is now someone's, another one of the
    // range serves as well; any other failure is the answer.
    const bool taken = a.port == 0 && !ctx.done() && tunnel.exited() && !loopbackPortFree(uint16_t(localPort));
    // Must come after taken is worked out: once we have killed ssh ourselves, its having exited
    // says nothing about the port.
    endTunnel();
    tried.push_back(localPort);
    // The fifth failure is returned as it is. Until then the ports in tried are skipped, so a port
    // that was lost is not picked again even if it looks free.
    if (!taken || tried.size() >= kTunnelTries) return e;
    std::cerr << "pelora: port " << localPort << " was taken before the tunnel could use it; trying another.\n"
              << std::flush;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(localPort) + "/";

  json::Ordered line = json::Ordered::object();
  line["event"] = "open";
  line["id"] = final.id;
  line["local_port"] = localPort;
  line["name"] = final.name;
  line["remote_port"] = final.port;
  line["url"] = url;
  {
    ContextWakeFd wake(ctx);
    writeEvent(terminalSafe(json::write(line), stdoutIsTerminal()) + "\n", wake.fd());
  }
  // The context may have ended during the write above. Closing on request counts as success, here
  // and after the wait below.
  if (ctx.done()) {
    std::cerr << "pelora: closing the tunnel.\n";
    endTunnel();
    return {};
  }
  std::cerr << "\n" << errText(final.name) << " is at " << url << "\n";
  if (a.port == 0 && localPort != final.port) {
    std::cerr << "(port " << final.port << " on this machine was busy, so this is " << localPort << ")\n";
  }
  std::cerr << "Leave this running to keep it open; Ctrl-C closes it.\n" << std::flush;
  // A browser that doesn't open is no failure, as the address has already been printed.
  if (!a.noBrowser) (void)openBrowser(url);

  int status = -1;
  Error waitErr = tunnel.wait(ctx, status);  // kills and reaps the tunnel when ctx ends
  if (ctx.done()) {
    std::cerr << "pelora: closing the tunnel.\n";
    endTunnel();
    return {};
  }
  // Here ssh ended by itself: with an error it is reported, while a clean exit ends the command
  // without one.
  if (waitErr) return wrapError("the tunnel to " + machine + " closed: ", waitErr);
  return {};
}

namespace {
// Ties the word "open" to openCommand when this object is constructed at program start; nothing
// else here refers to the function.
const CommandRegistration kOpen("open", openCommand);
}  // namespace

}  // namespace pelora::cli
