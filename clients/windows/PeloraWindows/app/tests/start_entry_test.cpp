// Start-up: the uninstall switch, the URL-scheme registration, and two real
// starts of the program (the second hands its activation to the first).
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "PeloraWindows/app/entry.h"
#include "PeloraWindows/app/update.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/url_scheme.h"
#include "testing/kit/other_user.h"

namespace {

namespace fs = std::filesystem;
using pelora::platform::ChildProcess;
using pelora::platform::ProcessStartInfo;
namespace registry = pelora::platform::registry;

class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pelora-start-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  }
  void TearDown() override {
    pelora::platform::SetModuleFileNameForTesting(std::nullopt);
    pelora::update::SetUninstallCleanup(nullptr);
    fs::remove_all(root_);
  }
  fs::path root_;
};

TEST_F(StartTest, UninstallCleanUpRunsOnlyForTheWholeSwitch) {
  struct Case {
    std::vector<std::wstring> args;
    bool cleanup;
  };
  const Case cases[] = {
      {{L"--vudaziv-uninstall"}, true},
      {{L"--other", L"--vudaziv-uninstall"}, true},
      {{}, false},
      {{L"net.pelora://open?x=--vudaziv-uninstall"}, false},
      {{L"net.pelora:--vudaziv-uninstall"}, false},
      {{L"--vudaziv-uninstall-now"}, false},
      {{L" --vudaziv-uninstall"}, false},
  };
  for (const auto& c : cases) {
    int runs = 0;
    pelora::update::SetUninstallCleanup([&] { ++runs; });
    pelora::update::StartupHook(c.args);
    EXPECT_EQ(runs, c.cleanup ? 1 : 0) << (c.args.empty() ? std::string("(none)")
                                                          : std::string(c.args.back().begin(), c.args.back().end()));
  }
  // A failing clean-up does not stop the start.
  pelora::update::SetUninstallCleanup([] { throw std::runtime_error("no roots"); });
  EXPECT_NO_THROW(pelora::update::StartupHook({L"--vudaziv-uninstall"}));
}

TEST_F(StartTest, UrlSchemeRegistration) {
  pelora::platform::SetModuleFileNameForTesting(L"/opt/pelora/PeloraWindows");
  pelora::shell::RegisterUrlScheme();
  const std::wstring key = L"Software\\Classes\\net.pelora";
  EXPECT_EQ(registry::GetString(key, L""), L"URL:Pelora Protocol");
  EXPECT_EQ(registry::GetString(key, L"URL Protocol"), L"");
  EXPECT_EQ(registry::GetString(key + L"\\DefaultIcon", L""), L"\"/opt/pelora/PeloraWindows\",0");
  EXPECT_EQ(pelora::platform::UrlSchemeCommand(L"net.pelora"), L"\"/opt/pelora/PeloraWindows\" \"%1\"");

  // A path of 260 characters or more registers nothing (the old entry stays).
  pelora::platform::SetModuleFileNameForTesting(L"/" + std::wstring(259, L'p'));
  pelora::shell::RegisterUrlScheme();
  EXPECT_EQ(pelora::platform::UrlSchemeCommand(L"net.pelora"), L"\"/opt/pelora/PeloraWindows\" \"%1\"");
}

// A start while the running program quits: it has let its activation name
// go but still holds the key, and another user (who sees the name in
// /proc/net/unix) binds the name at once. That socket is no holder: the
// start sends it nothing, waits for the key and becomes the program's one
// instance under a fresh name.
TEST_F(StartTest, AStartThatMeetsAnotherUsersSocketAtTheNameOfAQuittingHolderStarts) {
  if (!pelora::testing::CanPlantAsOtherUser()) GTEST_SKIP() << "binding as another user needs root";
  const fs::path lock = root_ / "Pelora" / "instance-PeloraWindowsMain.lock";
  fs::create_directories(lock.parent_path());
  const std::string name = "pelora-instance-0123456789abcdef0123456789abcdef";
  const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  ASSERT_EQ(::write(held, name.data(), name.size()), static_cast<ssize_t>(name.size()));

  pelora::testing::OtherUserChild squatter([&name](int report) {
    const int s = pelora::testing::ListenAtAbstractName(name);
    if (s < 0) ::_exit(3);
    pelora::testing::OtherUserChild::Report(report, 'b');
    const int c = ::accept(s, nullptr, nullptr);  // the start looks at who is there
    pelora::testing::OtherUserChild::Report(report, 'c');
    ::close(c);
  });
  ASSERT_EQ(squatter.Next(), 'b');

  const int ended = ::eventfd(0, EFD_CLOEXEC);
  bool secondary = true;
  std::string error;
  std::thread start([&] {
    try {
      secondary = pelora::shell::SingleInstance();
    } catch (const std::exception& e) {
      error = e.what();
    }
    ::eventfd_write(ended, 1);
  });
  // Once the start has looked at the name (or has ended), the quit completes.
  pollfd waits[2] = {{squatter.ReportFd(), POLLIN, 0}, {ended, POLLIN, 0}};
  EXPECT_GT(::poll(waits, 2, 60000), 0);
  ::close(held);
  start.join();
  ::close(ended);
  EXPECT_EQ(error, "");
  EXPECT_FALSE(secondary) << "the start did not become the program's instance";
  std::ifstream in(lock);
  std::string now;
  std::getline(in, now, '\0');
  EXPECT_EQ(now.rfind("pelora-instance-", 0), 0u);
  EXPECT_NE(now, name);
}

TEST_F(StartTest, SecondStartHandsItsActivationToTheFirstAndExitsZero) {
  const char* bin = std::getenv("PELORA_BINARY_DIR");
  if (bin == nullptr) GTEST_SKIP() << "run through ctest";
  const fs::path program = fs::path(bin) / "clients/windows/PeloraWindows/app/PeloraWindows";
  ASSERT_TRUE(fs::exists(program));
  ::setenv("PELORA_HEADLESS_QUIT", "activation:2", 1);
  ::setenv("PELORA_UPDATE_HOST", (root_ / "no-feed").c_str(), 1);

  ProcessStartInfo first;
  first.program = program;
  first.redirect_stdin = false;
  ChildProcess main = ChildProcess::Start(first);
  auto line = main.ReadOutputLine();  // the launch has finished
  ASSERT_EQ(line, "started");

  // A link that carries the uninstall text inside it, then a plain start.
  const std::wstring link = L"net.pelora://open/x?--vudaziv-uninstall";
  ProcessStartInfo second;
  second.program = program;
  second.arguments = {link};
  auto r1 = ChildProcess::Run(second, {}, std::chrono::seconds(60));
  EXPECT_EQ(r1.exit_code, 0);
  EXPECT_EQ(r1.standard_error.find("uninstall"), std::string::npos) << r1.standard_error;
  EXPECT_EQ(r1.standard_output, "");  // no App, no window
  second.arguments = {};
  auto r2 = ChildProcess::Run(second, {}, std::chrono::seconds(60));
  EXPECT_EQ(r2.exit_code, 0);

  EXPECT_EQ(main.ReadOutputLine(), "activation: net.pelora://open/x?--vudaziv-uninstall");
  EXPECT_EQ(main.ReadOutputLine(), "activation: ");
  auto rc = main.WaitFor(std::chrono::seconds(60));
  if (!rc) main.Kill();
  EXPECT_EQ(rc, 0);
  // The running program's registration is still there.
  EXPECT_TRUE(pelora::platform::UrlSchemeCommand(L"net.pelora").has_value());
  ::unsetenv("PELORA_HEADLESS_QUIT");
  ::unsetenv("PELORA_UPDATE_HOST");
}

}  // namespace
