// Text lines, icons, cards, pills and style lookups of the UI kit. The
// blocks that are App members (page header, rules, tiles, lists, code) are
// declared with App.
#pragma once

#include <string>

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
// The application's style under the key; null on any failure.
xaml::Ref<xaml::Style> ThemeStyle(const std::wstring& key);
inline xaml::Ref<xaml::Style> LookupStyle(const std::wstring& key) { return ThemeStyle(key); }

}  // namespace pelora::ui
