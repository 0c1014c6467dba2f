// Pictures of the control tree: what the pixels show, light and dark.
#include "platform/ui/render.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "platform/strings.h"
#include "platform/ui/driver.h"
#include "platform/ui/xaml.h"

namespace x = pelora::platform::xaml;
using x::as;
using x::make;
using x::Ref;

namespace {

x::Color Rgb(uint32_t rgb) {
  return {255, static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb)};
}
Ref<x::SolidColorBrush> Solid(uint32_t rgb) { return make<x::SolidColorBrush>(Rgb(rgb)); }
double Luminance(x::Color c) { return (0.2126 * c.R + 0.7152 * c.G + 0.0722 * c.B) / 255.0; }
int Distance(x::Color a, x::Color b) { return std::abs(a.R - b.R) + std::abs(a.G - b.G) + std::abs(a.B - b.B); }

// Pixels that differ from `background` inside the rectangle [x0, x1) x [y0, y1).
struct Ink {
  int minX = 1 << 30, maxX = -1, minY = 1 << 30, maxY = -1, count = 0;
};
Ink InkIn(const x::Picture& p, x::Color background, int x0, int y0, int x1, int y1) {
  Ink ink;
  for (int y = y0; y < y1; ++y)
    for (int xx = x0; xx < x1; ++xx)
      if (Distance(p.At(xx, y), background) > 60) {
        ++ink.count;
        ink.minX = std::min(ink.minX, xx);
        ink.maxX = std::max(ink.maxX, xx);
        ink.minY = std::min(ink.minY, y);
        ink.maxY = std::max(ink.maxY, y);
      }
  return ink;
}

struct RenderFixture : ::testing::Test {
  void SetUp() override {
    x::Application::Reset_();
    window = make<x::Window>();
    window->AppWindow()->Resize({400, 300});
    root = make<x::Grid>();
    root->Background(Solid(0xFFFFFF));
    window->Content(root);
    window->Activate();
  }
  x::Picture Draw(const x::RenderOptions& o = {}) { return x::RenderRoot(window->XamlRoot(), o); }
  Ref<x::Window> window;
  Ref<x::Grid> root;
};

TEST_F(RenderFixture, ABorderFillsItsRoundedRectangleAndLeavesTheCorners) {
  auto b = make<x::Border>();
  b->Width(120);
  b->Height(80);
  b->HorizontalAlignment(x::HorizontalAlignment::Left);
  b->VerticalAlignment(x::VerticalAlignment::Top);
  b->Margin({20, 20, 0, 0});
  b->CornerRadius(x::CornerRadiusUniform(16));
  b->Background(Solid(0xD7263D));
  b->BorderBrush(Solid(0x000000));
  b->BorderThickness(x::ThicknessUniform(2));
  root->Children().Append(b);
  auto p = Draw();
  EXPECT_EQ(p.Width, 400);
  EXPECT_EQ(p.At(80, 60), Rgb(0xD7263D)) << "the inside is filled";
  EXPECT_EQ(p.At(80, 20), Rgb(0x000000)) << "the border runs along the top edge";
  EXPECT_EQ(p.At(80, 23), Rgb(0xD7263D)) << "and is two pixels thick";
  EXPECT_EQ(p.At(21, 21), Rgb(0xFFFFFF)) << "the rounded corner leaves the parent's background";
  EXPECT_EQ(p.At(138, 98), Rgb(0xFFFFFF));
  EXPECT_EQ(p.At(10, 60), Rgb(0xFFFFFF)) << "nothing outside the rectangle";
  EXPECT_EQ(p.At(145, 60), Rgb(0xFFFFFF));
}

struct ThemeCase {
  const char* name;
  x::ElementTheme theme;
  bool dark;
};
class ThemedPage : public RenderFixture, public ::testing::WithParamInterface<ThemeCase> {};

// A page with no colours of its own: the window, the text and a plain button
// take the platform's values for the theme, so the text always reads.
TEST_F(RenderFixture, ADashedStrokeLeavesGapsAndASolidOneDoesNot) {
  auto draw = [&](std::vector<double> dashes) {
    root->Children().Clear();
    auto r = make<x::Rectangle>();
    r->Width(200);
    r->Height(100);
    r->HorizontalAlignment(x::HorizontalAlignment::Left);
    r->VerticalAlignment(x::VerticalAlignment::Top);
    r->Margin({20, 20, 0, 0});
    r->Stroke(Solid(0x000000));
    r->StrokeThickness(2);
    r->StrokeDashArray(std::move(dashes));
    root->Children().Append(r);
    return InkIn(Draw(), Rgb(0xFFFFFF), 40, 19, 200, 23).count;
  };
  const int solid = draw({});
  const int dashed = draw({4, 3});
  EXPECT_GT(solid, 0);
  EXPECT_GT(dashed, solid / 3) << "the dashes are drawn";
  EXPECT_LT(dashed, solid * 5 / 6) << "with gaps between them";
}

