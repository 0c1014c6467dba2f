// Child processes with piped standard streams, bound to a context: when the
// context ends before the child does, the child is killed.
//
//   ProcessOptions o;
//   o.argv = {"ssh-keygen", "-t", "ed25519", "-f", path, "-N", ""};
//   o.out = o.err = ProcessOptions::Stream::Pipe;
//   RunResult r;
//   Error e = runProcess(ctx, o, /*input=*/"", r);   // e: start failure,
//                                                    // ExitStatusError, or
//                                                    // the context's end
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/context.h"
#include "cli/errors.h"

namespace pelora::cli {

struct ProcessOptions {
  enum class Stream { Inherit, Null, Pipe };
  // argv[0] is looked up on PATH when it holds no "/".
  std::vector<std::string> argv;
  Stream in = Stream::Inherit, out = Stream::Inherit, err = Stream::Inherit;
  // Variables set (or replaced) in the child's environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::string dir;  // working folder; empty for ours
};

// The child ran to its end with a non-zero status ("exit status 3"), or was
// ended by a signal ("signal: killed", code -1).
class ExitStatusError : public ErrorValue {
 public:
  ExitStatusError(int code, std::string text) : code(code), text_(std::move(text)) {}
  std::string text() const override { return text_; }
  int code;

 private:
  std::string text_;
};

class Process {
 public:
  Process() = default;
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills a child that is still running and reaps it.
  ~Process();

  static Error start(const ProcessOptions& opts, Process& out);

  // The parent's ends of piped streams; -1 when not piped (or closed).
  int stdinFd() const { return in_; }
  int stdoutFd() const { return out_; }
  int stderrFd() const { return err_; }
  void closeStdin();
  // Hands the write end of the child's standard input to the caller, who
  // closes it: this process no longer does.
  int takeStdin() { return std::exchange(in_, -1); }
  int pid() const { return pid_; }

  // Waits for the child to end. When ctx ends first, the child is killed and
  // the error wraps ctx.err(). exitCode is the child's status, or -1.
  Error wait(const Context& ctx, int& exitCode);
  // Ends the child at once (SIGKILL); wait() still reaps it.
  void kill();
  bool exited() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int pid_ = -1, in_ = -1, out_ = -1, err_ = -1;
};

struct RunResult {
  std::string out, err;
  int exitCode = -1;
};
// Starts the child, writes input to its piped standard input (then closes
// it), drains piped output streams concurrently (each kept up to `cap`
// bytes, the rest read and dropped), and waits.
Error runProcess(const Context& ctx, const ProcessOptions& opts, std::string_view input, RunResult& result,
                 size_t cap = 16 << 20);

// The full path of an executable found on PATH, or empty.
std::string lookPath(std::string_view name);

// Starts a program without waiting for it (its end is reaped in the
// background).
Error startDetached(const std::vector<std::string>& argv);

}  // namespace pelora::cli
