// pelora_exec, pelora_read_file and pelora_write_file over SSH.
#include <cerrno>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include "cli/auth.h"
#include "cli/crypto.h"
#include "cli/machines.h"
#include "cli/mcp/exec.h"
#include "cli/mcp/jobs_tools.h"
#include "cli/mcp/output.h"
#include "cli/mcp/tools.h"
#include "cli/process.h"
#include "cli/settings.h"
#include "cli/ssh_config.h"
#include "cli/ssh_proxy.h"
#include "cli/text.h"

namespace pelora::cli {

namespace {

// Follows the per-run mark on each line the proxy writes, so a proxy line is the mark, this text
// and then the message. splitProxyChatter cuts both off before the message is looked at.
constexpr char kProxyPrefix[] = " pelora: ";

// Drains out and err of a started child concurrently while a second thread
// feeds its input, then waits for it.
Error drainAndWait(const Context& ctx, Process& p, const std::string* input, TailWriter& out, TailWriter& err,
                   int& code) {
  // Feeding input from the same thread that reads could deadlock: with large input the child may
  // block writing output while this side blocks writing to it. With its own thread, the loop below
  // keeps emptying both pipes.
  std::thread feeder;
  if (input != nullptr) {
    const int fd = p.stdinFd();
    // The feeder alone touches standard input until it is joined; closing it
    // is how the remote side sees the end of the bytes.
    feeder = std::thread([&p, fd, input] {
      size_t at = 0;
      while (at < input->size()) {
        ssize_t n = ::write(fd, input->data() + at, input->size() - at);
        if (n < 0 && errno == EINTR) continue;
        // A failed write means the child stopped reading, for example because it exited early. The
        // rest of the input is dropped without an error here, and the exit status tells the caller
        // what happened.
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      p.closeStdin();
    });
  } else {
    // With no input the pipe is closed at once, so a remote command that reads standard input sees
    // its end instead of waiting.
    p.closeStdin();
  }
  pollfd fds[2] = {{p.stdoutFd(), POLLIN, 0}, {p.stderrFd(), POLLIN, 0}};
  TailWriter* sinks[2] = {&out, &err};
  int open = 2;
  char buf[16384];
  while (open > 0) {
    // The 200 ms timeout bounds how long a cancelled or expired context goes unnoticed while the
    // child prints nothing.
    int r = ::poll(fds, 2, 200);
    if (r < 0 && errno == EINTR) continue;
    if (ctx.done()) p.kill();  // a killed child closes its ends, so the loop ends
    for (int i = 0; i < 2; ++i) {
      // poll ignores a negative descriptor, so a stream that has ended stays in the array without
      // being reported again. Any event, a hang-up included, leads to a read, which returns
      // remaining bytes first and then 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->write(std::string_view(buf, static_cast<size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (feeder.joinable()) {
    // The feeder holds references to p and input, so it must finish before this function returns.
    // A std::thread destroyed while joinable would also terminate the program.
    feeder.join();
  }
  // Waiting comes after both pipes have ended, so the sinks hold the complete stream by the time
  // the status is known. Once ctx has ended, an exit status is passed back as an error, because it
  // may come from the kill above and not from the command.
  Error e = p.wait(ctx, code);
  // A status other than 0 is the command's answer, not a failure to run it.
  if (const ExitStatusError* s = errorAs<ExitStatusError>(e); s != nullptr && !ctx.err()) {
    code = s->code;
    return {};
  }
  return e;
}

}  // namespace

// Keeps the last cap_ bytes of everything written, while total_ goes on counting the discarded
// ones. With a cap of 10, 8 bytes held and 5 arriving, the buffer grows to 13 and loses its oldest
// 3.
void TailWriter::write(std::string_view bytes) {
  total_ += static_cast<int64_t>(bytes.size());
  // A chunk at least as large as the cap replaces the whole buffer, so nothing older needs to be
  // kept or shifted.
  if (bytes.size() >= cap_) {
    buf_.assign(bytes.substr(bytes.size() - cap_));
    return;
  }
  buf_.append(bytes);
  if (buf_.size() > cap_) buf_.erase(0, buf_.size() - cap_);
}

// An empty machine name means the box is the workspace itself. The other functions rely on the
// same convention to tell the two kinds of target apart.
std::string McpBox::label() const { return machine.empty() ? mcpWorkspaceName(workspace) : machine; }

// Gives the reason for a failed remote command in one line. err has already had the proxy's marked
// lines removed by mcpSSH, so the line comes from ssh or the command.
std::string McpRun::failure() const {
  std::string line = firstLine(err);
  return line.empty() ? "it exited " + std::to_string(exitCode) + " and said nothing" : line;
}

// --- texts and paths ------------------------------------------------------------

void splitProxyChatter(const std::string& text, const std::string& mark, std::string& other,
                       std::vector<std::string>& proxy) {
  // Only lines starting with this run's random mark count as the proxy's, and an empty mark
  // matches none. Without the mark, a remote program printing " pelora: " could have its output
  // taken for the proxy's.
  const std::string prefix = mark + kProxyPrefix;
  other.clear();
  proxy.clear();
  std::vector<std::string> rest;
  size_t at = 0;
  // The bound is inclusive, so text ending in a newline yields one last empty line. Trailing
  // newlines are stripped from the joined result below, so that line leaves no trace.
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(at, nl - at);
    if (!mark.empty() && hasPrefix(line, prefix)) {
      proxy.push_back(line.substr(prefix.size()));
    } else {
      rest.push_back(line);
    }
    at = nl + 1;
  }
  other = joinStrings(rest, "\n");
  while (!other.empty() && other.back() == '\n') other.pop_back();
}

bool isWakeNotice(const std::string& line) { return line.find("Waking it") != std::string::npos; }

bool proxyWoke(const std::vector<std::string>& proxy) {
  for (const std::string& l : proxy) {
    if (isWakeNotice(l)) return true;
  }
  return false;
}

bool proxyReady(const std::vector<std::string>& proxy) {
  for (const std::string& l : proxy) {
    if (trimSpace(l) == "ready.") return true;
  }
  return false;
}

// Searches from the end, since the last real message is the one closest to the failure. Blank
// lines, "ready.", wake notices and progress lines ending in an ellipsis are skipped; an empty
// result means the proxy gave no reason and the caller has to look at ssh's own output.
std::string proxyRefusal(const std::vector<std::string>& proxy) {
  for (auto it = proxy.rbegin(); it != proxy.rend(); ++it) {
    std::string l = trimSpace(*it);
    if (l.empty() || l == "ready." || hasSuffix(l, "\u2026") || isWakeNotice(l)) continue;
    return l;
  }
  return {};
}

// Returns the first line that is not blank, trimmed, or an empty string when there is none.
// Callers test for empty and put their own wording in its place.
std::string firstLine(const std::string& text) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    std::string line = trimSpace(text.substr(at, nl - at));
    if (!line.empty()) return line;
    at = nl + 1;
  }
  return {};
}

