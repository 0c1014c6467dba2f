// A temporary home for the files tests: the per-user folder (registry, the
// Cloud Files store, files-roots.json) and the profile folder (the sync
// roots' home) both in a fresh folder, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/cloud_files.h"
#include "platform/strings.h"

namespace pelora::winclient::files::test_support {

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
