// A run of the provider that is killed (SIGKILL, as a crash ends it) leaves
// its mount behind, dead: every access of the folder fails with ENOTCONN.
// The next start on the same folder clears that mount of ours and carries
// on, and the change the killed run had not uploaded yet reaches the share.
// The killed run is this test program started again as a child that runs
// only RestartChild (disabled, so an ordinary run leaves it out).
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PeloraWindows/files/provider.h"
#include "PeloraWindows/files/roots.h"
#include "PeloraWindows/files/tests/files_fixture.h"
#include "platform/cloud_files.h"
#include "platform/files.h"
#include "platform/test_pump.h"
#include "testing/webdav/memory_store.h"
#include "testing/webdav/scripted_server.h"
#include "testing/webdav/test_cert.h"

using namespace pelora::winclient::files;

namespace {

using test_support::Eventually;
using test_support::ShellOut;
using test_support::WorkRootConfig;

constexpr const char* kChildVar = "PELORA_FILES_RESTART_CHILD";

bool Dead(const std::string& folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) != 0 && errno == ENOTCONN;
}

// The run that is killed: starts the provider from the folder the parent
// names (the parent's LOCALAPPDATA and USERPROFILE are inherited), says so
// and waits to be killed.
TEST(RestartChild, DISABLED_RunsTheProviderUntilKilled) {
  const char* dir = std::getenv(kChildVar);
  if (!dir) GTEST_SKIP() << "runs only as the child of Restart's test";
  const fs::path d = dir;
  auto p = FilesProvider::Start(test_support::ChildShareConfig(d));
  ASSERT_TRUE(p);
  ASSERT_TRUE(pf::TryWriteFileAtomic(d / "ready", "1"));
  for (;;) std::this_thread::sleep_for(1s);
}

class Restart : public test_support::TempFilesHome {
 protected:
  void SetUp() override {
    TempFilesHome::SetUp();
    pump_ = std::make_unique<pf::TestPump>();
    identity_ = tw::makeTestCert("Pelora");
    server_ = std::make_unique<tw::ScriptedDavServer>(
        [this](const tw::DavRequestRecord& r) {
          // The killed run's upload never gets an answer.
          if (holdPuts_ && r.method == "PUT") return tw::DavReply::stall();
          return store_.handle(r);
        },
        identity_.certPem);
    store_.putFile("/readme.txt", "hello");
  }
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    server_->releaseStalls();
    if (p_) p_->Stop(true);
    p_.reset();
    // The killed child's mount goes with the temporary folder's others
    // (see TempFilesHome).
    store_.wakeWaiters();
    server_->stop();
    pump_.reset();
    TempFilesHome::TearDown();
  }
  // Starts this program again as the child run of the provider.
  bool StartChild() {
    const fs::path d = base_ / "child";
    test_support::WriteChildShare(d, server_->port(), identity_.certPem, identity_.keyPem, server_->certPem());
    return test_support::StartChildRun(d, kChildVar, "RestartChild.*", &child_);
  }
  bool AdvanceUntil(const std::function<bool()>& done) { return test_support::AdvanceUntil(*pump_, p_.get(), done); }

  std::unique_ptr<pf::TestPump> pump_;
  tw::TestCert identity_;
  tw::MemoryDavStore store_;
  std::unique_ptr<tw::ScriptedDavServer> server_;
  std::atomic<bool> holdPuts_{true};
  pid_t child_ = -1;
  std::unique_ptr<FilesProvider> p_;
};

TEST_F(Restart, AStartAfterAKilledRunClearsItsDeadMountAndUploadsThePendingChange) {
  std::string why;
  if (!pf::cloud_files::MountAvailable(&why)) GTEST_SKIP() << why;
  ASSERT_TRUE(StartChild());
  const std::string root = Native(FilesRootFolder(L"Work"));
  int code = -1;
  EXPECT_EQ(ShellOut("cat " + root + "/readme.txt", &code, 20), "hello");
  ASSERT_EQ(ShellOut("printf edited > " + root + "/readme.txt", &code, 20), "");
  ASSERT_EQ(code, 0);
  ::kill(child_, SIGKILL);
  ::waitpid(child_, nullptr, 0);
  child_ = -1;
  // The kernel ends the connection once it has seen the child's device go.
  ASSERT_TRUE(Eventually([&] { return Dead(root); })) << "the killed run's mount is not dead";
  EXPECT_EQ(store_.content("/readme.txt"), "hello");

  server_->releaseStalls();
  holdPuts_ = false;
  std::wstring error;
  p_ = FilesProvider::Start(WorkRootConfig(server_->port(), identity_.certPem, identity_.keyPem, server_->certPem()),
                            &error);
  ASSERT_TRUE(p_) << pf::to_utf8(error);
  EXPECT_FALSE(Dead(root));
  EXPECT_TRUE(AdvanceUntil([&] { return store_.content("/readme.txt") == "edited"; })) << store_.content("/readme.txt");
  EXPECT_EQ(ShellOut("cat " + root + "/readme.txt", &code, 20), "edited");
}

// A second start while a run serves the folder is refused with an error
// and leaves the running one alone: no second mount on top of its, its
// registration and store as they were, and nothing sent to the share.
TEST_F(Restart, ASecondStartWhileARunServesTheFolderIsRefused) {
  std::string why;
  if (!pf::cloud_files::MountAvailable(&why)) GTEST_SKIP() << why;
  holdPuts_ = false;
  ASSERT_TRUE(StartChild());
  const std::string root = Native(FilesRootFolder(L"Work"));
  int code = -1;
  EXPECT_EQ(ShellOut("cat " + root + "/readme.txt", &code, 20), "hello");
  const auto mounts = [&] {
    std::istringstream lines(pf::ReadFileBytes("/proc/self/mountinfo").value_or(""));
    int n = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find(" " + root + " ") != std::string::npos && line.find(" fuse.pelora ") != std::string::npos) ++n;
    return n;
  };
  EXPECT_EQ(mounts(), 1);
  std::wstring error;
  p_ = FilesProvider::Start(WorkRootConfig(server_->port(), identity_.certPem, identity_.keyPem, server_->certPem()),
                            &error);
  EXPECT_FALSE(p_);
  EXPECT_EQ(error,
            L"another running copy of Pelora already serves this folder: CfRegisterSyncRoot failed (hr=0x80070187)");
  EXPECT_EQ(mounts(), 1);
  // The running one still serves the folder, whose registration stands.
  EXPECT_EQ(ShellOut("cat " + root + "/readme.txt", &code, 20), "hello");
  EXPECT_EQ(code, 0);
  pf::CF_SYNC_ROOT_STANDARD_INFO info;
  EXPECT_EQ(pf::CfGetSyncRootInfoByPath(FilesRootFolder(L"Work"), pf::CF_SYNC_ROOT_INFO_STANDARD, &info, 2088),
            pf::S_OK);
  EXPECT_EQ(store_.content("/readme.txt"), "hello");
}

}  // namespace
