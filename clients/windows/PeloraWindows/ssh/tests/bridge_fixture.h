// Test support for the command-line bridge: the desktop program appears to
// run from a temporary folder, where a test puts either a small shell script
// standing in for `pelora` or a link to the real one built in this tree; the
// profile folder (USERPROFILE, what the desktop program reads) and the home
// folder (HOME, what `pelora` writes) are one temporary folder.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/strings.h"
#include "platform/url_scheme.h"

namespace pelora::ssh::testing {

namespace fs = std::filesystem;

inline std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline fs::path MakeTempFolder(const char* what) {
  std::string tmpl = std::string("/tmp/pelora-") + what + "-XXXXXX";
  return fs::path(::mkdtemp(tmpl.data()));
}

// Sets an environment variable for the length of a scope (nullopt: unset).
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The program folder, the profile folder and the per-user data folder.
class BridgeFolders {
 public:
  BridgeFolders()
      : root_(MakeTempFolder("bridge")),
        profile_env_("USERPROFILE", (root_ / "profile").string()),
        home_env_("HOME", (root_ / "profile").string()),
        data_env_("LOCALAPPDATA", (root_ / "data").string()) {
    fs::create_directories(Bin());
    fs::create_directories(Profile());
    fs::create_directories(root_ / "data");
    platform::SetModuleFileNameForTesting((Bin() / "PeloraWindows").wstring());
  }
  ~BridgeFolders() {
    platform::SetModuleFileNameForTesting(std::nullopt);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path Root() const { return root_; }
  fs::path Bin() const { return root_ / "bin"; }
  fs::path Profile() const { return root_ / "profile"; }
  fs::path Cli() const { return Bin() / "pelora"; }
  fs::path SshConfig() const { return Profile() / ".pelora" / "ssh_config"; }
  std::wstring CliW() const { return Cli().wstring(); }

  // A shell script as `pelora` (made executable).
  void InstallScript(const std::string& body) const { WriteScript(Cli(), body); }
  static void WriteScript(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
  }
  // The real `pelora` built in this tree, linked in as the program beside us.
  void LinkRealCli() const { fs::create_symlink(BuiltCli(), Cli()); }
  static fs::path BuiltCli() {
    if (const char* dir = std::getenv("PELORA_BINARY_DIR"); dir && *dir) return fs::path(dir) / "clients/cli/pelora";
    // Run by hand: this test program sits in <build>/clients/windows/PeloraWindows/ssh/.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path().parent_path().parent_path() /
           "clients/cli/pelora";
  }
  void WriteSshConfig(const std::string& text) const {
    fs::create_directories(SshConfig().parent_path());
    std::ofstream(SshConfig(), std::ios::binary) << text;
  }

 private:
  fs::path root_;
  EnvVar profile_env_, home_env_, data_env_;
};

// A process that has not ended (a zombie counts as ended).
inline bool Alive(int pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::string stat = Slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Real processes end on their own schedule; this only bounds the wait.
template <class Pred>
bool Within(std::chrono::milliseconds limit, Pred done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline bool GoneWithin(int pid, std::chrono::milliseconds limit) {
  return Within(limit, [&] { return !Alive(pid); });
}

}  // namespace pelora::ssh::testing
