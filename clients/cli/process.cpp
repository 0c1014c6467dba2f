#include "cli/process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/files.h"
#include "cli/text.h"

extern char** environ;

namespace pelora::cli {

struct Process::State {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
};

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    state_ = std::move(o.state_);
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
  }
  return *this;
}

Process::~Process() {
  if (state_) {
    kill();
    std::unique_lock lk(state_->m);
    state_->cv.wait(lk, [&] { return state_->done; });
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

std::string lookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  if (!path) return {};
  for (const std::string& dir : splitString(path, ':')) {
    std::string full = joinPath(dir.empty() ? "." : dir, name);
    struct stat st {};
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return full;
  }
  return {};
}

Error Process::start(const ProcessOptions& opts, Process& out) {
  if (opts.argv.empty()) return newError("no program to start");
  std::string prog = lookPath(opts.argv[0]);
  if (prog.empty()) return newError("exec: " + quote(opts.argv[0]) + ": executable file not found in $PATH");

  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  ProcessOptions::Stream modes[3] = {opts.in, opts.out, opts.err};
  auto closeAll = [&] {
    for (auto& p : pipes) {
      for (int& fd : p) {
        if (fd >= 0) close(fd);
        fd = -1;
      }
    }
  };
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == ProcessOptions::Stream::Pipe && pipe2(pipes[i], O_CLOEXEC) != 0) {
      int code = errno;
      closeAll();
      return fileError("pipe", prog, code);
    }
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == ProcessOptions::Stream::Pipe) {
      posix_spawn_file_actions_adddup2(&fa, i == 0 ? pipes[i][0] : pipes[i][1], i);
    } else if (modes[i] == ProcessOptions::Stream::Null) {
      posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  // The child gets its three standard streams and nothing else of ours.
  // Not every descriptor of the process is ours to mark close-on-exec:
  // libcurl's kept multi handles hold a socket pair each for their wake-ups,
  // made without that flag, and a child (ssh, a job's command, the browser)
  // would hold them for as long as it runs.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    std::string_view key = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : opts.env) replaced = replaced || k == key;
    if (!replaced) envStore.emplace_back(kv);
  }
  for (const auto& [k, v] : opts.env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStore) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvStore = opts.argv;
  std::vector<char*> argv;
  for (auto& s : argvStore) argv.push_back(s.data());
  argv.push_back(nullptr);

  // The child starts with default signal handling, whatever ours is now.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    return wrapError("", fileError("start", prog, rc));
  }
  Process p;
  p.pid_ = pid;
  p.in_ = pipes[0][1];
  p.out_ = pipes[1][0];
  p.err_ = pipes[2][0];
  for (int i = 0; i < 3; ++i) {
    int childEnd = i == 0 ? pipes[i][0] : pipes[i][1];
    if (childEnd >= 0) close(childEnd);
  }
  p.state_ = std::make_shared<State>();
  std::thread([st = p.state_, pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lk(st->m);
      st->done = true;
      st->status = status;
    }
    st->cv.notify_all();
  }).detach();
  out = std::move(p);
  return {};
}

void Process::closeStdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Process::kill() {
  if (!state_) return;
  std::lock_guard lk(state_->m);
  // Only signal a child that has not been reaped: its pid is still ours.
  if (!state_->done) ::kill(pid_, SIGKILL);
}

bool Process::exited() const {
  if (!state_) return true;
  std::lock_guard lk(state_->m);
  return state_->done;
}

Error Process::wait(const Context& ctx, int& exitCode) {
  exitCode = -1;
  if (!state_) return newError("process not started");
  auto st = state_;
  // Under the lock: a wake given between the waiter's look at ctx and its
  // wait would be lost.
  DoneSubscription sub = ctx.onDone([st] {
    std::lock_guard l(st->m);
    st->cv.notify_all();
  });
  bool killed = false;
  std::unique_lock lk(st->m);
  for (;;) {
    if (st->done) break;
    if (!killed && ctx.done()) {
      ::kill(pid_, SIGKILL);
      killed = true;
    }
    st->cv.wait(lk);
  }
  int status = st->status;
  lk.unlock();
  sub.reset();
  if (killed) return wrapError("", ctx.err());
  if (WIFEXITED(status)) {
    exitCode = WEXITSTATUS(status);
    if (exitCode == 0) return {};
    return Error(std::make_shared<ExitStatusError>(exitCode, "exit status " + std::to_string(exitCode)));
  }
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string name = sig == SIGKILL   ? "killed"
                       : sig == SIGTERM ? "terminated"
                       : sig == SIGINT  ? "interrupt"
                                        : strsignal(sig);
    return Error(std::make_shared<ExitStatusError>(-1, "signal: " + name));
  }
  return Error(std::make_shared<ExitStatusError>(-1, "exit status unknown"));
}

Error runProcess(const Context& ctx, const ProcessOptions& opts, std::string_view input, RunResult& result,
                 size_t cap) {
  Process p;
  if (Error e = Process::start(opts, p)) return e;
  std::thread writer;
  if (p.stdinFd() >= 0) {
    // The writer closes it when done; closed here again, the number could
    // by then be another thread's socket.
    int fd = p.takeStdin();
    std::string data(input);
    // A child that exits without reading makes the write fail instead of
    // ending this process.
    signal(SIGPIPE, SIG_IGN);
    writer = std::thread([fd, data] {
      std::string_view rest(data);
      while (!rest.empty()) {
        ssize_t n = write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      close(fd);
    });
  }
  auto drain = [cap](int fd, std::string& into) {
    char buf[16384];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      size_t room = cap > into.size() ? cap - into.size() : 0;
      into.append(buf, std::min(room, static_cast<size_t>(n)));
    }
  };
  std::thread outReader, errReader;
  if (p.stdoutFd() >= 0) outReader = std::thread(drain, p.stdoutFd(), std::ref(result.out));
  if (p.stderrFd() >= 0) errReader = std::thread(drain, p.stderrFd(), std::ref(result.err));
  Error e = p.wait(ctx, result.exitCode);
  if (outReader.joinable()) outReader.join();
  if (errReader.joinable()) errReader.join();
  if (writer.joinable()) writer.join();
  return e;
}

Error startDetached(const std::vector<std::string>& argv) {
  ProcessOptions o;
  o.argv = argv;
  o.in = ProcessOptions::Stream::Null;
  Process p;
  if (Error e = Process::start(o, p)) return e;
  // Reap it in the background; the process object must not kill it. The
  // context is taken here, not in the thread: a thread that starts once the
  // program is ending would otherwise read the background context after its
  // static has been destroyed.
  std::thread([p = std::move(p), ctx = Context()]() mutable {
    int code;
    p.wait(ctx, code);
  }).detach();
  return {};
}

}  // namespace pelora::cli
