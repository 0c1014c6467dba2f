/*
 * Runs a private sshd for one test. Start checks what it needs, adds a throwaway account, makes a
 * host key, then writes a config and forks sshd until a port accepts connections. Keys and
 * programs are added after Start, which empties the key file and creates the program folder. Stop
 * ends the child process, and the destructor calls it before removing the account and the folder.
 */
#include "testing/sshd/sshd.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pelora::testing {

namespace {

// Runs a program (no shell) and waits; returns its exit status or -1.
int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int pipefd[2] = {-1, -1};
  if (out && pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (out) {
      dup2(pipefd[1], 1);
      close(pipefd[0]);
      close(pipefd[1]);
    }
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    if (!out) dup2(devnull, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execvp returns only on failure. _exit then leaves without running the parent's exit handlers
    // or flushing its copied stdio buffers; 127 is the shell's code for a command not found.
    execvp(args[0], args.data());
    _exit(127);
  }
  if (out) {
    // While the parent holds the write end, read would never see end of file. Output is drained
    // before waitpid because a child facing a full pipe would block and never exit.
    close(pipefd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out->append(buf, size_t(n));
    close(pipefd[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Binding to port 0 lets the kernel choose. The port is free again once the socket closes, so
// another process may take it before sshd does; Start retries for that reason.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    close(fd);
    throw std::system_error(e, std::generic_category(), "bind of a free loopback port");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary stream is flushed and closed at the end of this statement. The chmod then sets
  // the exact mode, whatever the umask.
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

SshdRig::SshdRig() {
  char tmpl[] = "/tmp/pelora-sshd-XXXXXX";
  // If mkdtemp fails, dir_ stays empty, which Start reports and the destructor checks before
  // deleting.
  if (mkdtemp(tmpl)) dir_ = tmpl;
  std::random_device rd;
  std::ostringstream name;
  name << "psshtest" << std::hex << (rd() & 0xffffff);
  user_ = name.str();
  home_ = dir_ + "/home";
}

SshdRig::~SshdRig() {
  Stop();
  // The flag ensures that only an account this rig added is deleted.
  if (user_made_) Run({"userdel", "-f", user_});
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

bool SshdRig::Start() {
  if (dir_.empty()) {
    skip_ = "no temporary folder";
    return false;
  }
  if (geteuid() != 0) {
    skip_ = "the sshd rig needs root (it adds a test user and sshd switches to it)";
    return false;
  }
  if (access("/usr/sbin/sshd", X_OK) != 0) {
    skip_ = "/usr/sbin/sshd is not installed (openssh-server)";
    return false;
  }
  // mkdtemp creates the folder with mode 0700, which would keep the test user from reaching its
  // home and programs.
  chmod(dir_.c_str(), 0755);
  mkdir(home_.c_str(), 0755);
  mkdir(BinDir().c_str(), 0755);
  if (Run({"useradd", "--no-create-home", "--home-dir", home_, "--shell", "/bin/sh", user_}) != 0) {
    skip_ = "useradd failed for " + user_;
    return false;
  }
  // Set right after useradd, so the account is removed even if a later step fails.
  user_made_ = true;
  // A new account is locked ("!"); "*" allows key logins and no password.
  Run({"usermod", "-p", "*", user_});
  Run({"chown", user_, home_});
  // sshd's privilege separation wants this folder.
  mkdir("/run/sshd", 0755);

  const std::string key = dir_ + "/host_ed25519";
  if (Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key}) != 0) {
    skip_ = "ssh-keygen could not make a host key";
    return false;
  }
  std::string pub = ReadFile(key + ".pub");
  std::istringstream fields(pub);
  std::string type, data;
  // The .pub line may end in a comment; only the key type and the base64 data are kept.
  fields >> type >> data;
  host_key_ = type + " " + data;
  WriteFile(dir_ + "/authorized_keys", "", 0644);

  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = FreePort();
    std::ostringstream conf;
    // StrictModes no stops sshd from rejecting the key file over the ownership or modes of its
    // folders. SetEnv puts BinDir first, so installed programs win over system ones of the same
    // name.
    conf << "Port " << port_ << "\n"
         << "ListenAddress 127.0.0.1\n"
         << "HostKey " << key << "\n"
         << "PidFile " << dir_ << "/sshd.pid\n"
         << "AuthorizedKeysFile " << dir_ << "/authorized_keys\n"
         << "AllowUsers " << user_ << "\n"
         << "UsePAM no\n"
         << "StrictModes no\n"
         << "PasswordAuthentication no\n"
         << "KbdInteractiveAuthentication no\n"
         << "PubkeyAuthentication yes\n"
         << "AllowTcpForwarding yes\n"
         << "PermitRootLogin no\n"
         << "SetEnv PATH=" << BinDir() << ":/usr/local/bin:/usr/bin:/bin\n"
         << "PrintMotd no\n"
         << "LogLevel ERROR\n";
    WriteFile(dir_ + "/sshd_config", conf.str(), 0600);
    pid_t pid = fork();
    if (pid == 0) {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      std::string log = dir_ + "/sshd.log";
      int logfd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(logfd, 2);
      // -D keeps sshd in the foreground, so the forked pid is the server itself. -e sends its log
      // to stderr, which now leads to sshd.log.
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir_ + "/sshd_config").c_str(), nullptr);
      _exit(127);
    }
    pid_ = pid;
    // Bounded wait for the listener of a real process.
    for (int i = 0; i < 200; ++i) {
      // Up to 200 tries 25 ms apart give each attempt about 5 s. A child that has exited is reaped
      // and pid_ reset, so Stop can't signal an unrelated process that got the same pid.
      if (Accepts(port_)) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    Stop();
  }
  skip_ = "sshd did not start: " + ReadFile(dir_ + "/sshd.log");
  return false;
}

void SshdRig::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    // waitpid returns 0 while the child runs, so this allows about 2 s for a clean exit. Once the
    // child is reaped, the next waitpid returns -1 and SIGKILL is skipped.
    for (int i = 0; i < 200 && waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
}

void SshdRig::AuthorizeKey(const std::string& public_key_line) {
  // sshd reads this file at each login attempt, so a key added while it runs works without a
  // restart.
  std::ofstream(dir_ + "/authorized_keys", std::ios::app) << public_key_line << "\n";
}

void SshdRig::InstallProgram(const std::string& name, const std::string& content) {
  WriteFile(BinDir() + "/" + name, content, 0755);
}

nlohmann::json SshdRig::Access(const std::string& hostname) const {
  return {{"hostname", hostname}, {"port", port_}, {"user", user_}, {"host_key", host_key_}};
}

}  // namespace pelora::testing
