// Every page the shell shows, drawn as a picture in both themes: the page and
// the sidebar show their palette colours, every text reads against what lies
// behind it, and no two texts or icons overlap.
#include <cmath>
#include <fstream>

#include "PeloraWindows/app/theme.h"
#include "platform/strings.h"
#include "platform/ui/render.h"
#include "ui_fixture.h"

namespace pelora::ui::testing {
namespace {

// WCAG relative luminance and contrast ratio.
double Linear(uint8_t v) {
  double c = v / 255.0;
  return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double RelLum(x::Color c) { return 0.2126 * Linear(c.R) + 0.7152 * Linear(c.G) + 0.0722 * Linear(c.B); }
double Contrast(x::Color a, x::Color b) {
  double la = RelLum(a), lb = RelLum(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct PageCase {
  Page page;
  bool light;
};
std::string CaseName(const ::testing::TestParamInfo<PageCase>& info) {
  return pelora::platform::to_utf8(App::ScreenName(info.param.page)) + (info.param.light ? "_light" : "_dark");
}
std::vector<PageCase> AllPages() {
  std::vector<PageCase> out;
  for (bool light : {true, false})
    for (Page p : kPages) out.push_back({p, light});
  return out;
}

class PagePictures : public AppFixture, public ::testing::WithParamInterface<PageCase> {};

TEST_P(PagePictures, ShowThePaletteAndEveryTextReadsWithoutOverlapping) {
  std::ofstream(AppearancePath()) << (GetParam().light ? "light" : "dark") << "\n";
  Launch();
  app->ShowSection(GetParam().page);
  pump.RunUntilIdle();
  auto pic = x::RenderRoot(Root());
  ASSERT_EQ(pic.Width, 1440);
  ASSERT_EQ(pic.Height, 900);
  EXPECT_EQ(pic.At(1400, 880), PageBackground()) << "the page host";
  EXPECT_EQ(pic.At(100, 700), SunkenSurface()) << "the sidebar";

  struct Box {
    x::Rect r;
    std::wstring what;
  };
  std::vector<Box> boxes;
  for (auto& e : drv::Walk(app->RootGrid, true)) {
    auto text = x::as<x::TextBlock>(e);
    auto icon = x::as<x::FontIcon>(e);
    if (!text && !icon) continue;
    auto fe = x::as<x::FrameworkElement>(e);
    auto o = e->OffsetInRoot();
    x::Rect r{o.X, o.Y, fe->ActualWidth(), fe->ActualHeight()};
    std::wstring what =
        text ? text->Text()
             : L"icon at " + std::to_wstring(static_cast<int>(o.X)) + L"," + std::to_wstring(static_cast<int>(o.Y));
    if (r.Width <= 0 || r.Height <= 0 || (text && text->Text().empty())) continue;
    EXPECT_GE(r.X, 0) << pelora::platform::to_utf8(what);
    EXPECT_LE(r.X + r.Width, 1440.5) << pelora::platform::to_utf8(what);
    boxes.push_back({r, what});
    // A long page scrolls: what lies below the window is not in the picture.
    if (r.Y + r.Height > pic.Height) continue;
    // The strongest contrast inside the box against its top-left corner,
    // where no letter reaches.
    // An icon's glyph may fill its cell to the corner: its background is
    // taken just left of it.
    auto back = pic.At(static_cast<int>(r.X) - (icon ? 2 : 0), static_cast<int>(r.Y));
    double best = 1;
    for (int y = static_cast<int>(r.Y); y < r.Y + r.Height; ++y)
      for (int xx = static_cast<int>(r.X); xx < r.X + r.Width; ++xx)
        best = std::max(best, Contrast(pic.At(xx, y), back));
    EXPECT_GE(best, 2.5) << "\"" << pelora::platform::to_utf8(what) << "\" does not read";
  }
  EXPECT_GT(boxes.size(), 10u);
  for (size_t i = 0; i < boxes.size(); ++i)
    for (size_t j = i + 1; j < boxes.size(); ++j) {
      auto& a = boxes[i].r;
      auto& b = boxes[j].r;
      double w = std::min(a.X + a.Width, b.X + b.Width) - std::max(a.X, b.X);
      double h = std::min(a.Y + a.Height, b.Y + b.Height) - std::max(a.Y, b.Y);
      EXPECT_FALSE(w > 0.5 && h > 0.5) << pelora::platform::to_utf8(boxes[i].what) << " overlaps "
                                       << pelora::platform::to_utf8(boxes[j].what);
    }
}
INSTANTIATE_TEST_SUITE_P(Shell, PagePictures, ::testing::ValuesIn(AllPages()), CaseName);

}  // namespace
}  // namespace pelora::ui::testing
