// A temporary home for the files tests: the per-user folder (registry, the
// Cloud Files store, files-roots.json) and the profile folder (the sync
// roots' home) both in a fresh folder, removed afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "PeloraWindows/files/provider.h"
#include "platform/cloud_files.h"
#include "platform/strings.h"
#include "platform/tests/cloud_files_home.h"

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

}  // namespace pelora::winclient::files::test_support
