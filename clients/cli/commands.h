// The program's entry and dispatch, and how command handlers join it.
//
// One process runs one command. A handler takes the command context and the
// words after its command word, writes data to standard output and messages
// to standard error, and returns an Error (or success) to the entry, which
// prints "pelora: <text>" and picks the exit code.
//
// Handlers of the command table are registered by name from the file that
// defines them (the pelora executable and the test executable link the
// whole library, so a file-level registration always runs):
//
//   Error listCommand(const Context& ctx, const std::vector<std::string>& words);
//   static const CommandRegistration kList("list", listCommand);
//
// Names: "list", "pause", "resume", "disk", "run", "spend", "invoices",
// "billing", "machine", "env", "apps", "job", "org", "mcp", "open", and for
// the ssh sub-commands "ssh setup" (words: {label}), "ssh config" (no words)
// and "ssh proxy" (words: {workspace, port}). A command whose handler is not
// in this build fails with a clear error instead of the usage text.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/context.h"
#include "cli/errors.h"

namespace pelora::cli {

using CommandHandler = std::function<Error(const Context& ctx, const std::vector<std::string>& words)>;

struct CommandRegistration {
  CommandRegistration(std::string name, CommandHandler handler);
};
// The registered handler of a name, or empty.
CommandHandler findCommand(const std::string& name);

// Replaces a command's error before it is printed (used for explaining a
// refusal for exhausted prepaid credit). At most one is registered.
using ErrorExplainer = std::function<Error(const Context& ctx, const Error& err)>;
struct ErrorExplainerRegistration {
  explicit ErrorExplainerRegistration(ErrorExplainer explainer);
};

// The value of --org for the whole run; empty when none was given. Set by
// run() before any handler starts, read-only afterwards.
const std::string& orgFlag();

// Removes every --org option: "--org" <value> (a missing value, or one that
// begins with "-", is an error) and "--org=<value>"; the last one wins; the
// value is trimmed.
Error extractOrgFlag(const std::vector<std::string>& words, std::vector<std::string>& rest, std::string& org);

// 0 for success, 130 for (a wrap of) errCanceled(), a JobExitError's code
// from 1 to 255, else 1.
int exitCodeFor(const Error& err);

// Removes --org, sets orgFlag and runs the command of the first word.
Error run(const Context& ctx, const std::vector<std::string>& words);

// The whole process: signals, usage report, run, error line, exit code.
// args are the words after the program name.
int runMain(const std::vector<std::string>& args);

// The usage text (87 lines), written to standard error by help and errors.
const std::string& usageText();

// Commands that live in the dispatcher.
Error logoutCommand(const Context& ctx);
Error whoamiCommand();
Error sshCommand(const Context& ctx, const std::vector<std::string>& words);
// The label of `ssh setup` (words start at "setup"): the word after the last
// "--label" that has one; empty without.
std::string sshSetupLabel(const std::vector<std::string>& words);
Error authCommand(const Context& ctx, const std::vector<std::string>& words, int inFd);
// `auth import`: {"refresh_token": "..."} on inFd becomes saved credentials.
// The hand-over is read up to the end of its JSON value and no further, at
// most kMaxHandover bytes of it, giving way to ctx while it waits.
Error authImport(const Context& ctx, int inFd);
inline constexpr size_t kMaxHandover = size_t(64) << 10;

}  // namespace pelora::cli
