// Start-up: the uninstall switch, the URL-scheme registration, and two real
// starts of the program (the second hands its activation to the first).
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "PeloraWindows/app/entry.h"
#include "PeloraWindows/app/update.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/url_scheme.h"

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
