// The update check on the manual clock against a local feed, the crash
// reporter's options from the environment, toasts and deep-link delivery.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "PeloraWindows/app/crash.h"
#include "PeloraWindows/app/deeplink.h"
#include "PeloraWindows/app/toasts.h"
#include "PeloraWindows/app/update.h"
#include "platform/crash_reporter.h"
#include "platform/notifications.h"
#include "platform/test_pump.h"
#include "platform/url_scheme.h"
#include "testing/kit/shared_folder.h"

namespace {

namespace fs = std::filesystem;
using pelora::platform::AsyncStatus;

// Gives each test a folder of its own, named after the process id and the test, and points
// LOCALAPPDATA and the program's own file name into it. The installed version, the crash handler
// path, the crash database and the downloads are then all looked up under root_. TearDown resets
// the state that is shared by the whole process, because the next test may run in the same one.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pelora-services-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so leftovers under the same name are cleared before the
    // test looks for files that must not exist yet.
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
    pelora::platform::SetModuleFileNameForTesting((root_ / "bin" / "PeloraWindows").wstring());
  }
  void TearDown() override {
    pelora::platform::SetModuleFileNameForTesting(std::nullopt);
    ::unsetenv("PELORA_UPDATE_HOST");
    ::unsetenv("SENTRY_DSN");
    ::unsetenv("SENTRY_ENVIRONMENT");
    sentry_close();
    // The delivery a test sets captures that test's locals by reference, so it must not outlive
    // the test.
    pelora::deeplink::ResetForTesting();
    pelora::notify::Unregister();
    pelora::platform::AppNotificationManager::Default().ResetForTesting();
    fs::remove_all(root_);
  }
  // The version file sits beside the program file named in SetUp. It ends in a newline, which
  // ReadCurrentVersion leaves out of its result.
  void Installed(const std::string& version) { std::ofstream(root_ / "bin" / "pelora-version.txt") << version << "\n"; }
  // Builds a feed as a plain folder and names it in PELORA_UPDATE_HOST. Each line of releases is a
  // version, a space and a package file name; a second call overwrites the list.
  fs::path Feed(const std::string& releases) {
    fs::path host = root_ / "host";
    fs::create_directories(host / "desktop" / "velopack");
    std::ofstream(host / "desktop" / "velopack" / "releases.txt") << releases;
    // This is the one package with a file behind it, whatever the list says. A check that picked
    // p-1.0.0.pkg would find nothing to fetch.
    std::ofstream(host / "desktop" / "velopack" / "p-1.2.0.pkg") << "package";
    ::setenv("PELORA_UPDATE_HOST", host.c_str(), 1);
    return host;
  }
  fs::path Downloaded() const { return root_ / "Pelora" / "updates" / "packages" / "p-1.2.0.pkg"; }
  fs::path root_;
};

// The clock moves by hand, 4999 ms and then 1 ms more, so the delay is pinned at exactly 5000 ms
// without any real waiting. Of the two listed releases only 1.2.0 is newer than the installed
// 1.1.0.
TEST_F(ServicesTest, UpdateCheckStartsAfterFiveSecondsAndDownloadsFromTheFeed) {
  Installed("1.1.0");
  Feed("1.0.0 p-1.0.0.pkg\n1.2.0 p-1.2.0.pkg\n");
  pelora::platform::TestPump pump;
  auto check = pelora::update::DelayedUpdateCheck();
  pump.Advance(std::chrono::milliseconds(4999));
  // Runs whatever is due at 4999 ms; without it a check that started too early could go unnoticed.
  pump.RunUntilIdle();
  EXPECT_EQ(check.Status(), AsyncStatus::Started);
  EXPECT_FALSE(fs::exists(Downloaded()));
  pump.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(pump.RunUntil([&] { return check.Status() != AsyncStatus::Started; }));
  EXPECT_EQ(check.Status(), AsyncStatus::Completed);
  EXPECT_TRUE(fs::exists(Downloaded()));
  // The check only downloads: the installed version stays as it was.
  EXPECT_EQ(pelora::update::ReadCurrentVersion(), "1.1.0");
}

