// The appearance file, the system theme, and what applying a theme rebuilds.
#include <fstream>

#include "PeloraWindows/app/theme.h"
#include "platform/registry.h"
#include "platform/ui/ui_settings.h"
#include "ui_fixture.h"

namespace pelora::ui::testing {
namespace {

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// call reads it. An existing file is replaced, not appended to.
void WriteFile(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }
// A missing file reads as an empty string, just as an empty file does, so a test that cares about
// the difference has to ask the file system.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Writes 1 for light and 0 for dark. A failed write marks the test as failed but returns only from
// this helper, because ASSERT_TRUE leaves just the function it stands in.
void SetSystemLight(bool light) {
  ASSERT_TRUE(pelora::platform::registry::SetDword(kPersonalizeKey, kAppsUseLightTheme, light ? 1 : 0));
}

// The preference is a number: 0 follows the system, 1 is light, 2 is dark. Leading blanks are
// skipped and the match is case-sensitive, so "  light" gives 1 while "Dark" gives 0, as does any
// unknown word.
TEST_F(KitFixture, OnlyTheFirstWordOfTheAppearanceFileCounts) {
  EXPECT_EQ(ReadAppearance(), 0u);  // no file
  struct Case {
    std::string text;
    uint32_t expected;
  };
  for (auto& c : {Case{"light\n", 1}, Case{"dark\n", 2}, Case{"dark and more words", 2}, Case{"  light", 1},
                  Case{"Dark\n", 0}, Case{"", 0}, Case{"system\n", 0}, Case{"sepia", 0}}) {
    WriteFile(AppearancePath(), c.text);
    EXPECT_EQ(ReadAppearance(), c.expected) << c.text;
  }
  ASSERT_TRUE(WriteAppearance(2));
  EXPECT_EQ(ReadFile(AppearancePath()), "dark\n");
  // Following the system is stored as a word of its own, which the table above shows reading back
  // as 0.
  ASSERT_TRUE(WriteAppearance(0));
  EXPECT_EQ(ReadFile(AppearancePath()), "system\n");
}

TEST_F(KitFixture, SystemPreferenceFollowsTheRegistryValue) {
  // This has to come before the first SetSystemLight, while the registry value does not exist yet.
  EXPECT_TRUE(ResolveLightTheme(0));  // unreadable value: light
  SetSystemLight(false);
  EXPECT_FALSE(ResolveLightTheme(0));
  // Preferences 1 and 2 are each checked against the opposite system setting, so a result taken
  // from the registry would fail.
  EXPECT_TRUE(ResolveLightTheme(1));
  SetSystemLight(true);
  EXPECT_TRUE(ResolveLightTheme(0));
  EXPECT_FALSE(ResolveLightTheme(2));
}

// The file says dark and the system says light, so a launch that ignored the file would come up
// light. Both are set before Launch, which reads them.
TEST_F(AppFixture, LaunchTakesTheStoredPreference) {
  WriteFile(AppearancePath(), "dark\n");
  SetSystemLight(true);
  Launch();
  EXPECT_EQ(app->ThemePreference, 2u);
  EXPECT_FALSE(g_light);
  EXPECT_EQ(app->RootGrid->RequestedTheme(), x::ElementTheme::Dark);
  EXPECT_EQ(Solid(app->RootGrid->Background()), Hex(0x1A1A1A));
  // The title bar is reached through the window and not through RootGrid, so its colours are
  // checked separately from the element theme.
  auto bar = app->MainWindow->AppWindow()->TitleBar();
  EXPECT_EQ(bar->BackgroundColor, Hex(0x141414));
  EXPECT_EQ(bar->ButtonHoverBackgroundColor, Hex(0x353535));
  EXPECT_EQ(bar->InactiveForegroundColor, Hex(0x9A9A9A));
}

TEST_F(AppFixture, SystemThemeChangeRebuildsTheShellOnlyWhileFollowingTheSystem) {
  SetSystemLight(false);
  Launch();
  ASSERT_FALSE(g_light);
  app->ShowSection(Page::Billing);
  // Counted after ShowSection, so the one extra page below can only come from the theme change.
  size_t built = app->Trace.pagesBuilt.size();
  SetSystemLight(true);
  x::UISettings::NotifyColorValuesChanged();
  pump.RunUntilIdle();
  EXPECT_TRUE(g_light);
  EXPECT_EQ(app->Trace.pagesBuilt.size(), built + 1);
  EXPECT_EQ(app->Trace.pagesBuilt.back(), L"billing");
  EXPECT_EQ(app->RootGrid->RequestedTheme(), x::ElementTheme::Light);
  EXPECT_EQ(Solid(app->PageHost->Background()), Hex(0xF8F4E6));
  EXPECT_EQ(app->MainWindow->AppWindow()->TitleBar()->BackgroundColor, Hex(0xF0EAD8));
  // A fixed preference ignores the system.
  app->ThemePreference = 1;
  SetSystemLight(false);
  x::UISettings::NotifyColorValuesChanged();
  pump.RunUntilIdle();
  // The system is dark by now, yet the theme stays light and the count stays at the single rebuild
  // from before.
  EXPECT_TRUE(g_light);
  EXPECT_EQ(app->Trace.pagesBuilt.size(), built + 1);
}

TEST_F(AppFixture, AppearanceChoiceWritesAppliesAndRebuildsOnlyOnAChangeOfTheme) {
  SetSystemLight(true);
  Launch();
  ASSERT_TRUE(g_light);
  app->ShowSection(Page::Settings);
  size_t built = app->Trace.pagesBuilt.size();
  auto control = drv::FindButton(app->PageHost, L"Light");
  ASSERT_TRUE(control);
  // Light while the system is light: the file changes, nothing is rebuilt.
  ASSERT_TRUE(drv::Click(control));
  // The preference goes from 0 to 1, but both resolve to light here, which is why no page is
  // built.
  EXPECT_EQ(app->ThemePreference, 1u);
  EXPECT_EQ(ReadFile(AppearancePath()), "light\n");
  EXPECT_EQ(app->Trace.pagesBuilt.size(), built);
  // The same choice again does nothing at all.
  std::filesystem::remove(AppearancePath());
  // The file was removed first, so a second write would show by bringing it back.
  ASSERT_TRUE(drv::Click(control));
  EXPECT_FALSE(std::filesystem::exists(AppearancePath()));
  // Dark: written, applied, the settings page built again in dark.
  ASSERT_TRUE(drv::ClickButton(app->PageHost, L"Dark"));
  EXPECT_EQ(ReadFile(AppearancePath()), "dark\n");
  EXPECT_FALSE(g_light);
  EXPECT_EQ(app->Trace.pagesBuilt.size(), built + 1);
  EXPECT_EQ(app->Trace.pagesBuilt.back(), L"settings");
  // Looked up again because the rebuild replaced the page's controls; the button found earlier
  // belongs to the old page.
  auto dark = x::as<x::Button>(drv::FindButton(app->PageHost, L"Dark"));
  EXPECT_EQ(Solid(dark->Background()), Hex(0x383838));  // the rebuilt control shows the choice
}

TEST_F(AppFixture, ApplyingAThemeOnTheSignInScreenRebuildsTheSignInScreen) {
  SetSystemLight(true);
  Launch(false);
  // Kept to compare with the element present after ApplyTheme: a different one proves that the
  // screen was built anew and not just recoloured.
  auto shown = app->SignInError;
  ASSERT_TRUE(shown);
  app->ThemePreference = 2;
  app->ApplyTheme();
  EXPECT_TRUE(app->SignInError);
  EXPECT_NE(app->SignInError, shown);
  // The sign-in screen is not recorded among the built pages, and a theme change must not move a
  // signed-out user into the shell.
  EXPECT_TRUE(app->Trace.pagesBuilt.empty());
  EXPECT_EQ(app->ShellState, 0u);
}

TEST_F(AppFixture, TitleBarIsLeftAloneWithoutCustomization) {
  // Has to be set before Launch, which is when the title bar would get its colours.
  x::AppWindowTitleBar::SetCustomizationSupported_(false);
  Launch();
  EXPECT_FALSE(app->MainWindow->AppWindow()->TitleBar()->BackgroundColor);
}

}  // namespace
}  // namespace pelora::ui::testing