// Inside single quotes a POSIX shell expands nothing, so only the quote itself needs care: it
// closes the string, adds an escaped quote and opens it again. For example, it's becomes
// 'it'\''s'. An empty text still gives '', which is one argument.
std::string shellArg(const std::string& text) {
  std::string s = "'";
  for (char c : text) {
    if (c == '\'') {
      s += "'\\''";
    } else {
      s += c;
    }
  }
  return s + "'";
}

// The folder that must exist before the file is written: "/etc/hosts" gives "/etc", "/hosts" gives
// "/" and "notes.txt" gives ".". A slash at position 0 is handled apart, as cutting there would
// leave an empty name.
std::string remoteDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash >= 1) return path.substr(0, slash);
  return hasPrefix(path, "/") ? "/" : ".";
}

// Produces two forms of the path: commandPath goes into the remote command, shownPath into
// messages and results. Both are set only on success.
Error mcpRemotePath(const std::string& arg, std::string& commandPath, std::string& shownPath) {
  const std::string p = trimSpace(arg);
  if (p.empty()) return newError("say which file");
  if (p.find('\n') != std::string::npos || p.find('\r') != std::string::npos) {
    return newError("that path has a line break in it");
  }
  if (p == "~" || p == "~/") return newError("~ is the home folder itself \u2014 name a file in it");
  if (hasPrefix(p, "~/")) {
    // shellArg quotes the path, and a quoted ~ is not expanded by the shell. A command run over
    // ssh starts in the home folder, so "~/notes.txt" is sent as the relative "notes.txt" and
    // still shown as typed.
    commandPath = p.substr(2);
    shownPath = p;
    return {};
  }
  if (hasPrefix(p, "~")) {
    return newError(p +
                    " names another account's home folder, which cannot be resolved from here \u2014 write the "
                    "path out from / instead");
  }
  commandPath = shownPath = p;
  return {};
}

