/*
 * Turns the saved appearance choice into light or dark and repaints the running window to match.
 * The choice lives in ThemePreference and its file, the resolved result in g_light. A user's
 * choice and a change of the system's colours both end in ApplyTheme, the second by way of the
 * window's queue, and it repaints only when the result differs from g_light.
 */
#include "PeloraWindows/app/theme.h"

#include <fstream>
#include <string>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/strings.h"
#include "platform/debug.h"
#include "platform/registry.h"

namespace pelora::ui {

std::filesystem::path AppearancePath() { return pelora::util::AppDataDir() / "appearance"; }

uint32_t ReadAppearance() {
  std::ifstream in(AppearancePath());
  if (!in) return 0;
  std::string word;
  in >> word;
  if (word == "light") return 1;
  if (word == "dark") return 2;
  return 0;
}

bool WriteAppearance(uint32_t preference) {
  std::ofstream out(AppearancePath(), std::ios::trunc);
  if (!out) return false;
  // Any number but 1 or 2 is stored as the system choice, so a 7 would be read back as 0.
  out << (preference == 1 ? "light" : preference == 2 ? "dark" : "system") << "\n";
  return static_cast<bool>(out);
}

bool ResolveLightTheme(uint32_t preference) {
  if (preference == 1) return true;
  if (preference == 2) return false;
  auto v = pelora::platform::registry::GetDword(kPersonalizeKey, kAppsUseLightTheme);
  return !v || *v != 0;
}

}  // namespace pelora::ui

namespace PeloraWindows::implementation {

using namespace pelora::ui;

void App::ApplyTheme() {
  bool light = ResolveLightTheme(ThemePreference);
  // Returning before g_light is set matters when RootGrid is missing: a later call still finds the
  // difference and applies it.
  if (light == g_light || !RootGrid) return;
  g_light = light;
  RootGrid->RequestedTheme(light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
  RootGrid->Background(Brush(PageBackground()));
  if (MainWindow && MainWindow->AppWindow()) ApplyTitleBarColors(MainWindow->AppWindow());
  // The screen is built again with g_light already changed; in other shell states it is left as it
  // stands.
  if (ShellState == 0)
    ShowSignIn();
  else if (ShellState == 1)
    ShowSection(CurrentPage);
}

void App::ApplyTitleBarColors(const Ref<xaml::AppWindow>& appWindow) {
  if (!appWindow || !xaml::AppWindowTitleBar::IsCustomizationSupported()) return;
  auto bar = appWindow->TitleBar();
  Color bg = Pick(0xF0EAD8, 0x141414), fg = Pick(0x1F1B16, 0xF5F5F5), inactive = Pick(0x7A7163, 0x9A9A9A);
  bar->BackgroundColor = bg;
  bar->InactiveBackgroundColor = bg;
  bar->ForegroundColor = fg;
  bar->InactiveForegroundColor = inactive;
  bar->ButtonBackgroundColor = bg;
  bar->ButtonInactiveBackgroundColor = bg;
  bar->ButtonForegroundColor = fg;
  bar->ButtonInactiveForegroundColor = inactive;
  bar->ButtonHoverBackgroundColor = Pick(0xE6DFCC, 0x353535);
  bar->ButtonHoverForegroundColor = fg;
  bar->ButtonPressedBackgroundColor = Pick(0xEDE6D3, 0x2A2A2A);
  bar->ButtonPressedForegroundColor = fg;
}

void App::WatchSystemTheme() {
  UiSettings = xaml::make<xaml::UISettings>();
  // A strong reference would close a cycle, as App holds UiSettings and that holds the handler.
  std::weak_ptr<App> weak = get_weak();
  // Arrives on another thread: touch only the weak reference and the queue.
  UiSettings->ColorValuesChanged([weak](const Ref<xaml::UISettings>&) {
    auto app = weak.lock();
    if (!app) return;
    auto queue = app->UiDispatcher;
    if (!queue) return;
    // What the task raises ends at the queue, which logs it.
    queue.TryEnqueue([weak] {
      // The app may have gone, or the choice changed, while the task waited, so both are looked at
      // here. A fixed light or dark ignores the system.
      auto a = weak.lock();
      if (a && a->ThemePreference == 0) a->ApplyTheme();
    });
  });
}

void App::OnAppearanceChosen(uint32_t preference) {
  try {
    if (preference == ThemePreference) return;
    ThemePreference = preference;
    WriteAppearance(preference);  // an unwritable file is skipped silently
    // Called separately because ApplyTheme may return early: going from system to dark on a dark
    // system changes the choice but not the colours.
    StyleAppearanceButtons();
    ApplyTheme();
  } catch (...) {
    // Returned to the platform (a button's click); nothing is shown.
    pelora::platform::log_current_exception(L"theme: appearance choice");
  }
}

}  // namespace PeloraWindows::implementation