TEST_F(ServicesTest, UpdateCheckWithoutNewerReleaseOrInstallDownloadsNothing) {
  Installed("1.2.0");
  Feed("1.2.0 p-1.2.0.pkg\n");
  pelora::update::CheckAndDownload();
  EXPECT_FALSE(fs::exists(Downloaded()));

  // The list now offers 9.0.0 with a package that does exist, so only the missing version file can
  // be what holds the download back.
  fs::remove(root_ / "bin" / "pelora-version.txt");  // a development build
  Feed("9.0.0 p-1.2.0.pkg\n");
  EXPECT_NO_THROW(pelora::update::CheckAndDownload());
  EXPECT_FALSE(fs::exists(Downloaded()));
  EXPECT_EQ(pelora::update::ReadCurrentVersion(), "");
}

TEST_F(ServicesTest, CrashReportingTakesDsnAndEnvironmentFromTheVariables) {
  struct Case {
    const char* dsn;  // null: unset
    const char* env;
    std::string want_dsn, want_env;
  };
  const std::string builtin = pelora::crash::BuiltInDsn();
  const std::string long_text(2048, 'x');
  // Unset, empty and 2048-character values all fall back to the built-in DSN and to "production";
  // each variable that is usable is taken as it stands.
  const Case cases[] = {
      {"https://k@crash.example/7", "staging", "https://k@crash.example/7", "staging"},
      {nullptr, nullptr, builtin, "production"},
      {"", "", builtin, "production"},
      {long_text.c_str(), long_text.c_str(), builtin, "production"},
  };
  for (const auto& c : cases) {
    if (c.dsn)
      ::setenv("SENTRY_DSN", c.dsn, 1);
    else
      ::unsetenv("SENTRY_DSN");
    if (c.env)
      ::setenv("SENTRY_ENVIRONMENT", c.env, 1);
    else
      ::unsetenv("SENTRY_ENVIRONMENT");
    pelora::crash::Start();
    auto o = pelora::platform::crash_reporter::LastInitOptions();
    EXPECT_EQ(o.dsn, c.want_dsn);
    EXPECT_EQ(o.environment, c.want_env);
    // Both sides use the same version source, so this holds for any version; the text form itself
    // is checked after the loop.
    EXPECT_EQ(o.release, pelora::crash::ReleaseText(pelora::update::CurrentVersion()));
    EXPECT_EQ(fs::path(o.handler_path), root_ / "bin" / "crashpad_handler.exe");
    EXPECT_EQ(fs::path(o.database_path), root_ / "Pelora" / "sentry-native");
    EXPECT_TRUE(pelora::platform::crash_reporter::Running());
    // Closing in every pass lets the next Start begin from a stopped reporter and take its options
    // from the changed variables.
    pelora::crash::Close();
    EXPECT_FALSE(pelora::platform::crash_reporter::Running());
  }
  EXPECT_EQ(pelora::crash::ReleaseText(""), "pelora-windows@prod");
  EXPECT_EQ(pelora::crash::ReleaseText("1.4.2"), "pelora-windows@1.4.2");
  // A LOCALAPPDATA of 260 characters or more falls back to the user's own data folder.
  ::setenv("LOCALAPPDATA", ("/" + std::string(259, 'l')).c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  // One slash and 259 letters make exactly 260 characters. XDG_DATA_HOME keeps the fallback folder
  // inside root_.
  EXPECT_EQ(fs::path(pelora::crash::DatabaseDir()), root_ / "xdg" / "Pelora" / "sentry-native");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("LOCALAPPDATA", root_.c_str(), 1);
}

// Without LOCALAPPDATA (always, on this computer) reports go to the user's
// own data folder: another user who made the shared temporary folder's
// Pelora/sentry-native first and planted the report's name as a link to a
// file of the user's finds the file untouched after a crash.
TEST_F(ServicesTest, ACrashReportNeverGoesThroughTheSharedTemporaryFolder) {
  if (!pelora::testing::CanPlantAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
  const fs::path shared = root_ / "tmp", home = root_ / "home", victim = root_ / "victim";
  pelora::testing::MakeSharedFolder(shared);
  std::ofstream(victim) << "the user's own file";
  // The crash ends the process it happens in, so a child takes it and the parent looks at the
  // files afterwards.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("TMPDIR", shared.c_str(), 1);
    const fs::path planted = shared / "Pelora" / "sentry-native" / "pending";
    pelora::testing::PlantFolder(planted);
    // The report's name holds the id of the crashing process, so the link is planted from inside
    // the child, which knows its own id, and before the reporter starts.
    pelora::testing::PlantLink(planted / ("crash-" + std::to_string(::getpid()) + ".txt"), victim);
    pelora::crash::Start();
    ::raise(SIGSEGV);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The reporter must let the signal end the process. Had the child survived the raise, it would
  // have left through _exit(4) and this check would fail.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own file");
  // With LOCALAPPDATA and XDG_DATA_HOME unset the data folder is .local/share under HOME. The id
  // that fork returned gives the same file name the child used.
  const fs::path report =
      home / ".local" / "share" / "Pelora" / "sentry-native" / "pending" / ("crash-" + std::to_string(child) + ".txt");
  // An untouched victim alone would also be seen if no report had been written, so the report must
  // be found in its proper place too.
  std::ifstream own(report);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(own), {}).find("signal=" + std::to_string(SIGSEGV)),
            std::string::npos);
}

