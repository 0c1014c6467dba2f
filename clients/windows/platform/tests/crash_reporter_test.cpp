// The crash reporter layer: a real crash in a child process leaves one report.
#include "platform/crash_reporter.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
