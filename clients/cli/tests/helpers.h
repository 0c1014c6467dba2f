// Test helpers: a temporary home folder, the loopback fakes wired through
// the environment, and running the real `pelora` binary.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/process.h"
#include "testing/fake_idp/fake_idp.h"
#include "testing/fake_service/fake_service.h"

namespace pelora::cli::test {

// A fresh HOME for the length of a test.
class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/pelora-cli-test-XXXXXX";
    path_ = mkdtemp(tmpl);
    old_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    setenv("HOME", old_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string credentials() const { return path_ + "/.pelora/cli/credentials.json"; }

 private:
  std::string path_, old_;
};

// The fake identity provider and the fake service over TLS, one CA file that
// trusts both, and the environment pointing the program at them.
class FakeWorld {
 public:
  FakeWorld();
  ~FakeWorld();
  pelora::testing::FakeIdp& idp() { return *idp_; }
  pelora::testing::FakeService& service() { return *service_; }
  const std::string& caFile() const { return caFile_; }
  // The environment a child `pelora` needs (HOME excluded).
  std::vector<std::pair<std::string, std::string>> env() const;
  // Stores credentials for the fixture user ada, valid for `seconds`.
  void signIn(int64_t seconds = 3600);
  // Every poll of an application operation on Design finds Blender's
  // install done.
  void answerInstallSucceeded();

 private:
  std::unique_ptr<pelora::testing::FakeIdp> idp_;
  std::unique_ptr<pelora::testing::FakeService> service_;
  std::string caFile_;
};

struct BinaryRun {
  int exitCode = -1;
  std::string out, err;
};
// The whole text of a file; empty when it cannot be read.
std::string slurp(const std::string& path);
// Path of a program built in this tree (PELORA_BINARY_DIR + relative path).
std::string builtProgram(const std::string& relative);
// Runs the built `pelora` with the words, the environment additions and input.
BinaryRun runPelora(const std::vector<std::string>& words, std::vector<std::pair<std::string, std::string>> env = {},
                    const std::string& input = {});

}  // namespace pelora::cli::test