// Goes through refused, registered and unregistered in turn. A refused registration makes
// ShowToast do nothing, and a later RegisterToasts can still succeed.
TEST_F(ServicesTest, ToastsShowOnlyWhenRegistered) {
  auto& manager = pelora::platform::AppNotificationManager::Default();
  manager.SetRegistrationRefusedForTesting(true);
  pelora::notify::RegisterToasts();
  pelora::notify::ShowToast(L"Workspace ready", L"w1");
  EXPECT_TRUE(manager.ShownForTesting().empty());
  manager.SetRegistrationRefusedForTesting(false);
  pelora::notify::RegisterToasts();
  pelora::notify::ShowToast(L"Workspace ready", L"w1");
  ASSERT_EQ(manager.ShownForTesting().size(), 1u);
  EXPECT_EQ(manager.ShownForTesting()[0].Texts(), (std::vector<std::wstring>{L"Workspace ready", L"w1"}));
  pelora::notify::Unregister();
  EXPECT_FALSE(manager.IsRegistered());
  pelora::notify::ShowToast(L"x", L"y");
  // Unregistering keeps the record of shown toasts, so the count stays at 1 instead of growing to
  // 2 or dropping to 0.
  EXPECT_EQ(manager.ShownForTesting().size(), 1u);
}

// Every activation after SetDelivery reaches the handler, in order. Only a single argument with
// the program's scheme, in any letter case, is passed on, with its spelling kept; the other three
// arrive as empty text. The early link is not kept for later, so the list starts with w/1.
TEST_F(ServicesTest, DeepLinksReachTheHandlerOnTheUiThreadOnceSet) {
  pelora::platform::TestPump pump;
  std::vector<std::wstring> got;
  pelora::deeplink::OnActivated({{L"net.pelora://early"}});  // before the launch: dropped
  pelora::deeplink::SetDelivery(pump.Queue(), [&](const std::wstring& link) { got.push_back(link); });
  pelora::deeplink::OnActivated({{L"NET.PELORA://w/1"}});
  pelora::deeplink::OnActivated({});                                // a plain second start
  pelora::deeplink::OnActivated({{L"--flag", L"net.pelora://x"}});  // not a link activation
  pelora::deeplink::OnActivated({{L"https://elsewhere"}});
  // Deliveries are queued on the pump, so the list is complete only after it has run.
  pump.RunUntilIdle();
  EXPECT_EQ(got, (std::vector<std::wstring>{L"NET.PELORA://w/1", L"", L"", L""}));
}

}  // namespace
