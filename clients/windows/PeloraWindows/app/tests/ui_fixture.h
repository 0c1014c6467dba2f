// A launched App on a test UI thread, with its per-user folder (and so its
// registry and appearance file) in a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/palette.h"
#include "platform/test_pump.h"
#include "platform/ui/driver.h"

namespace pelora::ui::testing {

namespace x = pelora::platform::xaml;
namespace drv = pelora::platform::xaml::testing;
using PeloraWindows::implementation::App;

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/pelora-ui-XXXXXX";
    path_ = ::mkdtemp(tmpl);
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

struct KitFixture : ::testing::Test {
  void SetUp() override {
    x::Application::Reset_();
    x::AppWindowTitleBar::SetCustomizationSupported_(true);
    g_light = true;
  }
  pelora::platform::TestPump pump;
  TempHome home;
};

struct AppFixture : KitFixture {
  void SetUp() override {
    KitFixture::SetUp();
    g_light = false;
    app = x::make<App>();
  }
  void Launch(bool signedIn = true) {
    app->Stubs.signedIn = signedIn;
    app->Stubs.email = L"ada@example.com";
    app->OnLaunched();
    pump.RunUntilIdle();
  }
  x::Ref<x::XamlRoot> Root() const { return app->MainWindow->XamlRoot(); }
  x::Ref<x::UIElement> Sidebar() const { return app->SidebarHost; }
  x::Ref<App> app;
};

inline Color Solid(const x::Ref<x::Brush>& b) {
  auto c = x::BrushColor(b);
  EXPECT_TRUE(c.has_value());
  return c.value_or(Color{});
}

}  // namespace pelora::ui::testing
