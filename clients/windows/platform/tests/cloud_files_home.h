// The temporary home every Cloud Files test runs in: a fresh folder with the
// root in it, LOCALAPPDATA pointing into it (where the stand-in keeps its
// registrations and stores) and no state kept from an earlier test; Leave
// puts the variable back and removes the folder with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>

#include "platform/cloud_files.h"

namespace pelora::platform::cloud_files_tests {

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
