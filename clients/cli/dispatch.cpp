#include <functional>
#include <iostream>
#include <map>
#include <mutex>

#include <unistd.h>

#include "cli/auth.h"
#include "cli/commands.h"
#include "cli/help.h"
#include "cli/output.h"
#include "cli/signals.h"
#include "cli/ssh_proxy.h"
#include "cli/telemetry.h"
#include "cli/text.h"

namespace pelora::cli {

// --- registrations ------------------------------------------------------------

namespace {

std::map<std::string, CommandHandler>& handlers() {
  static std::map<std::string, CommandHandler> h;
  return h;
}

ErrorExplainer& explainer() {
  static ErrorExplainer e;
  return e;
}

std::string g_orgFlag;
// Set when the dispatcher answered the line itself (help, an unknown flag):
// the command did not run, so it is not reported.
bool g_answered = false;
// Set when what the line asked for is written to standard error (the usage
// text): writing it is then the command's result.
bool g_outputOnStderr = false;

void writeUsage(const std::string& text) {
  g_outputOnStderr = true;
  std::cerr << text;
}

// Binds Ctrl-C and SIGTERM to the command's context; set by runMain. Only a
// command that may wait (on the network, a child, the browser, its input)
// pays for the binding's thread: help, the usage text, argument errors and
// the commands that only read a local file end too soon to need it.
std::function<void()> g_bindSignals;

void commandMayWait() {
  if (!g_bindSignals) return;
  std::function<void()> bind = std::move(g_bindSignals);
  g_bindSignals = nullptr;
  bind();
}

}  // namespace

CommandRegistration::CommandRegistration(std::string name, CommandHandler handler) {
  handlers()[std::move(name)] = std::move(handler);
}

CommandHandler findCommand(const std::string& name) {
  auto it = handlers().find(name);
  return it == handlers().end() ? CommandHandler() : it->second;
}

ErrorExplainerRegistration::ErrorExplainerRegistration(ErrorExplainer e) { explainer() = std::move(e); }

const std::string& orgFlag() { return g_orgFlag; }

// --- --org ----------------------------------------------------------------------

Error extractOrgFlag(const std::vector<std::string>& words, std::vector<std::string>& rest, std::string& org) {
  rest.clear();
  org.clear();
  std::string value;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      // What follows belongs to someone else (a job's command), --org too.
      rest.insert(rest.end(), words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
      break;
    }
    if (w == "--org") {
      if (i + 1 >= words.size() || (!words[i + 1].empty() && words[i + 1][0] == '-')) {
        rest.clear();
        return newError("--org needs an organization's name or id (`pelora org` lists them)");
      }
      value = words[++i];
    } else if (hasPrefix(w, "--org=")) {
      value = w.substr(6);
    } else {
      rest.push_back(w);
    }
  }
  org = trimSpace(value);
  return {};
}

int exitCodeFor(const Error& err) {
  if (!err) return 0;
  if (isError(err, errCanceled())) return 130;
  if (auto* job = errorAs<JobExitError>(err)) {
    if (job->code >= 1 && job->code <= 255) return job->code;
  }
  return 1;
}

// --- commands of the dispatcher ---------------------------------------------------

Error logoutCommand(const Context& ctx) {
  // It may wait for another pelora's save: Ctrl-C and SIGTERM must end that.
  commandMayWait();
  if (Error e = clearTokens(ctx)) return e;
  std::cerr << "Signed out.\n";
  return {};
}

Error whoamiCommand() {
  Tokens t;
  if (Error e = loadTokens(t)) return e;
  // What no command can use any more is no sign-in (every call would say so).
  if (!stillSignedIn(t)) return errNotSignedIn();
  std::string name = accountName(t);
  if (name.empty()) {
    std::cerr << kNoAccountName << "\n";
    return {};
  }
  std::cout << name << "\n";
  return {};
}

namespace {

Error runRegistered(const std::string& name, const Context& ctx, const std::vector<std::string>& words) {
  CommandHandler h = findCommand(name);
  if (!h) return newError("`pelora " + name + "` is not part of this build of pelora");
  commandMayWait();
  return h(ctx, words);
}

}  // namespace

std::string sshSetupLabel(const std::vector<std::string>& words) {
  std::string label;
  for (size_t i = 1; i + 1 < words.size(); ++i) {
    if (words[i] == "--label") label = words[i + 1];
  }
  return label;
}

