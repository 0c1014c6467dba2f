// A temporary home for the files tests: the per-user folder (registry, the
// Cloud Files store, files-roots.json) and the profile folder (the sync
// roots' home) both in a fresh folder, removed afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "PeloraWindows/files/provider.h"
#include "PeloraWindows/files/roots.h"
#include "platform/cloud_files.h"
#include "platform/files.h"
#include "platform/strings.h"
#include "platform/test_pump.h"
#include "platform/tests/cloud_files_home.h"
#include "testing/webdav/apache_server.h"
#include "testing/webdav/test_cert.h"

extern char** environ;

// The short names the files tests use.
namespace pf = pelora::platform;
namespace tw = pelora::testing::webdav;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace pelora::winclient::files::test_support {

// Runs a shell command line (killed after `seconds`) and returns what it
// printed, both streams; `code` gets its exit status.
inline std::string ShellOut(const std::string& cmd, int* code = nullptr, int seconds = 60) {
  std::string out;
  FILE* f = ::popen(("timeout -s KILL " + std::to_string(seconds) + " sh -c '" + cmd + "' 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (code) *code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// `size` bytes of a repeatable pseudo-random pattern.
inline std::string Pattern(size_t size, uint32_t seed = 12345) {
  std::string s(size, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// The provider's configuration for the root "Work" and the share at `port`.
inline TFilesConfig WorkRootConfig(uint16_t port, const std::string& clientCert, const std::string& clientKey,
                                   const std::string& hostCert) {
  TFilesConfig c;
  c.folderName = L"Work";
  c.rootFolder = FilesRootFolder(L"Work");
  c.workspaceId = L"ws-1";
  c.dav.host = "127.0.0.1";
  c.dav.port = port;
  c.dav.clientCertPem = clientCert;
  c.dav.clientKeyPem = clientKey;
  c.dav.hostCertPem = hostCert;
  c.dav.timeoutSeconds = 10;
  return c;
}

// How a child run reaches the share at `port`: written by the parent into
// the child's folder `dir`, read back there by the child.
inline void WriteChildShare(const std::filesystem::path& dir, uint16_t port, const std::string& clientCert,
                            const std::string& clientKey, const std::string& hostCert) {
  std::filesystem::create_directories(dir);
  platform::TryWriteFileAtomic(dir / "port", std::to_string(port));
  platform::TryWriteFileAtomic(dir / "client.crt", clientCert);
  platform::TryWriteFileAtomic(dir / "client.key", clientKey);
  platform::TryWriteFileAtomic(dir / "host.crt", hostCert);
}
inline TFilesConfig ChildShareConfig(const std::filesystem::path& dir) {
  const auto read = [&](const char* name) { return platform::ReadFileBytes(dir / name).value_or(""); };
  return WorkRootConfig(static_cast<uint16_t>(std::stoi(read("port"))), read("client.crt"), read("client.key"),
                        read("host.crt"));
}

// Waits in real time (threads, sockets, another process) until `done` holds.
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// Moves `clock` `step` seconds at a time, giving the threads real time,
// until `done` holds or `seconds` have gone by on it. A step is taken only
// once no callback of `p` is out: the answer a program waits for is the
// step the test waits for, and the answer limit runs on this clock, so a
// loaded machine never has a callback timed out under it.
template <class Pump>
bool AdvanceUntil(Pump& pump, const FilesProvider* p, const std::function<bool()>& done, int seconds = 600,
                  int step = 1) {
  using namespace std::chrono_literals;
  for (int i = 0; i < seconds; i += step) {
    if (done()) return true;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         p && p->activeCallbacks() > 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    pump.Advance(std::chrono::seconds(step));
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Starts this test program again as a child that runs only the tests
// `filter` names (disabled ones too), with the environment variable `var`
// naming `dir`, where its output goes; true once the child has written
// `dir`/ready. What it needs to know is in files in `dir`.
inline bool StartChildRun(const std::filesystem::path& dir, const char* var, const std::string& filter, pid_t* pid) {
  ::setenv(var, dir.c_str(), 1);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string only = "--gtest_filter=" + filter;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), only.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, (dir / "output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  const int rc = ::posix_spawn(pid, self.c_str(), &files, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  ::unsetenv(var);
  if (rc != 0) return false;
  const bool ready = Eventually([&] { return std::filesystem::exists(dir / "ready"); });
  if (!ready) ADD_FAILURE() << platform::ReadFileBytes(dir / "output").value_or("");
  return ready;
}

// What another client of the share does: `curl -T` of `content` to
// `relative` on the share at `port`, with the client certificate and key
// (written into `scratch`). The HTTP status it got, or a failure's text.
inline std::string CurlPut(const std::filesystem::path& scratch, const std::string& certPem, const std::string& keyPem,
                           uint16_t port, const std::string& relative, const std::string& content) {
  std::filesystem::create_directories(scratch);
  std::ofstream(scratch / "cert.pem") << certPem;
  std::ofstream(scratch / "key.pem") << keyPem;
  std::ofstream(scratch / "body", std::ios::binary) << content;
  int code = -1;
  const std::string out =
      ShellOut("curl -sS -k -o /dev/null -w %{http_code} --cert " + (scratch / "cert.pem").string() + " --key " +
                   (scratch / "key.pem").string() + " -T " + (scratch / "body").string() +
                   " \"https://127.0.0.1:" + std::to_string(port) + "/" + relative + "\"",
               &code);
  return code == 0 ? out : "curl failed: " + out;
}

class TempFilesHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelora-files-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    for (const char* v : {"LOCALAPPDATA", "USERPROFILE", "HOME", "TMPDIR"})
      saved_[v] = std::getenv(v) ? std::optional<std::string>(std::getenv(v)) : std::nullopt;
    ::setenv("LOCALAPPDATA", (base_ / "local").c_str(), 1);
    ::setenv("USERPROFILE", (base_ / "profile").c_str(), 1);
    std::filesystem::create_directories(base_ / "local");
    std::filesystem::create_directories(base_ / "profile");
    platform::cloud_files::ForgetProcessState();
  }
  void TearDown() override {
    platform::cloud_files::ForgetProcessState();
    // Whatever the test failed to stop (or a child it killed) leaves no
    // mount behind in the temporary folder.
    platform::cloud_files_tests::DetachMountsUnder(base_);
    for (auto& [k, v] : saved_)
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  // The profile's sync-root home, as a native path.
  std::filesystem::path Home() const { return base_ / "profile" / ".pelora" / "files"; }
  static std::string Native(const std::wstring& path) {
    std::string s = platform::to_utf8(path);
    for (auto& c : s)
      if (c == '\\') c = '/';
    return s;
  }

  std::filesystem::path base_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// The home with Debian's Apache mod_dav as the share, reached with a client
// certificate of its own, and the manual clock of a TestPump. Skipped where
// the machine has no mount or no Apache; a test's own SetUp goes on only
// when neither skipped nor failed.
class ApacheFilesHome : public TempFilesHome {
 protected:
  void SetUp() override {
    TempFilesHome::SetUp();
    std::string why;
    if (!platform::cloud_files::MountAvailable(&why)) GTEST_SKIP() << why;
    pump_ = std::make_unique<platform::TestPump>();
    identity_ = pelora::testing::webdav::makeTestCert("Pelora");
    auto started = pelora::testing::webdav::ApacheDavServer::start(identity_.certPem);
    if (!started.skipReason.empty()) GTEST_SKIP() << started.skipReason;
    ASSERT_TRUE(started.server) << started.error;
    rig_ = std::move(started.server);
  }
  // After the test's own TearDown has stopped its provider.
  void TearDown() override {
    rig_.reset();
    pump_.reset();
    TempFilesHome::TearDown();
  }
  // The lines of the share's access log that start with `prefix`.
  std::vector<std::string> Logged(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& line : rig_->accessLog())
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
  }
  std::string ServerFile(const std::string& relative) const {
    std::ifstream f(rig_->documentRoot() / relative, std::ios::binary);
    return f ? std::string(std::istreambuf_iterator<char>(f), {}) : std::string("(missing)");
  }

  std::unique_ptr<platform::TestPump> pump_;
  pelora::testing::webdav::TestCert identity_;
  std::unique_ptr<pelora::testing::webdav::ApacheDavServer> rig_;
};

}  // namespace pelora::winclient::files::test_support
