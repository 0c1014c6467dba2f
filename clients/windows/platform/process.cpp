#include "platform/process.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/strings.h"

extern char** environ;

namespace pelora::platform {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void ignore_sigpipe_once() {
  // A child that ends before reading its input must not end us: writes to
  // its pipe then fail with EPIPE instead.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

std::vector<std::wstring> SplitCommandLine(std::wstring_view line) {
  std::vector<std::wstring> out;
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    while (i < n && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= n) break;
    std::wstring token;
    bool quoted = false;
    while (i < n) {
      wchar_t c = line[i];
      if (!quoted && (c == L' ' || c == L'\t')) break;
      if (c == L'\\') {
        size_t run = 0;
        while (i < n && line[i] == L'\\') ++run, ++i;
        if (i < n && line[i] == L'"') {
          token.append(run / 2, L'\\');
          if (run % 2) {
            token.push_back(L'"');
            ++i;
          }
          // An even run leaves the quote to toggle quoting below.
        } else {
          token.append(run, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      token.push_back(c);
      ++i;
    }
    out.push_back(std::move(token));
  }
  return out;
}

std::vector<std::wstring> SplitEnvironmentBlock(std::wstring_view block) {
  std::vector<std::wstring> out;
  size_t i = 0;
  while (i < block.size()) {
    size_t end = block.find(L'\0', i);
    if (end == std::wstring_view::npos) end = block.size();
    if (end == i) break;  // the closing NUL
    out.emplace_back(block.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::vector<std::wstring> CurrentEnvironment() {
  std::vector<std::wstring> out;
  for (char** e = environ; e && *e; ++e) out.push_back(to_wide(*e));
  return out;
}

struct ChildProcess::Impl {
  pid_t pid = -1;
  int pidfd = -1;  // readable once the child has ended (Linux 5.3 on)
  int in = -1, out = -1, err = -1;
  std::mutex mu;
  bool exited = false;  // its status is known; the zombie may still be unreaped
  bool reaped = false;
  bool kill_on_close = false;
  std::optional<int> terminate_code;  // the code Terminate gave it
  int exit_code = -1;
  std::string out_buf, err_buf;  // for line reads

  ~Impl() {
    close_fd(pidfd);
    close_fd(in);
    close_fd(out);
    close_fd(err);
    if (reaped || pid <= 0) return;
    int status = 0;
    if (kill_on_close) {
      // The group goes first, while the unreaped leader still holds its id.
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    // Reap a child that has already ended; one still running is left to run
    // and is reaped by nobody (as a detached process would be).
    ::waitpid(pid, &status, WNOHANG);
  }

  // Records the status without reaping: the leader stays a zombie until this
  // object ends, so its process group id cannot be handed to another process
  // while Terminate may still signal the group. The caller holds mu.
  bool try_wait(bool block = false) {
    if (exited) return true;
    siginfo_t si{};
    int r;
    do {
      si.si_pid = 0;
      r = ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {  // not our child any more (reaped elsewhere)
      exited = reaped = true;
      return true;
    }
    if (si.si_pid != pid) return false;
    exited = true;
    if (si.si_code == CLD_EXITED)
      exit_code = si.si_status;
    else if (terminate_code && si.si_status == SIGKILL)
      exit_code = *terminate_code;
    else
      exit_code = 128 + si.si_status;
    return true;
  }

  static size_t read_some(int fd, char* buf, size_t n) {
    if (fd < 0) return 0;
    for (;;) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return 0;
    }
  }

  static std::optional<std::string> read_line(int fd, std::string& buf) {
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char chunk[4096];
      size_t n = read_some(fd, chunk, sizeof chunk);
      if (n == 0) {
        if (buf.empty()) return std::nullopt;
        std::string line = std::move(buf);
        buf.clear();
        return line;
      }
      buf.append(chunk, n);
    }
  }
};

ChildProcess::ChildProcess(std::nullptr_t) noexcept {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

ChildProcess ChildProcess::Start(const ProcessStartInfo& info) {
  ignore_sigpipe_once();
  if (info.program.empty()) throw hresult_invalid_argument(L"No program to start.");
  if (!info.command_line.empty() && !info.arguments.empty())
    throw hresult_invalid_argument(L"Give either a command line or arguments, not both.");
  if (info.combine_output && !info.redirect_stdout)
    throw hresult_invalid_argument(L"Combined output needs a standard output pipe.");
  const bool separate_err = info.redirect_stderr && !info.combine_output;
  int pin[2] = {-1, -1}, pout[2] = {-1, -1}, perr[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {pin, pout, perr}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if ((info.redirect_stdin && ::pipe2(pin, O_CLOEXEC) != 0) ||
      (info.redirect_stdout && ::pipe2(pout, O_CLOEXEC) != 0) || (separate_err && ::pipe2(perr, O_CLOEXEC) != 0)) {
    int e = errno;
    close_all();
    throw_errno(e, L"Cannot create pipes");
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (info.redirect_stdin)
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (info.redirect_stdout)
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (info.combine_output)
    posix_spawn_file_actions_adddup2(&fa, pout[1], 2);
  else if (separate_err)
    posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string cwd = info.working_directory.string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Only the three standard streams reach the child: a descriptor some other
  // part of this process opened without close-on-exec (or a pipe end another
  // thread is handing to its own child) must not keep a pipe open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling, whatever we ignore.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // The child leads a new process group, which Terminate ends as a whole.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::string program = info.program.string();
  std::vector<std::string> args;
  if (!info.command_line.empty()) {
    for (const auto& a : SplitCommandLine(info.command_line)) args.push_back(to_utf8(a));
    if (args.empty()) args.push_back(program);
  } else {
    args.push_back(program);
    for (const auto& a : info.arguments) args.push_back(to_utf8(a));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> envs;
  std::vector<char*> envp;
  char** env = environ;
  if (!info.environment_block.empty()) {
    for (const auto& e : SplitEnvironmentBlock(info.environment_block)) envs.push_back(to_utf8(e));
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  int rc = program.find('/') == std::string::npos ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), env)
                                                  : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    close_all();
    throw_errno(rc, L"Cannot start " + to_wide(program));
  }
  close_fd(pin[0]);
  close_fd(pout[1]);
  close_fd(perr[1]);
  ChildProcess p;
  p.impl_ = std::make_unique<Impl>();
  p.impl_->pid = pid;
  p.impl_->kill_on_close = info.kill_on_close;
#ifdef SYS_pidfd_open
  p.impl_->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
  p.impl_->in = pin[1];
  p.impl_->out = pout[0];
  p.impl_->err = perr[0];
  return p;
}

int ChildProcess::Id() const { return impl_ ? impl_->pid : -1; }

bool ChildProcess::WriteInput(std::string_view data) {
  if (!impl_ || impl_->in < 0) return false;
  while (!data.empty()) {
    ssize_t n = ::write(impl_->in, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (impl_) close_fd(impl_->in);
}

size_t ChildProcess::ReadOutput(char* buf, size_t n) {
  if (!impl_) return 0;
  if (!impl_->out_buf.empty()) {
    size_t k = std::min(n, impl_->out_buf.size());
    impl_->out_buf.copy(buf, k);
    impl_->out_buf.erase(0, k);
    return k;
  }
  return Impl::read_some(impl_->out, buf, n);
}

size_t ChildProcess::ReadError(char* buf, size_t n) {
  if (!impl_) return 0;
  if (!impl_->err_buf.empty()) {
    size_t k = std::min(n, impl_->err_buf.size());
    impl_->err_buf.copy(buf, k);
    impl_->err_buf.erase(0, k);
    return k;
  }
  return Impl::read_some(impl_->err, buf, n);
}

std::optional<std::string> ChildProcess::ReadOutputLine() {
  return impl_ ? Impl::read_line(impl_->out, impl_->out_buf) : std::nullopt;
}
std::optional<std::string> ChildProcess::ReadErrorLine() {
  return impl_ ? Impl::read_line(impl_->err, impl_->err_buf) : std::nullopt;
}
int ChildProcess::OutputFd() const { return impl_ ? impl_->out : -1; }
int ChildProcess::ErrorFd() const { return impl_ ? impl_->err : -1; }

int ChildProcess::Wait() {
  if (!impl_) return -1;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->try_wait(false)) return impl_->exit_code;
  }
  // Blocks without the lock, so that Terminate from another thread (closing
  // a tunnel while its reader waits here) is not held up. WNOWAIT leaves the
  // status for try_wait to record.
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(impl_->pid), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard lk(impl_->mu);
  impl_->try_wait(false);
  return impl_->exit_code;
}

std::optional<int> ChildProcess::WaitFor(std::chrono::milliseconds d) {
  if (!impl_) return -1;
  const auto end = std::chrono::steady_clock::now() + d;
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    {
      std::lock_guard lk(impl_->mu);
      if (impl_->try_wait(false)) return impl_->exit_code;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1);
    if (impl_->pidfd >= 0) {
      pollfd p{impl_->pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
      continue;
    }
    // Without a process descriptor the end cannot be waited on: poll, backing off.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(step, left));
    if (step < std::chrono::milliseconds(20)) step *= 2;
  }
}

bool ChildProcess::HasExited() {
  if (!impl_) return true;
  std::lock_guard lk(impl_->mu);
  return impl_->try_wait(false);
}

bool ChildProcess::Kill() {
  if (!impl_) return false;
  std::lock_guard lk(impl_->mu);
  if (impl_->try_wait(false)) return false;
  return ::kill(impl_->pid, SIGKILL) == 0;
}

bool ChildProcess::Terminate(int code) {
  if (!impl_) return false;
  std::lock_guard lk(impl_->mu);
  const bool running = !impl_->try_wait(false);
  if (running) impl_->terminate_code = code;
  // Safe while the leader is unreaped: its id still names this group only.
  if (!impl_->reaped) ::kill(-impl_->pid, SIGKILL);
  return running;
}

ProcessResult ChildProcess::Run(const ProcessStartInfo& info, std::string_view input,
                                std::optional<std::chrono::milliseconds> timeout) {
  ProcessStartInfo si = info;
  si.redirect_stdin = true;
  si.redirect_stdout = true;
  si.redirect_stderr = true;
  ChildProcess p = Start(si);
  ProcessResult r;
  const auto deadline =
      timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
  auto ms_left = [&]() -> int64_t {
    if (!timeout) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max<int64_t>(left.count(), 0);
  };
  auto keep_tail = [&](std::string& s) {
    if (si.output_tail_limit && s.size() > si.output_tail_limit) s.erase(0, s.size() - si.output_tail_limit);
  };
  // Feed the input and drain both outputs together, so no pipe fills up.
  ::fcntl(p.impl_->in, F_SETFL, O_NONBLOCK);
  if (input.empty()) p.CloseInput();
  bool group_ended = false;
  for (;;) {
    if (si.kill_on_close && !group_ended && p.HasExited()) {
      // The child is over: what is left of its group goes, as it would with
      // its job; the rest of its output is read to the end.
      group_ended = true;
      p.Terminate(0);
    }
    pollfd fds[4];
    int n = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1;
    if (p.impl_->out >= 0) {
      out_i = n;
      fds[n++] = {p.impl_->out, POLLIN, 0};
    }
    if (p.impl_->err >= 0) {
      err_i = n;
      fds[n++] = {p.impl_->err, POLLIN, 0};
    }
    if (p.impl_->in >= 0) {
      in_i = n;
      fds[n++] = {p.impl_->in, POLLOUT, 0};
    }
    if (n == 0) break;
    const bool watch_exit = si.kill_on_close && !group_ended;
    if (watch_exit && p.impl_->pidfd >= 0) {
      pid_i = n;
      fds[n++] = {p.impl_->pidfd, POLLIN, 0};
    }
    int64_t left = ms_left();
    if (left == 0) {
      r.timed_out = true;
      p.Terminate(1);
      break;
    }
    int wait_ms = left < 0 ? -1 : static_cast<int>(std::min<int64_t>(left, 1000));
    // Without a process descriptor the child's end is seen by looking again.
    if (watch_exit && pid_i < 0) wait_ms = wait_ms < 0 ? 50 : std::min(wait_ms, 50);
    int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    char buf[8192];
    if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t k = ::read(p.impl_->out, buf, sizeof buf);
      if (k > 0) {
        r.standard_output.append(buf, static_cast<size_t>(k));
        keep_tail(r.standard_output);
      } else if (k == 0 || errno != EINTR) {
        close_fd(p.impl_->out);
      }
    }
    if (err_i >= 0 && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t k = ::read(p.impl_->err, buf, sizeof buf);
      if (k > 0) {
        r.standard_error.append(buf, static_cast<size_t>(k));
        keep_tail(r.standard_error);
      } else if (k == 0 || errno != EINTR) {
        close_fd(p.impl_->err);
      }
    }
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLHUP | POLLERR))) {
      if (fds[in_i].revents & (POLLHUP | POLLERR)) {
        p.CloseInput();
      } else {
        ssize_t k = ::write(p.impl_->in, input.data(), input.size());
        if (k > 0)
          input.remove_prefix(static_cast<size_t>(k));
        else if (k < 0 && errno != EAGAIN && errno != EINTR)
          input = {};
        if (input.empty()) p.CloseInput();
      }
    }
  }
  p.CloseInput();
  if (!timeout) {
    r.exit_code = p.Wait();
    return r;
  }
  // A child that closed its outputs but runs on is waited for only up to the
  // deadline too.
  auto code = p.WaitFor(std::chrono::milliseconds(ms_left()));
  if (!code) {
    r.timed_out = true;
    p.Terminate(1);
    code = p.Wait();
  }
  r.exit_code = *code;
  return r;
}

}  // namespace pelora::platform