Error sshCommand(const Context& ctx, const std::vector<std::string>& words) {
  if (words.empty()) return newError("usage: pelora ssh config | pelora ssh proxy <workspace> <port>");
  const std::string& sub = words[0];
  if (sub == "setup") return runRegistered("ssh setup", ctx, {sshSetupLabel(words)});
  if (sub == "config") return runRegistered("ssh config", ctx, {});
  if (sub == "proxy") {
    if (words.size() < 2) return newError("usage: pelora ssh proxy <workspace> <port>");
    return runRegistered("ssh proxy", ctx, {words[1], words.size() > 2 ? words[2] : std::string()});
  }
  return newError("unknown ssh command " + quote(sub));
}

Error authCommand(const Context& ctx, const std::vector<std::string>& words, int inFd) {
  if (!words.empty() && words[0] == "import") {
    commandMayWait();
    return authImport(ctx, inFd);
  }
  return newError("usage: pelora auth import   (reads {\"refresh_token\": \"...\"} on stdin)");
}

// --- dispatch ---------------------------------------------------------------------

Error run(const Context& ctx, const std::vector<std::string>& all) {
  std::vector<std::string> words;
  std::string org;
  if (Error e = extractOrgFlag(all, words, org)) return e;
  g_orgFlag = org;
  if (words.empty()) {
    writeUsage(usageText());
    return {};
  }
  const std::string& cmd = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());

  if (cmd == "-h" || cmd == "--help") {
    writeUsage(usageText());
    return {};
  }
  if (cmd == "help") {
    g_answered = true;
    g_outputOnStderr = true;
    return helpCommand(rest);
  }
  bool answered = false;
  Error wordsErr = checkCommandWords(words, answered);
  if (answered) {
    g_answered = true;
    // A help word's answer is the command's help, on standard error.
    if (!wordsErr) g_outputOnStderr = true;
    return wordsErr;
  }
  if (cmd == "logout") return logoutCommand(ctx);
  if (cmd == "whoami") return whoamiCommand();
  const std::string name = canonicalCommand(cmd);
  if (cmd == "login") {
    commandMayWait();
    return login(ctx);
  }
  if (cmd == "ssh") return sshCommand(ctx, rest);
  if (cmd == "auth") return authCommand(ctx, rest, STDIN_FILENO);
  if (name.empty()) {
    std::cerr << usageText();
    return newError("unknown command " + quote(cmd));
  }
  // `list` takes no words: further words are ignored.
  if (name == "list") rest.clear();
  return runRegistered(name, ctx, rest);
}

int runMain(const std::vector<std::string>& args) {
  ContextWithCancel cc = withCancel(Context());
  // Output waiting for a reader that stopped reading gives way to Ctrl-C
  // and SIGTERM as every other wait does.
  ContextWakeFd outputWake(cc.ctx);
  StandardStreams streams;
  streams.wakeOn(outputWake.fd());
  std::optional<SignalBinding> binding;
  g_bindSignals = [&binding, &cc] { binding.emplace(bindSignals(std::move(cc.cancel))); };
  const Context& ctx = cc.ctx;
  std::vector<std::string> reported;
  std::string ignoredOrg;
  if (extractOrgFlag(args, reported, ignoredOrg)) reported.clear();
  std::optional<CommandReport> report = beginCommandReport(reported);

  Error err = run(ctx, args);
  if (err && explainer()) err = explainer()(ctx, err);
  // What the command wrote is its result: output that could not be written
  // is a failure, whatever the command made of it. (A command that failed
  // already keeps its own error.)
  if (!err) err = streams.finishOutput();
  if (!err && g_outputOnStderr) err = streams.finishError();
  int code = exitCodeFor(err);
  g_bindSignals = nullptr;
  if (binding) binding->release();
  // Under ssh the proxy's last word is marked like its other lines.
  // An error may carry what the service sent (a name, a refusal's text):
  // none of it may drive a terminal, and none of it may start a line of its
  // own, which would read as a line of ours. Only a text of several lines
  // of our own (a usage text) keeps its breaks. One write, so that it stays
  // one line beside a child's (the browser's) own words.
  if (err && code != 130) {
    const std::string text = isMultilineError(err) ? serviceText(err.text()) : serviceLine(err.text());
    std::cerr << (proxyMark() + "pelora: " + text + "\n");
  }
  std::cerr.flush();
  if (report && !g_answered) report->finish(code);
  return code;
}

}  // namespace pelora::cli
