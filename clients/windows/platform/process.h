// Child processes with piped standard streams. The child runs without a
// window of its own; its pipes close with the ChildProcess object.
//
// Each child leads a process group of its own, which stands in for a job
// object with kill-on-close: Terminate and the end of a ChildProcess that was
// started with `kill_on_close` end every process still in the group, so a
// grandchild holding a pipe end cannot keep a reader waiting.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelora::platform {

struct ProcessStartInfo {
  // A path, or a bare name looked up on PATH.
  std::filesystem::path program;
  // The arguments after the program name, each passed as it is (no shell).
  std::vector<std::wstring> arguments;
  // Instead of `arguments`: one whole command line as a Windows program gets
  // it, split into the child's argv by that convention (SplitCommandLine).
  // Its first token becomes argv[0]; the program started is still `program`.
  // Setting both this and `arguments` is an error.
  std::wstring command_line;
  // The child's environment as NAME=VALUE entries, each ended by a NUL and
  // the block by one more NUL. Empty: the child inherits ours.
  std::wstring environment_block;
  // Empty: our current folder.
  std::filesystem::path working_directory;
  bool redirect_stdin = true;   // else /dev/null
  bool redirect_stdout = true;  // else /dev/null
  bool redirect_stderr = true;  // else /dev/null
  // Standard error goes to the standard output pipe (one stream, in the order
  // written); ErrorFd is then -1. Needs redirect_stdout.
  bool combine_output = false;
  // Ending the ChildProcess object ends the child's whole process group.
  // Run also ends the group as soon as the child itself has ended, as a
  // caller closing its job would, so a descendant holding a pipe end cannot
  // hold the run up until its deadline.
  bool kill_on_close = false;
  // Run keeps only the last this many bytes of each output (0: all of it),
  // so a child that writes without end costs no more memory than that.
  size_t output_tail_limit = 0;
};

struct ProcessResult {
  int exit_code = -1;
  std::string standard_output;
  std::string standard_error;
  // The deadline passed before the run was over (the child still ran, or its
  // output was still open); the child's group was ended then.
  bool timed_out = false;
};

class ChildProcess {
 public:
  ChildProcess(std::nullptr_t = nullptr) noexcept;
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // Closes the pipes. A running child is left to run, unless it was started
  // with kill_on_close: then its whole group is ended.
  ~ChildProcess();

  // Starts the child. Raises hresult_error when it cannot be started (a
  // missing program included).
  static ChildProcess Start(const ProcessStartInfo& info);
  // Runs the child to its end: writes `input` to its standard input, closes
  // it, and collects both outputs while it runs. With a timeout, reading and
  // waiting end at the deadline and the child's whole group is ended
  // (timed_out set; a child still running then has exit code 1).
  static ProcessResult Run(const ProcessStartInfo& info, std::string_view input = {},
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  int Id() const;
  // Writes all of data to the child's standard input; false when the pipe is
  // closed (the child ended or closed it).
  bool WriteInput(std::string_view data);
  void CloseInput();
  // Reads what is there, blocking until some data or the end; 0 at the end.
  size_t ReadOutput(char* buf, size_t n);
  size_t ReadError(char* buf, size_t n);
  // Reads one line (without its line break) of standard output; nullopt at the end.
  std::optional<std::string> ReadOutputLine();
  std::optional<std::string> ReadErrorLine();
  // Pipe descriptors for callers that poll (-1 when not redirected).
  int OutputFd() const;
  int ErrorFd() const;

  // Waits for the end; gives the exit code (128 + signal when killed by one).
  int Wait();
  // Waits at most d (real time); the exit code, or nullopt while it runs.
  std::optional<int> WaitFor(std::chrono::milliseconds d);
  bool HasExited();
  // Ends the child at once (SIGKILL). False when it had already ended.
  bool Kill();
  // Ends the child and every process left in its group at once; the child's
  // exit code is then `code` (as TerminateProcess reports it). False when the
  // child had already ended (its own code stays); the rest of the group is
  // ended all the same.
  bool Terminate(int code);

  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits a command line as a Windows program's runtime does: white space
// (space, tab) outside quotes separates; a double quote toggles quoting and
// is dropped; 2n backslashes before a quote give n backslashes, 2n+1 give n
// and a literal quote; other backslashes stay as they are. Every token is
// split alike, the first one included.
std::vector<std::wstring> SplitCommandLine(std::wstring_view command_line);

// Splits an environment block into its entries.
std::vector<std::wstring> SplitEnvironmentBlock(std::wstring_view block);
// Our own environment as entries (NAME=VALUE).
std::vector<std::wstring> CurrentEnvironment();

}  // namespace pelora::platform
