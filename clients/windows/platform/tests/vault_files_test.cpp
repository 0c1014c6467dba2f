// The vault and the data-protection key on disk: owner-only from creation,
// sealed, and replaced whole even when the writer is killed.
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/protect.h"
#include "platform/vault.h"

using namespace pelora::platform;
namespace fs = std::filesystem;

namespace {

class VaultFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelora-vault-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    if (const char* v = std::getenv("LOCALAPPDATA")) saved_ = v, had_ = true;
    // A folder that does not exist yet, so its creation is what is checked.
    ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
  }
  void TearDown() override {
    if (had_)
      ::setenv("LOCALAPPDATA", saved_.c_str(), 1);
    else
      ::unsetenv("LOCALAPPDATA");
    fs::remove_all(root_);
  }
  static unsigned Mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path root_;
  std::string saved_;
  bool had_ = false;
};

TEST_F(VaultFiles, EveryFileIsOwnerOnlyAndHoldsNoSecretInTheClear) {
  const mode_t before = ::umask(0022);  // the usual default: new files would be world-readable
  PasswordVault().Add(PasswordCredential(L"net.pelora.oauth", L"tokens", L"very-secret-refresh-token"));
  ::umask(before);
  const fs::path folder = PerUserDataFolder();
  EXPECT_EQ(Mode(folder), 0700u);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    ++files;
    EXPECT_EQ(Mode(e.path()), 0600u) << e.path();
    EXPECT_EQ(ReadFileBytes(e.path()).value_or("").find("very-secret"), std::string::npos) << e.path();
  }
  EXPECT_EQ(files, 2u);  // the vault and the key, no temporary left behind
}

TEST_F(VaultFiles, AKilledWriteLeavesTheOldVaultWhole) {
  PasswordVault().Add(PasswordCredential(L"r", L"u", L"old"));
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipefd[0]);
    std::wstring big(300000, L'n');
    for (int i = 0;; ++i) {
      PasswordVault().Add(PasswordCredential(L"r", L"u", big));
      if (i == 0) (void)!::write(pipefd[1], "x", 1);
    }
  }
  ::close(pipefd[1]);
  char c;
  ASSERT_EQ(::read(pipefd[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipefd[0]);
  std::wstring password;
  ASSERT_NO_THROW(password = PasswordVault().Retrieve(L"r", L"u").Password());
  EXPECT_TRUE(password == L"old" || password.size() == 300000u);
}

}  // namespace
