// Child processes with piped standard streams. The child runs without a
// window of its own; its pipes close with the ChildProcess object.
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
  // The child's environment as NAME=VALUE entries, each ended by a NUL and
  // the block by one more NUL. Empty: the child inherits ours.
  std::wstring environment_block;
  // Empty: our current folder.
  std::filesystem::path working_directory;
  bool redirect_stdin = true;   // else /dev/null
  bool redirect_stdout = true;  // else /dev/null
  bool redirect_stderr = true;  // else /dev/null
};

struct ProcessResult {
  int exit_code = -1;
  std::string standard_output;
  std::string standard_error;
  bool timed_out = false;  // killed at the deadline
};

class ChildProcess {
 public:
  ChildProcess(std::nullptr_t = nullptr) noexcept;
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();  // closes the pipes; a running child is left to run

  // Starts the child. Raises hresult_error when it cannot be started (a
  // missing program included).
  static ChildProcess Start(const ProcessStartInfo& info);
  // Runs the child to its end: writes `input` to its standard input, closes
  // it, and collects both outputs. With a timeout, a child still running at
  // the deadline is killed (timed_out set).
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

  explicit operator bool() const noexcept { return static_cast<bool>(impl_); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits an environment block into its entries.
std::vector<std::wstring> SplitEnvironmentBlock(std::wstring_view block);
// Our own environment as entries (NAME=VALUE).
std::vector<std::wstring> CurrentEnvironment();

}  // namespace pelora::platform