// The text form of a finished run, for any exit status. The wake notice comes first because it
// tells the reader that billing has started.
std::string renderMCPRun(const McpRun& run, const McpBox& box) {
  std::string s;
  if (run.woke) s += box.label() + " was asleep and is now running, billed from now.\n\n";
  s += run.exitCode != 0 ? "It exited " + std::to_string(run.exitCode) + ".\n" : "It ran and exited 0.\n";
  if (run.dropped > 0) {
    // Rounds up, so dropping a single byte is reported as 1 KB and 1025 bytes as 2 KB, not as 0
    // and 1.
    s += "\nThe last 64 KB of what it printed (" + std::to_string((run.dropped + 1023) / 1024) +
         " KB before this was dropped):\n" + run.out + "\n";
  } else if (!run.out.empty()) {
    s += "\nIt printed:\n" + run.out + "\n";
  }
  if (!run.err.empty()) s += "\nOn its error output:\n" + run.err + "\n";
  if (run.out.empty() && run.err.empty()) s += "\nIt printed nothing.\n";
  return s;
}

// --- the target -------------------------------------------------------------------

Error mcpPickMachine(const std::vector<MachineView>& machines, const std::string& name, const Workstation& ws,
                     McpBox& out) {
  out.workspace = ws;
  // The name ends up next to ssh's destination: one that starts with "-"
  // could be read as an option.
  if (hasPrefix(name, "-")) return newError("ssh cannot be given a machine called " + quote(name));
  for (const MachineView& m : machines) {
    if (m.machine.name != name) continue;
    if (m.machine.status != "running") {
      return newError(name + " is " + m.machine.status +
                      ", so it has no address to reach. Resuming it is pelora_resume_machine, and it bills from the "
                      "minute it runs");
    }
    out.target = out.machine = name;
    // The host may be empty when no ssh details came with the machine. mcpSSHConfig then leaves
    // finding the destination to machineSSHDestination.
    out.host = m.ssh ? m.ssh->hostname : std::string();
    return {};
  }
  const std::string label = mcpWorkspaceName(ws);
  if (machines.empty()) {
    return newError(label + " has no machines attached \u2014 leave the machine out to reach the workspace itself");
  }
  std::vector<std::string> names;
  for (const MachineView& m : machines) names.push_back(m.machine.name);
  return newError(label + " has no machine called " + name + "; it has " + joinStrings(names, ", "));
}

// Turns the workspace and machine arguments into a box. Without a machine the target is the slug
// plus the host suffix, or the alias when there is no slug; with one, the machine must be found in
// that workspace's list.
Error mcpResolveBox(const Context& ctx, const McpArgs& args, McpBox& out) {
  Workstation ws;
  if (Error e = mcpWorkspace(ctx, args.workspace, ws)) return e;
  if (args.machine.empty()) {
    out.workspace = ws;
    // Clearing the name marks the box as the workspace, which is what label() and mcpSSHConfig
    // test.
    out.machine.clear();
    out.target = !ws.slug.empty() ? ws.slug + workspaceHostSuffix() : alias(ws);
    return {};
  }
  MachineList list;
  if (Error e = listMachines(ctx, ws, list)) return e;
  return mcpPickMachine(list.machines, args.machine, ws, out);
}

// --- running ssh -------------------------------------------------------------------

