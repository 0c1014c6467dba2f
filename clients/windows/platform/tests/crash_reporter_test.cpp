// The crash reporter layer: a real crash in a child process leaves one report.
#include "platform/crash_reporter.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/kit/shared_folder.h"

namespace {

namespace fs = std::filesystem;

TEST(CrashReporter, ACrashLeavesAReportWithoutTheDsn) {
  const fs::path db = fs::temp_directory_path() / ("pelora-crash-" + std::to_string(::getpid()));
  fs::remove_all(db);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sentry_options_t* o = sentry_options_new();
    sentry_options_set_dsn(o, "https://secretkey@crash.example/1");
    sentry_options_set_release(o, "pelora-windows@1.0");
    sentry_options_set_environment(o, "test");
    sentry_options_set_database_pathw(o, db.wstring().c_str());
    if (sentry_init(o) != 0) ::_exit(3);
    ::raise(SIGABRT);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));  // the signal still ends the process
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  const fs::path report = db / "pending" / ("crash-" + std::to_string(child) + ".txt");
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "release=pelora-windows@1.0\nenvironment=test\nsignal=" + std::to_string(SIGABRT) + "\n");
  fs::remove_all(db);
}

TEST(CrashReporter, InitWithoutDatabaseFailsAndCloseIsHarmless) {
  sentry_options_t* o = sentry_options_new();
  sentry_options_set_dsn(o, "d");
  EXPECT_NE(sentry_init(o), 0);
  EXPECT_FALSE(pelora::platform::crash_reporter::Running());
  EXPECT_EQ(pelora::platform::crash_reporter::LastInitOptions().dsn, "d");
  EXPECT_EQ(sentry_close(), 0);
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts reporting into db in a child, runs then() there and crashes it with
// SIGSEGV; gives the child's pid, or 0 when it did not die by that signal.
pid_t CrashChild(const fs::path& db, const std::function<void()>& then) {
  pid_t child = ::fork();
  if (child < 0) return 0;
  if (child == 0) {
    sentry_options_t* o = sentry_options_new();
    sentry_options_set_release(o, "r");
    sentry_options_set_environment(o, "e");
    sentry_options_set_database_pathw(o, db.wstring().c_str());
    if (sentry_init(o) != 0) ::_exit(3);
    then();
    ::raise(SIGSEGV);
    ::_exit(4);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFSIGNALED(status) || WTERMSIG(status) != SIGSEGV) return 0;
  return child;
}

class CrashFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pelora-crash-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    std::ofstream(root_ / "victim") << "the user's own file";
  }
  void TearDown() override {
    sentry_close();
    fs::remove_all(root_);
  }
  fs::path root_;
};

// A name already in the pending folder (a link, a report an earlier process
// of the same pid left) is never written through: the report takes the next.
TEST_F(CrashFolders, AReportIsAlwaysANewFile) {
  const fs::path db = root_ / "db";
  pid_t child = CrashChild(db, [&] {
    fs::create_symlink(root_ / "victim", db / "pending" / ("crash-" + std::to_string(::getpid()) + ".txt"));
  });
  ASSERT_NE(child, 0);
  EXPECT_EQ(ReadAll(root_ / "victim"), "the user's own file");
  EXPECT_EQ(ReadAll(db / "pending" / ("crash-" + std::to_string(child) + "-1.txt")),
            "release=r\nenvironment=e\nsignal=" + std::to_string(SIGSEGV) + "\n");
}

// The database and its pending folder must be folders of the user's own:
// one another user made, or a link, is refused; one of the user's own that
// others may enter is made owner-only.
TEST_F(CrashFolders, ADatabaseThatIsNotTheUsersOwnIsRefused) {
  if (!pelora::testing::CanPlantAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  const fs::path db = root_ / "db";
  const std::pair<const char*, std::function<void()>> refused[] = {
      {"another user's database", [&] { pelora::testing::PlantFolder(db); }},
      {"another user's pending folder",
       [&] {
         fs::create_directory(db);
         ::chmod(db.c_str(), 0700);
         pelora::testing::PlantFolder(db / "pending");
       }},
      {"a link to a folder of the user's own",
       [&] {
         fs::create_directory(root_ / "mine");
         fs::create_directory_symlink(root_ / "mine", db);
       }},
  };
  for (const auto& [what, plant] : refused) {
    SCOPED_TRACE(what);
    fs::remove_all(db);
    fs::remove_all(root_ / "mine");
    plant();
    sentry_options_t* o = sentry_options_new();
    sentry_options_set_database_pathw(o, db.wstring().c_str());
    EXPECT_NE(sentry_init(o), 0);
    EXPECT_FALSE(pelora::platform::crash_reporter::Running());
  }

  fs::remove_all(db);
  fs::create_directories(db / "pending");
  ::chmod(db.c_str(), 0777);
  ::chmod((db / "pending").c_str(), 0755);
  sentry_options_t* o = sentry_options_new();
  sentry_options_set_database_pathw(o, db.wstring().c_str());
  EXPECT_EQ(sentry_init(o), 0);
  for (const fs::path& p : {db, db / "pending"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

}  // namespace
