// A launched App on a test UI thread, with its per-user folder (and so its
// registry, appearance file and stored sign-in) in a fresh temporary folder.
// The API and the sign-in domain point at a closed loopback port, so nothing
// a test starts can reach the network.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/analytics.h"
#include "PeloraWindows/app/palette.h"
#include "PeloraWindows/auth/settings.h"
#include "PeloraWindows/auth/token_store.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "platform/clock.h"
#include "platform/launcher.h"
#include "platform/random.h"
#include "platform/strings.h"
#include "platform/test_pump.h"
#include "platform/ui/driver.h"
#include "platform/url_scheme.h"

namespace pelora::ui::testing {

namespace x = pelora::platform::xaml;
namespace drv = pelora::platform::xaml::testing;
using PeloraWindows::implementation::App;

class TempHome {
 public:
  TempHome() {
    // Under TMPDIR when it is set, as every other temporary folder.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelora-ui-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a temporary folder for the UI tests");
    path_ = tmpl;
    old_ = std::getenv("LOCALAPPDATA") ? std::getenv("LOCALAPPDATA") : "";
    ::setenv("LOCALAPPDATA", path_.c_str(), 1);
  }
  ~TempHome() {
    if (old_.empty())
      ::unsetenv("LOCALAPPDATA");
    else
      ::setenv("LOCALAPPDATA", old_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string old_;
};

// Writes a sign-in through the real token store, as a finished browser
// sign-in leaves it: a valid access token for an hour and an (unsigned) ID
// token whose claims carry the subject and the e-mail address.
inline void StoreSignIn(const std::string& subject, const std::string& email, const std::string& name = {}) {
  const std::string claims = "{\"sub\":\"" + subject + "\",\"email\":\"" + email + "\"" +
                             (name.empty() ? std::string() : ",\"name\":\"" + name + "\"") + ",\"token_use\":\"id\"}";
  const std::string id = "e30." + pelora::platform::Base64Encode(claims.data(), claims.size()) + ".sig";
  auto wide = [](const std::string& s) { return std::wstring(s.begin(), s.end()); };
  pelora::auth::StoredTokens t;
  t.access = L"access-" + wide(subject);
  t.refresh = L"refresh-" + wide(subject);
  t.id = wide(id);
  t.expires_at = pelora::platform::current_clock()->unix_seconds() + 3600;
  t.subject = wide(subject);
  pelora::auth::SaveTokens(t);
}

// The running program appears to live in the test's temporary folder, where
// no `pelora` is found beside it: the build puts one beside PeloraWindows,
// which shares its folder with this test program, and a screen test must not
// start it. Tests of the command-line bridge put their own there.
class ProgramInTempFolder {
 public:
  explicit ProgramInTempFolder(const TempHome& home) {
    pelora::platform::SetModuleFileNameForTesting((home.path() / "PeloraWindows").wstring());
  }
  ~ProgramInTempFolder() { pelora::platform::SetModuleFileNameForTesting(std::nullopt); }
};

struct KitFixture : ::testing::Test {
  void SetUp() override {
    x::Application::Reset_();
    x::AppWindowTitleBar::SetCustomizationSupported_(true);
    g_light = true;
  }
  pelora::platform::TestPump pump;
  TempHome home;
  ProgramInTempFolder program{home};
};

struct AppFixture : KitFixture {
  void SetUp() override {
    KitFixture::SetUp();
    g_light = false;
    pelora::orchestrator::SetApiBaseAddresses(kClosed, kClosed);
    pelora::auth::AuthSettings settings;
    settings.sign_in_domain = L"127.0.0.1:1";
    settings.user_pool_host = L"127.0.0.1:1";
    pelora::auth::SetAuthSettings(settings);
    app = x::make<App>();
  }
  void TearDown() override {
    // A sign-out sends its events at once; let that finish inside the test.
    pump.RunUntil([] { return pelora::analytics::SendsRunningForTesting() == 0; });
    pump.RunUntilIdle();
    // Analytics outlive the App: drop its session before the App goes.
    pelora::analytics::ResetForTesting();
    pelora::orchestrator::SetApiBaseAddresses(L"", L"");
    pelora::auth::SetAuthSettings({});
  }
  // Signed in: a stored sign-in of ada@example.com is there at launch.
  void Launch(bool signedIn = true, const std::string& name = {}) {
    if (signedIn) StoreSignIn("ada", "ada@example.com", name);
    app->OnLaunched();
    pump.RunUntilIdle();
  }
  x::Ref<x::XamlRoot> Root() const { return app->MainWindow->XamlRoot(); }
  x::Ref<x::UIElement> Sidebar() const { return app->SidebarHost; }
  x::Ref<App> app;
  static constexpr const wchar_t* kClosed = L"https://127.0.0.1:1";
};

// Records the addresses the program launches for as long as it lives, in
// place of a browser (launches run on the pool: read them after a pump).
struct LaunchRecorder {
  LaunchRecorder() {
    pelora::platform::Launcher::SetLaunchHandlerForTesting([this](const std::wstring& url) {
      std::lock_guard lk(mu);
      launched.push_back(pelora::platform::to_utf8(url));
      return true;
    });
  }
  ~LaunchRecorder() { pelora::platform::Launcher::SetLaunchHandlerForTesting({}); }
  LaunchRecorder(const LaunchRecorder&) = delete;
  LaunchRecorder& operator=(const LaunchRecorder&) = delete;
  std::vector<std::string> All() {
    std::lock_guard lk(mu);
    return launched;
  }
  std::string Last() {
    std::lock_guard lk(mu);
    return launched.empty() ? std::string() : launched.back();
  }
  void Clear() {
    std::lock_guard lk(mu);
    launched.clear();
  }

 private:
  std::mutex mu;
  std::vector<std::string> launched;
};

inline Color Solid(const x::Ref<x::Brush>& b) {
  auto c = x::BrushColor(b);
  EXPECT_TRUE(c.has_value());
  return c.value_or(Color{});
}

}  // namespace pelora::ui::testing
