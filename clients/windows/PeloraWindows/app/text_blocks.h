// Text lines, icons, cards, pills and style lookups of the UI kit. The
// blocks that are App members (page header, rules, tiles, lists, code) are
// declared with App.
#pragma once

#include <string>
#include <vector>

#include "PeloraWindows/app/palette.h"

namespace pelora::ui {

inline constexpr const wchar_t* kIconFont = L"Segoe Fluent Icons";
inline constexpr const wchar_t* kMonoFont = L"Consolas";

// A text line: no wrapping, trimming or selection.
xaml::Ref<xaml::TextBlock> Text(const std::wstring& text, double size, Color color,
                                xaml::FontWeight weight = xaml::FontWeights::Normal);
// The same from UTF-8.
xaml::Ref<xaml::TextBlock> Text(const std::string& utf8, double size, Color color,
                                xaml::FontWeight weight = xaml::FontWeights::Normal);
xaml::Ref<xaml::TextBlock> Text(const wchar_t* text, double size, Color color,
                                xaml::FontWeight weight = xaml::FontWeights::Normal);
// An 11-point wrapping line.
xaml::Ref<xaml::TextBlock> WrapText(const std::wstring& text, Color color);
xaml::Ref<xaml::FontIcon> Icon(const std::wstring& glyph, double size, Color color);
// The card frame: card surface, line border of 1, radius 12; no padding, no child.
xaml::Ref<xaml::Border> Card();
// Height h and corner radius h / 2.
void MakePill(const xaml::Ref<xaml::Border>& pill, double height);
// A status chip: a 24-high pill with a border of 1, padding 10 at the sides, the
// label in 11 points medium, vertically centred.
xaml::Ref<xaml::Border> StatusPill(const std::wstring& label, Color text, Color back,
                                   const xaml::Ref<xaml::SolidColorBrush>& border);
// A row of elements that wraps where the width runs out: each element takes
// its natural width, Spacing apart, and one that does not fit starts a new
// line, LineSpacing below. With Fill the elements of each line share the
// whole line (what is left over is split equally) and take the line's height;
// with a RuleBrush, every element that has a neighbour on its left gets a
// one-pixel rule on its left edge, and every one below the first line one on
// its top edge (the elements are Borders), so the rules follow the wrapping.
// Cards lay their action rows and strips out in it, so nothing is cut at
// narrow widths.
class FlowPanel final : public xaml::Panel {
 public:
  std::wstring TypeName() const override { return L"FlowPanel"; }
  double Spacing = 0, LineSpacing = 0;
  bool Fill = false;
  xaml::Ref<xaml::Brush> RuleBrush;

 protected:
  xaml::Size MeasureOverride(xaml::Size available) override;
  xaml::Size ArrangeOverride(xaml::Size final) override;

 private:
  struct Line {
    size_t first = 0, count = 0;
    double natural = 0, height = 0;
  };
  std::vector<Line> Lines(double width) const;
};

// Two elements side by side, the second at the right, the first taking what
// is left; where that would leave the first narrower than MinFirst, the
// second moves below it, so a narrow card never cuts what the second holds.
// Beside the first, the second is SecondWidth wide (its own width when 0),
// or with Halves the two share the width equally. Below, the second takes
// the whole width with StretchBelow (or Halves), else its own, at the left.
// With FirstWhole the first stays beside only while it has its whole width
// (at least MinFirst): a line whose first part is what matters keeps it.
// With FirstWidth the first is that wide, at the left, and the second takes
// the rest right after it while that holds the second's whole width; else
// the second moves below, starting where the first starts, as wide as both.
// With MinSecond as well, the second stays beside while the rest is at least
// that wide, whatever it holds (it trims there): rows of one table, each
// with its own text, then all take the same layout at one width.
class BesideOrBelow final : public xaml::Panel {
 public:
  std::wstring TypeName() const override { return L"BesideOrBelow"; }
  double MinFirst = 180, SecondWidth = 0, Gap = 12, LineGap = 8, FirstWidth = 0, MinSecond = 0;
  bool StretchBelow = false, Halves = false, FirstWhole = false;

 protected:
  xaml::Size MeasureOverride(xaml::Size available) override;
  xaml::Size ArrangeOverride(xaml::Size final) override;

 private:
  double BesideWidth(double available) const;
  bool beside_ = true;
};

// The application's style under the key; null on any failure.
xaml::Ref<xaml::Style> ThemeStyle(const std::wstring& key);
inline xaml::Ref<xaml::Style> LookupStyle(const std::wstring& key) { return ThemeStyle(key); }

}  // namespace pelora::ui
