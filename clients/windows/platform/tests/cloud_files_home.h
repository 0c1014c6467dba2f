// The temporary home every Cloud Files test runs in: a fresh folder with the
// root in it, LOCALAPPDATA pointing into it (where the stand-in keeps its
// registrations and stores) and no state kept from an earlier test; Leave
// puts the variable back and removes the folder with everything in it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/cloud_files.h"

namespace pelora::platform::cloud_files_tests {

// The tests run a second time (a ctest entry of their own) with
// --pelora_items_kept=N: the store then keeps only N items of a root in
// memory beyond those in use and the folder used last, so the rest is read
// back from the database all the time. Child processes the tests start get it through
// PELORA_TEST_ITEMS_KEPT.
inline const bool kItemsKeptApplied = [] {
  std::string value;
  if (const char* v = std::getenv("PELORA_TEST_ITEMS_KEPT")) value = v;
  std::ifstream cmdline("/proc/self/cmdline");
  const std::string flag = "--pelora_items_kept=";
  for (std::string arg; std::getline(cmdline, arg, '\0');)
    if (arg.rfind(flag, 0) == 0) value = arg.substr(flag.size());
  if (value.empty()) return false;
  ::setenv("PELORA_TEST_ITEMS_KEPT", value.c_str(), 1);
  cloud_files::SetItemsKeptInMemory(std::strtoull(value.c_str(), nullptr, 10));
  return true;
}();

// The mount points of FUSE mounts at or below `folder` (as the kernel lists
// them), deepest first.
inline std::vector<std::string> FuseMountsUnder(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::string base = std::filesystem::weakly_canonical(folder, ec).string();
  std::vector<std::string> out;
  std::ifstream table("/proc/self/mountinfo");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, inside, point, field;
    fields >> id >> parent >> device >> inside >> point;
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    if (type.rfind("fuse", 0) != 0) continue;
    if (point == base || point.rfind(base + "/", 0) == 0) out.push_back(point);
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// Detaches every FUSE mount left at or below `folder`, whatever the test
// that made it did or failed to do: a mount whose process was killed a
// moment ago, one of a run that never stopped. umount2 lazily as root, else
// fusermount3; waits (a little) until the kernel lists none.
inline void DetachMountsUnder(const std::filesystem::path& folder) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const std::vector<std::string> left = FuseMountsUnder(folder);
    if (left.empty() || std::chrono::steady_clock::now() > until) return;
    for (const std::string& point : left) {
      if (::geteuid() == 0 && ::umount2(point.c_str(), MNT_DETACH) == 0) continue;
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execlp("fusermount3", "fusermount3", "-uz", "-q", point.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class TempHome {
 public:
  // Makes /tmp/`prefix`-XXXXXX with an empty root folder in it; the home.
  std::filesystem::path Enter(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    home_ = ::mkdtemp(name.data());
    if (const char* v = std::getenv("LOCALAPPDATA")) saved_ = v, had_ = true;
    ::setenv("LOCALAPPDATA", (home_ / "local").c_str(), 1);
    cloud_files::ForgetProcessState();
    std::filesystem::create_directories(Root());
    return home_;
  }
  // After the test's own clean-up (its disconnect and unregistration).
  void Leave() {
    cloud_files::ForgetProcessState();
    if (!home_.empty()) DetachMountsUnder(home_);
    if (had_)
      ::setenv("LOCALAPPDATA", saved_.c_str(), 1);
    else
      ::unsetenv("LOCALAPPDATA");
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }
  std::filesystem::path Root() const { return home_ / "root"; }

 private:
  std::filesystem::path home_;
  std::string saved_;
  bool had_ = false;
};

}  // namespace pelora::platform::cloud_files_tests