Error mcpSSHConfig(const Context& ctx, const McpBox& box, std::string& path, std::string& destination) {
  // The config path is the same for both kinds of box and is handed back for ssh's -F option. The
  // rest of the function settles which host name in that file to use.
  if (Error e = generatedSSHConfigPath(path)) return e;
  const auto noAddress = [&box] {
    return newError(box.label() +
                    " has no SSH address yet \u2014 a machine that has only just been attached gets one when it "
                    "comes up, in a minute or two");
  };
  if (!box.machine.empty()) {
    // A machine goes by its own host name: its bare name may also be a
    // workspace alias in the config, and that block wakes the workspace.
    MachineView known;
    known.machine.name = box.machine;
    if (!box.host.empty()) {
      known.ssh.emplace();
      known.ssh->hostname = box.host;
    }
    if (Error e = machineSSHDestination(ctx, path, box.workspace, known, destination, mcpRefreshSSHConfig)) {
      return newError("the ssh config does not know " + box.label() + " yet, and rewriting it failed: " + e.text());
    }
    if (destination.empty()) return noAddress();
    return {};
  }
  // A workspace without a slug goes by the name its own block carries: its
  // alias may be another block's (a machine's of that name) or left out.
  const auto known = [&] {
    // Looked up afresh on each call, because the config may have been rewritten in between. An
    // empty result counts as not known.
    if (box.workspace.slug.empty()) destination = sshConfigWorkspaceHost(path, box.workspace.id);
    return !destination.empty() && sshConfigKnows(path, destination);
  };
  destination = box.target;
  if (hasPrefix(destination, "-")) return newError("ssh cannot be given " + quote(destination) + " as a destination");
  if (known()) return {};
  // The config is rewritten only after the first lookup fails, so a known workspace costs no
  // refresh. The second lookup then tells a stale file from a workspace that has no address yet.
  if (Error e = mcpRefreshSSHConfig(ctx)) {
    return newError("the ssh config does not know " + box.label() + " yet, and rewriting it failed: " + e.text());
  }
  if (!known()) return noAddress();
  return {};
}

// Called when ssh itself failed and the proxy gave no reason. A refused key gets its own message
// because calling again will not help until a key is registered; the search covers the whole text,
// as the refusal need not be on the first line.
Error mcpSSHFailure(const std::string& stderrText, const McpBox& box) {
  std::string reason = firstLine(stderrText);
  if (reason.empty()) reason = "ssh gave no reason";
  if (toLowerAscii(stderrText).find("permission denied") != std::string::npos) {
    return newError(box.label() + " refused this computer's key (" + reason +
                    "). Registering one is `pelora ssh setup`, run in a terminal on this computer \u2014 the customer "
                    "has to do that themselves, once");
  }
  return newError("could not reach " + box.label() + " over SSH: " + reason);
}

// Runs one command on the box and fills out. An error means the run could not be completed; a
// command that ran and failed returns no error and leaves its status in out.exitCode, which
// callers must check. A null input gives the command an empty standard input, as does an empty
// string.
Error mcpSSH(const Context& ctx, const std::string& command, const std::string* input, const McpBox& box, McpRun& out) {
  std::string config, destination;
  if (Error e = mcpSSHConfig(ctx, box, config, destination)) return e;
  auto [limited, release] = withTimeout(ctx, kMcpSSHLimit);
  // Releases the timeout on every return path below, including the early error returns.
  struct Release {
    CancelFunc& f;
    ~Release() { f(); }
  } releaseOnExit{release};

  // The proxy ssh starts marks its own lines with this token; a remote
  // program's "pelora: " lines stay in its output.
  std::string random, mark;
  if (Error e = randomBytes(16, random)) return wrapError("could not run ssh: ", e);
  // Each byte becomes two hex digits, high half first, so 0xa7 gives "a7" and the 16 bytes give a
  // mark of 32 characters.
  for (unsigned char c : random) {
    mark += "0123456789abcdef"[c >> 4];
    mark += "0123456789abcdef"[c & 15];
  }
  ProcessOptions o;
  o.env.push_back({kProxyMarkVariable, mark});
  // BatchMode stops ssh from asking for a password or passphrase, which nobody could answer here.
  // The "--" ends its options, and command goes as one argument that the remote shell parses, so
  // callers quote paths with shellArg.
  o.argv = {"ssh", "-F", config, "-o", "BatchMode=yes", "--", destination, command};
  o.in = o.out = o.err = ProcessOptions::Stream::Pipe;
  Process p;
  if (Error e = Process::start(o, p)) return wrapError("could not run ssh: ", e);
  TailWriter so(kMcpStreamCap), se(kMcpStreamCap);
  int code = -1;
  Error waited = drainAndWait(limited, p, input, so, se, code);
  std::vector<std::string> proxy;
  // This has to come before any of the checks below, as they use the proxy's lines to tell a wake
  // or a refusal from a failed command. out.err keeps what is left.
  splitProxyChatter(se.str(), mark, out.err, proxy);
  out.woke = proxyWoke(proxy);
  out.out = so.str();
  out.dropped = so.dropped();
  out.exitCode = code;
  // An error while the limited context is still live is a failure to run ssh. Once that context
  // has ended, the checks below decide whether the time limit or the caller was the cause.
  if (waited && !limited.err()) return wrapError("could not run ssh: ", waited);
  if (limited.err() && !ctx.err()) {
    // The limit counts the wake too: a workspace that was still coming up is
    // not a command that ran too long.
    if (out.woke && !proxyReady(proxy)) {
      return newError(box.label() + " is still waking \u2014 call again");
    }
    return newError(shorten(command) + " did not finish within two minutes on " + box.label() +
                    ", so it was stopped here \u2014 it may still be running there. Work that takes longer belongs in "
                    "a job: pelora_submit_job runs it on a machine, survives this conversation ending, and "
                    "pelora_job_log says what it printed");
  }
  if (ctx.err()) return ctx.err();
  // ssh exits with 255 for its own errors and otherwise passes on the remote command's status. The
  // proxy's last message is preferred, since it is more specific than what ssh says when its proxy
  // goes away.
  if (code == 255) {
    const std::string refusal = proxyRefusal(proxy);
    if (!refusal.empty()) return newError(refusal);
    return mcpSSHFailure(out.err, box);
  }
  return {};
}