TEST_P(ThemedPage, UnsetColoursTakeThePlatformsAndTheTextReads) {
  root->Background(nullptr);
  root->RequestedTheme(GetParam().theme);
  auto stack = make<x::StackPanel>();
  stack->Margin(x::ThicknessUniform(20));
  auto text = make<x::TextBlock>();
  text->Text(L"Workspaces");
  text->FontSize(20);
  stack->Children().Append(text);
  auto button = make<x::Button>();
  button->Content(L"Open");
  button->Padding({12, 6, 12, 6});
  stack->Children().Append(button);
  root->Children().Append(stack);
  auto p = Draw();
  x::Color page = p.At(5, 5);
  EXPECT_EQ(page.A, 255);
  if (GetParam().dark)
    EXPECT_LT(Luminance(page), 0.2);
  else
    EXPECT_GT(Luminance(page), 0.8);
  // The brightest (dark) or darkest (light) pixel of the text contrasts.
  auto extreme = [&](int x0, int y0, int x1, int y1) {
    double best = GetParam().dark ? 0 : 1;
    for (int y = y0; y < y1; ++y)
      for (int xx = x0; xx < x1; ++xx) {
        double l = Luminance(p.At(xx, y));
        best = GetParam().dark ? std::max(best, l) : std::min(best, l);
      }
    return best;
  };
  auto tl = text->OffsetInRoot();
  double ink = extreme(tl.X, tl.Y, tl.X + text->ActualWidth(), tl.Y + text->ActualHeight());
  EXPECT_GT(std::abs(ink - Luminance(page)), 0.6) << "the text stands out from the page";
  auto bl = button->OffsetInRoot();
  double label = extreme(bl.X + 12, bl.Y + 6, bl.X + button->ActualWidth() - 12, bl.Y + button->ActualHeight() - 6);
  EXPECT_GT(std::abs(label - Luminance(page)), 0.6) << "so does the button's label";
}
INSTANTIATE_TEST_SUITE_P(Themes, ThemedPage,
                         ::testing::Values(ThemeCase{"light", x::ElementTheme::Light, false},
                                           ThemeCase{"dark", x::ElementTheme::Dark, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ButtonCase {
  const char* name;
  bool accent;
  bool enabled;
  x::VisualState state;
  x::Color expected;  // the background where no text is
};
class ButtonStates : public RenderFixture, public ::testing::WithParamInterface<ButtonCase> {};

TEST_P(ButtonStates, TheBackgroundIsTheStatesThemeResource) {
  auto b = make<x::Button>();
  b->Content(L"Save");
  b->Width(120);
  b->Height(40);
  b->Margin({20, 20, 0, 0});
  b->HorizontalAlignment(x::HorizontalAlignment::Left);
  b->VerticalAlignment(x::VerticalAlignment::Top);
  if (GetParam().accent) b->Style(as<x::Style>(x::Application::Current()->Resources()->Lookup(L"AccentButtonStyle")));
  b->IsEnabled(GetParam().enabled);
  x::RenderOptions o;
  o.States[b.get()] = GetParam().state;
  root->Children().Append(b);
  auto p = Draw(o);
  x::Color seen = p.At(26, 40);  // left of the label, inside the rounded outline
  EXPECT_LE(Distance(seen, GetParam().expected), 6)
      << std::hex << int(seen.R) << " " << int(seen.G) << " " << int(seen.B);
}
// Expected values: the light theme's resource over the white page.
INSTANTIATE_TEST_SUITE_P(
    Buttons, ButtonStates,
    ::testing::Values(ButtonCase{"accent_rest", true, true, x::VisualState::Normal, Rgb(0x005FB8)},
                      ButtonCase{"accent_pointer_over", true, true, x::VisualState::PointerOver, Rgb(0x1A6FBF)},
                      ButtonCase{"accent_pressed", true, true, x::VisualState::Pressed, Rgb(0x337FC6)},
                      ButtonCase{"accent_disabled", true, false, x::VisualState::Disabled, Rgb(0xC8C8C8)},
                      ButtonCase{"plain_rest", false, true, x::VisualState::Normal, Rgb(0xFFFFFF)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RenderFixture, AnOpenDialogDarkensWhatLiesBehindIt) {
  auto before = Draw();
  EXPECT_EQ(before.At(5, 5), Rgb(0xFFFFFF));
  auto d = make<x::ContentDialog>();
  d->XamlRoot(window->XamlRoot());
  d->Title(L"Delete workspace?");
  d->Content(L"This removes its machines and files.");
  d->PrimaryButtonText(L"Delete");
  d->CloseButtonText(L"Cancel");
  d->Show([](x::ContentDialogResult) {});
  auto after = Draw();
  x::Color smoke = after.At(5, 5);
  EXPECT_LT(Luminance(smoke), 0.8) << "the smoke layer covers the page";
  EXPECT_GT(Luminance(smoke), 0.5) << "and still lets it show through";
  auto o = d->OffsetInRoot();
  EXPECT_GT(o.Y, 0);
  EXPECT_EQ(after.At(o.X + 10, o.Y + 30), Rgb(0xFFFFFF)) << "the dialog itself is not darkened";
  Ink title = InkIn(after, Rgb(0xFFFFFF), o.X + 1, o.Y + 20, o.X + d->ActualWidth() - 1, o.Y + 50);
  EXPECT_GT(title.count, 50) << "its title is drawn";
}

struct TrimCase {
  const char* name;
  x::TextTrimming trimming;
  bool ellipsis;
};
class Trimming : public RenderFixture, public ::testing::WithParamInterface<TrimCase> {};

// A text wider than its box never draws outside it: trimmed, it ends in an
// ellipsis inside the box; without trimming it is cut at the box's edge.
TEST_P(Trimming, ALongTitleStaysInsideItsBox) {
  auto t = make<x::TextBlock>();
  t->Text(L"Quarterly rendering farm in Frankfurt");
  t->FontSize(14);
  t->Foreground(Solid(0x000000));
  t->Width(120);
  t->Margin({20, 20, 0, 0});
  t->HorizontalAlignment(x::HorizontalAlignment::Left);
  t->VerticalAlignment(x::VerticalAlignment::Top);
  t->TextTrimming(GetParam().trimming);
  root->Children().Append(t);
  auto p = Draw();
  EXPECT_EQ(t->IsTextTrimmed(), GetParam().trimming != x::TextTrimming::None);
  Ink all = InkIn(p, Rgb(0xFFFFFF), 0, 0, 400, 300);
  ASSERT_GT(all.count, 0);
  EXPECT_GE(all.minX, 20);
  EXPECT_LT(all.maxX, 140) << "nothing beyond the box's right edge";
  EXPECT_LT(all.maxY, 20 + t->ActualHeight());
  // The last few inked columns: an ellipsis is three dots on the baseline, a
  // cut letter is taller.
  Ink tail = InkIn(p, Rgb(0xFFFFFF), all.maxX - 2, 0, all.maxX + 1, 300);
  if (GetParam().ellipsis)
    EXPECT_LE(tail.maxY - tail.minY, 3) << "the text ends in a dot";
  else
    EXPECT_GT(tail.maxY - tail.minY, 3);
}
INSTANTIATE_TEST_SUITE_P(Texts, Trimming,
                         ::testing::Values(TrimCase{"character_ellipsis", x::TextTrimming::CharacterEllipsis, true},
                                           TrimCase{"word_ellipsis", x::TextTrimming::WordEllipsis, true},
                                           TrimCase{"clipped", x::TextTrimming::Clip, false},
                                           TrimCase{"none", x::TextTrimming::None, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A text written right to left ends, trimmed, in an ellipsis at its logical
// end, which is its left: the start of the name is what stays.
TEST_F(RenderFixture, ATrimmedRightToLeftTextEndsInAnEllipsisAtItsLeft) {
  auto t = make<x::TextBlock>();
  t->Text(
      L"\u05E1\u05D8\u05D5\u05D3\u05D9\u05D5 \u05E6\u05E4\u05D5\u05DF-\u05DE\u05E2\u05E8\u05D1 "
      L"\u05DC\u05E2\u05D9\u05D1\u05D5\u05D3 \u05D5\u05D4\u05D3\u05DE\u05D9\u05D4");
  t->FontSize(14);
  t->Foreground(Solid(0x000000));
  t->Width(120);
  t->Margin({20, 20, 0, 0});
  t->HorizontalAlignment(x::HorizontalAlignment::Left);
  t->VerticalAlignment(x::VerticalAlignment::Top);
  t->TextTrimming(x::TextTrimming::CharacterEllipsis);
  root->Children().Append(t);
  auto p = Draw();
  EXPECT_TRUE(t->IsTextTrimmed());
  Ink all = InkIn(p, Rgb(0xFFFFFF), 0, 0, 400, 300);
  ASSERT_GT(all.count, 0);
  EXPECT_LT(all.maxX, 140);
  Ink head = InkIn(p, Rgb(0xFFFFFF), all.minX, 0, all.minX + 3, 300);
  EXPECT_LE(head.maxY - head.minY, 3) << "the text's left end is a dot";
  Ink tail = InkIn(p, Rgb(0xFFFFFF), all.maxX - 2, 0, all.maxX + 1, 300);
  EXPECT_GT(tail.maxY - tail.minY, 3) << "its right end is a letter";
}

// The pixels of two pictures in [x0, x1) x [y0, y1) that differ clearly.
int Differing(const x::Picture& a, const x::Picture& b, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int xx = x0; xx < x1; ++xx)
      if (Distance(a.At(xx, y), b.At(xx, y)) > 60) ++n;
  return n;
}

// A sentence that begins with a name written right to left still runs left
// to right (a text element's default flow direction): the name comes first,
// at the left, and the rest follows it where it would without the name.
TEST(RenderText, ASentenceThatBeginsWithARightToLeftNameRunsLeftToRight) {
  x::Application::Reset_();
  const std::wstring name = L"\u05D0\u05D3\u05D4 \u05DC\u05D0\u05D1\u05DC\u05D9\u05D9\u05E1 ";
  const std::wstring rest = L"keys leave every machine";
  auto line = [](const std::wstring& text, double left) {
    auto t = make<x::TextBlock>();
    t->Text(text);
    t->FontSize(14);
    t->Foreground(Solid(0x000000));
    t->Margin({left, 0, 0, 0});
    t->HorizontalAlignment(x::HorizontalAlignment::Left);
    return x::RenderElement(t, {420, 24});
  };
  const double nameWidth = x::FontTextMeasurer().Width(name, {L"", 14, x::FontWeights::Normal});
  const auto whole = line(name + rest, 0);
  const auto alone = line(rest, nameWidth);
  const auto background = whole.At(419, 0);
  const Ink restInk = InkIn(alone, background, 0, 0, 420, 24);
  ASSERT_GT(restInk.count, 0);
  EXPECT_LE(Differing(whole, alone, static_cast<int>(nameWidth) + 1, 0, 420, 24), restInk.count / 20)
      << "the words after the name sit where they do without it";
  EXPECT_GT(InkIn(whole, background, 0, 0, static_cast<int>(nameWidth) - 1, 24).count, 0) << "the name is at the left";
}

// A button's boxed label wider than the button starts at its left and is
// cut at its right, as a text element of the platform's template is; it is
// not centred and cut at both ends.
TEST(RenderText, AButtonsLabelWiderThanItStartsAtItsLeft) {
  x::Application::Reset_();
  const std::wstring label = L"Leave Northwind Traders Europe GmbH";
  auto button = [&](bool element) {
    auto b = make<x::Button>();
    b->Width(150);
    b->Height(32);
    b->Padding({12, 5, 12, 6});
    b->HorizontalAlignment(x::HorizontalAlignment::Left);
    if (element) {
      auto t = make<x::TextBlock>();
      t->Text(label);
      t->FontSize(b->FontSize());
      t->FontFamily(b->FontFamily());
      t->FontWeight(b->FontWeight());
      t->Foreground(b->Foreground());
      b->Content(t);
    } else {
      b->Content(x::box_value(label));
    }
    return x::RenderElement(b, {160, 32});
  };
  const auto boxed = button(false), text = button(true);
  const Ink ink = InkIn(text, text.At(2, 16), 12, 0, 138, 32);
  ASSERT_GT(ink.count, 0);
  EXPECT_LE(Differing(boxed, text, 0, 0, 160, 32), ink.count / 20);
}

// An icon of the platform's font at (40, 40), 20 big, black on white.
x::Picture DrawIcon(RenderFixture& f, wchar_t glyph) {
  auto icon = make<x::FontIcon>();
  icon->FontFamily(L"Segoe Fluent Icons");
  icon->Glyph(std::wstring(1, glyph));
  icon->FontSize(20);
  icon->Foreground(Solid(0x000000));
  icon->Margin({40, 40, 0, 0});
  icon->HorizontalAlignment(x::HorizontalAlignment::Left);
  icon->VerticalAlignment(x::VerticalAlignment::Top);
  f.root->Children().Append(icon);
  return f.Draw();
}

TEST_F(RenderFixture, AnUnmappedPrivateUseGlyphBecomesAThinOutlinedSquareOfItsSize) {
  ASSERT_EQ(x::IconFontGlyph(0xE001), 0);
  auto p = DrawIcon(*this, 0xE001);
  Ink ink = InkIn(p, Rgb(0xFFFFFF), 0, 0, 400, 300);
  EXPECT_EQ(ink.minX, 40);
  EXPECT_EQ(ink.minY, 40);
  EXPECT_EQ(ink.maxX, 59);
  EXPECT_EQ(ink.maxY, 59);
  EXPECT_EQ(ink.count, 4 * 19) << "one pixel wide, all around";
  EXPECT_EQ(p.At(50, 50), Rgb(0xFFFFFF)) << "hollow";
}

// The "add" glyph: a plus, whose ink crosses the middle of its cell, inside
// the cell and not the outline of a square.
TEST_F(RenderFixture, AMappedGlyphDrawsInTheFreeIconFontInsideItsCell) {
  ASSERT_EQ(x::IconFontGlyph(0xE710), 0xE145);
  auto p = DrawIcon(*this, 0xE710);
  Ink ink = InkIn(p, Rgb(0xFFFFFF), 0, 0, 400, 300);
  ASSERT_GT(ink.count, 10);
  EXPECT_GE(ink.minX, 40);
  EXPECT_GE(ink.minY, 40);
  EXPECT_LE(ink.maxX, 59);
  EXPECT_LE(ink.maxY, 59);
  EXPECT_LT(Luminance(p.At(50, 50)), 0.5) << "the plus crosses the cell's centre";
  EXPECT_EQ(p.At(41, 41), Rgb(0xFFFFFF)) << "no square around it";
}

// Every icon code point in the desktop program's sources has a glyph in the
// free font; the failure lists the ones that would still draw as squares.
TEST(IconFont, EveryGlyphTheProgramUsesIsMappedToAGlyphTheFontHas) {
  namespace fs = std::filesystem;
  // CTest names the source folder; by hand, run from the build folder.
  const char* source = std::getenv("PELORA_SOURCE_DIR");
  fs::path program = source
                         ? fs::path(source) / "clients/windows/PeloraWindows"
                         : fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "PeloraWindows";
  ASSERT_TRUE(fs::is_directory(program)) << program;
  std::set<wchar_t> used;
  const std::regex escape(R"(\\[xu]([EeFf][0-9A-Fa-f]{3})\b)");
  for (auto& entry : fs::recursive_directory_iterator(program)) {
    auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    if (entry.path().string().find("/tests/") != std::string::npos) continue;
    std::ifstream in(entry.path());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), escape), end; it != end; ++it) {
      auto c = static_cast<wchar_t>(std::stoul((*it)[1].str(), nullptr, 16));
      if (c >= 0xE000 && c <= 0xF8FF) used.insert(c);
    }
  }
  ASSERT_GT(used.size(), 20u) << "the scan found the program's icons";
  std::string unmapped, missing;
  char hex[8];
  for (wchar_t c : used) {
    std::snprintf(hex, sizeof hex, "U+%04X ", static_cast<unsigned>(c));
    wchar_t g = x::IconFontGlyph(c);
    if (!g)
      unmapped += hex;
    else if (!x::IconFontHasGlyph(g))
      missing += hex;
  }
  EXPECT_EQ(unmapped, "") << "code points with no glyph in the table (drawn as squares)";
  EXPECT_EQ(missing, "") << "code points mapped to glyphs the installed font lacks";
}

// The renderer lays out with the fonts it draws with, so a label's measured
// width is the width of its ink; the fixed measurer stays the default.
TEST_F(RenderFixture, LayoutMeasuresWithTheDrawnFontOnlyWhenDrawing) {
  auto t = make<x::TextBlock>();
  t->Text(L"Machines and snapshots");
  t->Foreground(Solid(0x000000));
  t->HorizontalAlignment(x::HorizontalAlignment::Left);
  t->VerticalAlignment(x::VerticalAlignment::Top);
  root->Children().Append(t);
  window->XamlRoot()->UpdateLayout();
  EXPECT_DOUBLE_EQ(t->ActualWidth(), 22 * 7.0) << "fixed advances";
  auto p = Draw();
  Ink ink = InkIn(p, Rgb(0xFFFFFF), 0, 0, 400, 300);
  EXPECT_NE(t->ActualWidth(), 22 * 7.0);
  EXPECT_NEAR(ink.maxX + 1 - ink.minX, t->ActualWidth(), 3.0);
}

TEST(RenderPng, WritesAReadableFileAndReportsAFolderItCannotWriteTo) {
  x::Application::Reset_();
  auto b = make<x::Border>();
  b->Background(Solid(0x336699));
  auto pic = x::RenderElement(b, {32, 16});
  EXPECT_EQ(pic.At(3, 3), Rgb(0x336699));
  auto path = ::testing::TempDir() + "/render_test.png";
  std::string error;
  ASSERT_TRUE(x::WritePng(pic, path, &error)) << error;
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  unsigned char sig[8] = {};
  EXPECT_EQ(std::fread(sig, 1, 8, f), 8u);
  std::fclose(f);
  EXPECT_EQ(sig[1], 'P');
  EXPECT_FALSE(x::WritePng(pic, "/nonexistent-folder/x.png", &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace

namespace {

// An image draws its source stretched into its box: a PNG held in memory and
// an SVG file alike.
TEST_F(RenderFixture, AnImageDrawsItsRasterAndItsSvgSource) {
  auto red = make<x::Border>();
  red->Background(Solid(0xCC0000));
  auto png = ::testing::TempDir() + "/render_source.png";
  ASSERT_TRUE(x::WritePng(x::RenderElement(red, {8, 8}), png));
  auto svg = ::testing::TempDir() + "/render_source.svg";
  {
    FILE* f = std::fopen(svg.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'>"
        "<rect width='10' height='10' fill='#0000CC'/></svg>",
        f);
    std::fclose(f);
  }
  auto raster = make<x::BitmapImage>();
  {
    FILE* f = std::fopen(png.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    unsigned char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) raster->Bytes.insert(raster->Bytes.end(), buf, buf + n);
    std::fclose(f);
  }
  auto vector = make<x::SvgImageSource>();
  vector->UriSource(pelora::platform::to_wide("file://" + svg));
  auto place = [&](const Ref<x::ImageSource>& src, double left) {
    auto img = make<x::Image>();
    img->Source(src);
    img->Width(40);
    img->Height(40);
    img->Stretch(x::Stretch::Fill);
    img->Margin({left, 20, 0, 0});
    img->HorizontalAlignment(x::HorizontalAlignment::Left);
    img->VerticalAlignment(x::VerticalAlignment::Top);
    root->Children().Append(img);
  };
  place(raster, 20);
  place(vector, 100);
  auto p = Draw();
  EXPECT_EQ(p.At(40, 40), Rgb(0xCC0000));
  EXPECT_EQ(p.At(58, 58), Rgb(0xCC0000)) << "stretched to the image's box";
  EXPECT_EQ(p.At(120, 40), Rgb(0x0000CC));
  EXPECT_EQ(p.At(138, 58), Rgb(0x0000CC));
  EXPECT_EQ(p.At(80, 40), Rgb(0xFFFFFF));
}

}  // namespace

namespace {

// An open menu shows next to its button, turned to the side with room (above
// a button at the bottom), inside the window, in the theme of the window's
// content; the page under it stays as it was.
TEST_F(RenderFixture, AnOpenMenuShowsBesideItsTargetInTheRootsTheme) {
  root->Background(nullptr);
  root->RequestedTheme(x::ElementTheme::Dark);
  auto b = make<x::Button>();
  b->Content(L"Account");
  b->Width(100);
  b->Height(32);
  b->Margin({10, 0, 0, 10});
  b->HorizontalAlignment(x::HorizontalAlignment::Left);
  b->VerticalAlignment(x::VerticalAlignment::Bottom);
  root->Children().Append(b);
  auto menu = make<x::MenuFlyout>();
  auto item = make<x::MenuFlyoutItem>();
  item->Text(L"Sign out");
  menu->Items().Append(item);
  menu->ShowAt(b);
  auto p = Draw();
  x::Rect f = menu->FrameRect();
  EXPECT_GE(f.X, 0);
  EXPECT_LE(f.Y + f.Height, 300 - 10 - 32) << "above the button";
  EXPECT_GT(f.Y + f.Height, 300 - 10 - 32 - 8) << "right next to it";
  auto inside = p.At(static_cast<int>(f.X + f.Width - 3), static_cast<int>(f.Y + f.Height / 2));
  EXPECT_EQ(inside, Rgb(0x2C2C2C)) << "the dark menu surface";
  EXPECT_EQ(p.At(390, 10), Rgb(0x202020)) << "the dark page beside it";
  Ink label = InkIn(p, Rgb(0x2C2C2C), f.X + 1, f.Y + 1, f.X + f.Width - 1, f.Y + f.Height - 1);
  EXPECT_GT(label.count, 20) << "the item's text is drawn";
}

// Items with icons show them in a column at their left, and every label of
// the menu starts past that column, also the one of an item without an icon.
TEST_F(RenderFixture, AMenuItemDrawsItsIconLeftOfItsLabelAndTheLabelsLineUp) {
  auto b = make<x::Button>();
  b->Content(L"More");
  b->Margin({10, 10, 0, 0});
  b->HorizontalAlignment(x::HorizontalAlignment::Left);
  b->VerticalAlignment(x::VerticalAlignment::Top);
  root->Children().Append(b);
  auto menu = make<x::MenuFlyout>();
  auto withIcon = make<x::MenuFlyoutItem>();
  withIcon->Text(L"Delete");
  auto icon = make<x::FontIcon>();
  icon->FontFamily(L"Segoe Fluent Icons");
  icon->Glyph(L"\uE74D");
  icon->FontSize(14);
  icon->Foreground(Solid(0xDC2626));
  withIcon->Icon(icon);
  auto plain = make<x::MenuFlyoutItem>();
  plain->Text(L"Rename");
  menu->Items().Append(withIcon);
  menu->Items().Append(plain);
  menu->ShowAt(b);
  auto p = Draw();
  const x::Color surface = p.At(static_cast<int>(menu->FrameRect().X + menu->FrameRect().Width - 3),
                                static_cast<int>(menu->FrameRect().Y + menu->FrameRect().Height / 2));
  auto row = [&](const Ref<x::MenuFlyoutItem>& item) {
    auto o = item->OffsetInRoot();
    return std::pair<int, int>(static_cast<int>(o.Y) + 2, static_cast<int>(o.Y + item->ActualHeight()) - 2);
  };
  const auto [top, bottom] = row(withIcon);
  const int left = static_cast<int>(withIcon->OffsetInRoot().X);
  Ink iconInk = InkIn(p, surface, left, top, left + 30, bottom);
  ASSERT_GT(iconInk.count, 10) << "the icon is drawn";
  int red = 0;
  for (int y = top; y < bottom; ++y)
    for (int xx = left; xx < left + 30; ++xx)
      if (Distance(p.At(xx, y), Rgb(0xDC2626)) < 90) ++red;
  EXPECT_GT(red, 5) << "in its own colour";
  Ink first = InkIn(p, surface, left + 30, top, left + static_cast<int>(withIcon->ActualWidth()), bottom);
  const auto [top2, bottom2] = row(plain);
  Ink second = InkIn(p, surface, left, top2, left + static_cast<int>(plain->ActualWidth()), bottom2);
  ASSERT_GT(first.count, 10);
  ASSERT_GT(second.count, 10);
  EXPECT_GT(first.minX, iconInk.maxX + 6) << "the label stands beside the icon";
  EXPECT_NEAR(second.minX, first.minX, 2) << "the labels line up";
}

// A glyph beside a label, as the kit's buttons put them, sits on the
// label's middle: the centres of their ink are within a pixel.
TEST_F(RenderFixture, AGlyphBesideALabelIsCentredOnTheLabel) {
  for (wchar_t glyph : {L'\uE768', L'\uE710', L'\uE713', L'\uE8A7'}) {
    SCOPED_TRACE(static_cast<int>(glyph));
    root->Children().Clear();
    auto row = make<x::StackPanel>();
    row->Orientation(x::Orientation::Horizontal);
    row->Spacing(8);
    row->HorizontalAlignment(x::HorizontalAlignment::Left);
    row->VerticalAlignment(x::VerticalAlignment::Center);
    auto icon = make<x::FontIcon>();
    icon->FontFamily(L"Segoe Fluent Icons");
    icon->Glyph(std::wstring(1, glyph));
    icon->FontSize(13);
    icon->Foreground(Solid(0x000000));
    row->Children().Append(icon);
    auto label = make<x::TextBlock>();
    label->Text(L"Connect");
    label->FontSize(14);
    label->FontWeight(x::FontWeights::SemiBold);
    label->Foreground(Solid(0x000000));
    label->VerticalAlignment(x::VerticalAlignment::Center);
    row->Children().Append(label);
    root->Children().Append(row);
    auto p = Draw();
    const int iconLeft = static_cast<int>(icon->OffsetInRoot().X),
              labelLeft = static_cast<int>(label->OffsetInRoot().X);
    Ink g = InkIn(p, Rgb(0xFFFFFF), iconLeft - 1, 0, iconLeft + 14, 300);
    Ink t = InkIn(p, Rgb(0xFFFFFF), labelLeft, 0, 400, 300);
    ASSERT_GT(g.count, 5);
    ASSERT_GT(t.count, 20);
    // The label's middle is that of its capitals and lower-case letters
    // without descenders ("Connect" has none).
    EXPECT_NEAR((g.minY + g.maxY) / 2.0, (t.minY + t.maxY) / 2.0, 1.0);
  }
}

}  // namespace

namespace {

TEST_F(RenderFixture, AHoveredElementsTooltipShowsUnderItAndStaysInTheWindow) {
  auto b = make<x::Button>();
  b->Content(L"Sync");
  b->Width(60);
  b->Height(32);
  b->Margin({330, 20, 0, 0});
  b->HorizontalAlignment(x::HorizontalAlignment::Left);
  b->VerticalAlignment(x::VerticalAlignment::Top);
  x::ToolTipService::SetToolTip(b, L"Uploads the folder's changes now");
  root->Children().Append(b);
  auto plain = make<x::Border>();
  EXPECT_FALSE(x::testing::Hover(plain)) << "not shown";
  EXPECT_TRUE(x::testing::Hover(b));
  auto p = Draw();
  // Under the button: the tooltip's surface and its text, pushed left so it
  // ends inside the 400-pixel window.
  Ink tip = InkIn(p, Rgb(0xFFFFFF), 0, 52, 400, 100);
  EXPECT_GT(tip.count, 100);
  EXPECT_LT(tip.maxX, 400);
  EXPECT_LT(tip.minX, 330) << "wider than the button, moved in from the edge";
}

TEST_F(RenderFixture, AnElementScrolledOutOfViewIsBroughtIntoViewBeforeItsTooltipShowsNextToIt) {
  auto content = make<x::StackPanel>();
  auto filler = make<x::Border>();
  filler->Height(500);
  content->Children().Append(filler);
  auto b = make<x::Button>();
  b->Content(L"Download");
  b->Width(80);
  b->Height(32);
  b->HorizontalAlignment(x::HorizontalAlignment::Left);
  x::ToolTipService::SetToolTip(b, L"Download invoice");
  content->Children().Append(b);
  auto more = make<x::Border>();
  more->Height(400);
  content->Children().Append(more);
  auto scroller = make<x::ScrollViewer>();
  scroller->Content(content);
  root->Children().Append(scroller);
  window->XamlRoot()->UpdateLayout();
  ASSERT_GT(b->OffsetInRoot().Y, 300) << "below the window at first";
  EXPECT_TRUE(x::testing::Hover(b));
  auto p = Draw();
  const double top = b->OffsetInRoot().Y, bottom = top + b->ActualHeight();
  EXPECT_GE(top, 0);
  EXPECT_LE(bottom, 300) << "the button shows";
  // The tooltip rests against the button: under it, or over it where the
  // window ends below.
  Ink under = InkIn(p, Rgb(0xFFFFFF), 0, static_cast<int>(bottom), 400, std::min(300, static_cast<int>(bottom) + 60));
  Ink over = InkIn(p, Rgb(0xFFFFFF), 0, std::max(0, static_cast<int>(top) - 60), 400, static_cast<int>(top));
  EXPECT_GT(under.count + over.count, 100) << "its tooltip shows next to it";
}

}  // namespace
