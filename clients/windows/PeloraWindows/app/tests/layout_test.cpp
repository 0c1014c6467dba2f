// The pages at the narrow widths a window may have (880 is its minimum):
// laid out with the fonts the pictures draw with, nothing on a page reaches
// past what holds it (a card, a row, the window), where it would be cut off,
// and no line of text is cut without the ellipsis that says it was trimmed.
#include <sstream>

#include "PeloraWindows/app/tests/screen_fixture.h"
#include "platform/strings.h"
#include "platform/ui/render.h"

namespace pelora::ui::testing {
namespace {

struct LayoutCase {
  Page page;
  int width, height;
  const wchar_t* shows;            // a text of the page's loaded body
  const wchar_t* whole = nullptr;  // a line that has room to be shown untrimmed
};
std::string CaseName(const ::testing::TestParamInfo<LayoutCase>& info) {
  return pelora::platform::to_utf8(App::ScreenName(info.param.page)) + "_" + std::to_string(info.param.width);
}

class NarrowPages : public ScreenFixture, public ::testing::WithParamInterface<LayoutCase> {};

// What an element is, for a failure message: its type and its own text.
std::string Describe(const x::Ref<x::UIElement>& e) {
  std::wstring text = drv::OwnText(e);
  if (text.empty()) text = drv::AllText(e);
  if (text.size() > 40) text = text.substr(0, 40) + L"\u2026";
  return pelora::platform::to_utf8(e->TypeName() + L" \"" + text + L"\"");
}

TEST_P(NarrowPages, NothingReachesPastItsCardOrTheWindowAndNoTextIsCutWithoutAnEllipsis) {
  const auto c = GetParam();
  Launch("user-ada");
  SettleStartPage();
  LoadServiceData();
  app->MainWindow->AppWindow()->Resize({c.width, c.height});
  app->LoadMachines();
  pump.RunUntil([&] { return !app->MachinesFetchBusy; });
  app->ShowSection(c.page);
  // The page's loads answer from the fake: until its body shows and they are done.
  pump.RunUntil([&] {
    return drv::FindByText(app->RootGrid, c.shows) && app->EnvLoadsRunning == 0 && app->SettingsTasks == 0 &&
           !app->MachinesFetchBusy;
  });
  pump.RunUntilIdle();
  Root()->UpdateLayout(x::FontTextMeasurer());
  x::ScopedTextMeasurer fonts(x::FontTextMeasurer());

  std::ostringstream problems;
  int texts = 0;
  for (auto& e : drv::Walk(app->RootGrid, true)) {
    auto fe = x::as<x::FrameworkElement>(e);
    if (!fe || fe->ActualWidth() <= 0 || fe->ActualHeight() <= 0) continue;
    const double left = e->OffsetInRoot().X, right = left + fe->ActualWidth();
    // The room the element is shown in: its ancestors cut it to their width,
    // up to a scroller that scrolls sideways.
    double roomLeft = 0, roomRight = c.width;
    for (auto p = e->Parent(); p; p = p->Parent()) {
      if (auto sv = x::as<x::ScrollViewer>(p);
          sv && sv->HorizontalScrollBarVisibility() != x::ScrollBarVisibility::Disabled)
        break;
      auto pf = x::as<x::FrameworkElement>(p);
      if (!pf) continue;
      const double pl = p->OffsetInRoot().X;
      roomLeft = std::max(roomLeft, pl);
      roomRight = std::min(roomRight, pl + pf->ActualWidth());
    }
    if (left < roomLeft - 0.5 || right > roomRight + 0.5)
      problems << Describe(e) << " spans " << left << ".." << right << " in room " << roomLeft << ".." << roomRight
               << "\n";
    auto t = x::as<x::TextBlock>(e);
    if (!t || t->Text().empty()) continue;
    ++texts;
    const double shown = std::min(right, roomRight) - std::max(left, roomLeft);
    const double needed = x::FontTextMeasurer().Width(t->Text(), {t->FontFamily(), t->FontSize(), t->FontWeight()});
    if (c.whole && t->Text() == c.whole && needed > shown + 0.5)
      problems << Describe(e) << " needs " << needed << " and shows " << shown << ", trimmed where it has room\n";
    if (t->TextWrapping() != x::TextWrapping::NoWrap || t->TextTrimming() == x::TextTrimming::CharacterEllipsis ||
        t->TextTrimming() == x::TextTrimming::WordEllipsis)
      continue;
    if (needed > shown + 0.5)
      problems << Describe(e) << " needs " << needed << " and shows " << shown << ", cut with no ellipsis\n";
  }
  EXPECT_GT(texts, 10) << "the page was drawn";
  EXPECT_TRUE(drv::FindByText(app->RootGrid, c.shows)) << "the page's body has loaded";
  EXPECT_EQ(problems.str(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Pages, NarrowPages,
    ::testing::Values(LayoutCase{Page::Machines, 880, 640, L"train"}, LayoutCase{Page::Machines, 1024, 700, L"train"},
                      LayoutCase{Page::Snapshots, 880, 640, L"Earlier versions"},
                      LayoutCase{Page::Snapshots, 1024, 700, L"Earlier versions"},
                      LayoutCase{Page::People, 880, 640, L"Invitations"},
                      LayoutCase{Page::People, 1024, 700, L"Invitations"},
                      LayoutCase{Page::Settings, 880, 640, L"Send usage analytics", L"ada@example.com"},
                      LayoutCase{Page::Settings, 1024, 700, L"Send usage analytics", L"ada@example.com"}),
    CaseName);

}  // namespace
}  // namespace pelora::ui::testing