// --- the tools -------------------------------------------------------------------

Error runMCPExecTool(const Context& ctx, const std::string& name, const McpArgs& args, McpToolResult& out) {
  if (name == "pelora_exec") {
    if (trimSpace(args.command).empty()) return newError("say what to run");
    McpBox box;
    if (Error e = mcpResolveBox(ctx, args, box)) return e;
    McpRun run;
    // A nonzero exit status is still a successful tool call here: the status and both streams go
    // back as the answer. The file tools below turn it into an error instead.
    if (Error e = mcpSSH(ctx, args.command, nullptr, box, run)) return e;
    McpExecOut data;
    data.box = box.label();
    data.command = args.command;
    data.exit_code = run.exitCode;
    data.stdout_ = run.out;
    data.stderr_ = run.err;
    data.truncated = run.dropped > 0;
    out.text = renderMCPRun(run, box);
    out.structured = structured(data);
    return {};
  }
  if (name == "pelora_read_file") {
    std::string path, shown;
    if (Error e = mcpRemotePath(args.path, path, shown)) return e;
    McpBox box;
    if (Error e = mcpResolveBox(ctx, args, box)) return e;
    McpRun run;
    // 65537 is one byte more than 64 KB. With the stream cap at the 64 KB the messages name, a
    // larger file makes run.dropped positive, while one of exactly 65536 bytes arrives whole and
    // is not called truncated.
    if (Error e = mcpSSH(ctx, "tail -c 65537 -- " + shellArg(path), nullptr, box, run)) return e;
    if (run.exitCode != 0) return newError("could not read " + shown + " on " + box.label() + ": " + run.failure());
    McpReadFileOut data;
    data.box = box.label();
    data.path = shown;
    data.content = run.out;
    data.truncated = run.dropped > 0;
    if (data.truncated) {
      out.text = "The last 64 KB of " + shown + ", which is larger than that:\n\n" + run.out;
    } else if (run.out.empty()) {
      out.text = shown + " is empty.";
    } else {
      out.text = run.out;
    }
    out.structured = structured(data);
    return {};
  }
  if (name == "pelora_write_file") {
    std::string path, shown;
    if (Error e = mcpRemotePath(args.path, path, shown)) return e;
    McpBox box;
    if (Error e = mcpResolveBox(ctx, args, box)) return e;
    McpRun run;
    // The && keeps cat from running when the folder cannot be made. The content travels over
    // standard input, so it needs no quoting, and cat finishes when the feeder closes the pipe;
    // empty content creates an empty file.
    const std::string cmd = "mkdir -p -- " + shellArg(remoteDir(path)) + " && cat > " + shellArg(path);
    if (Error e = mcpSSH(ctx, cmd, &args.content, box, run)) return e;
    if (run.exitCode != 0) return newError("could not write " + shown + " on " + box.label() + ": " + run.failure());
    McpWriteFileOut data;
    data.box = box.label();
    data.path = shown;
    data.bytes = static_cast<int64_t>(args.content.size());
    out.text = "Wrote " + std::to_string(args.content.size()) + " bytes to " + shown + " on " + box.label() + ".\n";
    out.structured = structured(data);
    return {};
  }
  if (name == "pelora_job_log") return mcpJobLog(ctx, args, out);
  return newError("no such tool: " + name);
}

}  // namespace pelora::cli
