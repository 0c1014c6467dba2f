/*
 * Builds the small visual parts that pages are made of, and lays out rows that adapt to the width.
 * The builder functions return new elements whose colours are chosen as they are built, and the
 * App members further down compose them into headers, boxes, tiles and lists. FlowPanel breaks its
 * children into lines once to measure and again to arrange, through the same helper and without
 * storing the result. BesideOrBelow instead decides while measuring whether its second child fits
 * at the side and keeps the answer in beside_, which arranging reads, so a measure must come
 * first.
 */
#include "PeloraWindows/app/text_blocks.h"

#include <cmath>
#include <limits>

#include "PeloraWindows/app/App.h"
#include "platform/error.h"
#include "platform/strings.h"

namespace pelora::ui {

using xaml::make;
using xaml::Ref;

Ref<xaml::TextBlock> Text(const std::wstring& text, double size, Color color, xaml::FontWeight weight) {
  auto t = make<xaml::TextBlock>();
  t->Text(text);
  t->FontSize(size);
  t->Foreground(Brush(color));
  t->FontWeight(weight);
  return t;
}
Ref<xaml::TextBlock> Text(const std::string& utf8, double size, Color color, xaml::FontWeight weight) {
  return Text(pelora::platform::to_wide(utf8), size, color, weight);
}
// A null pointer gives an empty line: building a std::wstring from null is undefined, so it is
// replaced first.
Ref<xaml::TextBlock> Text(const wchar_t* text, double size, Color color, xaml::FontWeight weight) {
  return Text(std::wstring(text ? text : L""), size, color, weight);
}

Ref<xaml::TextBlock> WrapText(const std::wstring& text, Color color) {
  auto t = Text(text, 11, color, xaml::FontWeights::Normal);
  t->TextWrapping(xaml::TextWrapping::Wrap);
  return t;
}

Ref<xaml::FontIcon> Icon(const std::wstring& glyph, double size, Color color) {
  auto i = make<xaml::FontIcon>();
  i->FontFamily(kIconFont);
  i->Glyph(glyph);
  i->FontSize(size);
  i->Foreground(Brush(color));
  return i;
}

Ref<xaml::Border> Card() {
  auto b = make<xaml::Border>();
  b->Background(Brush(CardSurface()));
  b->BorderBrush(Brush(LineColor()));
  b->BorderThickness(xaml::ThicknessUniform(1));
  b->CornerRadius(xaml::CornerRadiusUniform(12));
  return b;
}

// Half the height as radius turns the short ends into half circles: 24 high gives a radius of 12.
// The radius does not follow a later change of height, which needs another call.
void MakePill(const Ref<xaml::Border>& pill, double height) {
  pill->Height(height);
  pill->CornerRadius(xaml::CornerRadiusUniform(height / 2));
}

Ref<xaml::Border> StatusPill(const std::wstring& label, Color text, Color back,
                             const Ref<xaml::SolidColorBrush>& border) {
  auto chip = xaml::make<xaml::Border>();
  chip->Background(Brush(back));
  chip->BorderBrush(border);
  chip->BorderThickness(xaml::ThicknessUniform(1));
  MakePill(chip, 24);
  chip->Padding(xaml::Thickness{10, 0, 10, 0});
  chip->VerticalAlignment(xaml::VerticalAlignment::Center);
  auto word = Text(label, 11, text, xaml::FontWeights::Medium);
  word->VerticalAlignment(xaml::VerticalAlignment::Center);
  chip->Child(word);
  return chip;
}

// Only an hresult_error turns into null; an exception of another type goes on to the caller.
// Without a current application the result is null as well, so callers must be ready to go without
// a style.
Ref<xaml::Style> ThemeStyle(const std::wstring& key) {
  try {
    auto app = xaml::Application::Current();
    if (!app) return nullptr;
    return xaml::as<xaml::Style>(app->Resources()->Lookup(key));
  } catch (const pelora::platform::hresult_error&) {
    return nullptr;  // a missing key: no style
  }
}

}  // namespace pelora::ui

namespace pelora::ui {

// ---- flow panel ------------------------------------------------------------------

std::vector<FlowPanel::Line> FlowPanel::Lines(double width) const {
  // Fills lines greedily in child order from the desired sizes, so the children must have been
  // measured. At width 200 and Spacing 8, widths 90, 90 and 50 add up to 90, 188 and then 246,
  // which is too much: the 50 starts a second line.
  std::vector<Line> lines;
  const double gap = RuleBrush ? 1 : Spacing;
  Line line;
  for (size_t i = 0; i < Children().Size(); ++i) {
    auto e = Children().GetAt(static_cast<uint32_t>(i));
    // Hidden children take neither room nor gap and are not counted, though first stays an index
    // into all children. Arranging has to skip them the same way.
    if (!e->IsVisible()) continue;
    xaml::Size d = e->DesiredSize();
    double add = line.count ? gap + d.Width : d.Width;
    // A break needs something already on the line, so an element wider than the panel still gets a
    // line of its own. The 0.01 keeps rounding in the sums from breaking a line that fits exactly.
    if (line.count && line.natural + add > width + 0.01) {
      lines.push_back(line);
      line = {};
      // Now the first of its line, so it loses the gap added above.
      add = d.Width;
    }
    if (!line.count) line.first = i;
    ++line.count;
    line.natural += add;
    line.height = std::max(line.height, d.Height);
  }
  if (line.count) lines.push_back(line);
  return lines;
}

xaml::Size FlowPanel::MeasureOverride(xaml::Size available) {
  for (size_t i = 0; i < Children().Size(); ++i)
    Children().GetAt(static_cast<uint32_t>(i))->Measure({available.Width, std::numeric_limits<double>::infinity()});
  auto lines = Lines(available.Width);
  double w = 0, h = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    w = std::max(w, lines[i].natural);
    // The one pixel stands for the top rule that ArrangeOverride adds to the height of each later
    // line; the two must agree, or the last line would not fit the height asked for.
    h += lines[i].height + (i ? (RuleBrush ? 1 : LineSpacing) : 0);
  }
  // An unlimited width cannot be filled, so there the natural width stands.
  if (Fill && std::isfinite(available.Width)) w = std::max(w, available.Width);
  return {std::min(w, available.Width), h};
}

xaml::Size FlowPanel::ArrangeOverride(xaml::Size final) {
  // Broken again at the final width, which may differ from the measured one and then give other
  // lines.
  auto lines = Lines(final.Width);
  const double gap = RuleBrush ? 1 : Spacing;
  double y = 0;
  for (size_t l = 0; l < lines.size(); ++l) {
    const Line& line = lines[l];
    if (l) y += RuleBrush ? 0 : LineSpacing;
    // Lines returns no empty line, so this divides by at least 1. With a rule, widths 100 and 60
    // have a natural 161; at 200 each gets 19.5 more, and they end up 119.5 and 80.5 wide, the
    // second including its rule's pixel.
    double extra = Fill ? std::max(0.0, final.Width - line.natural) / line.count : 0;
    double x = 0;
    size_t placed = 0;
    // Ends on the number of elements placed, not on an index, because hidden children may lie
    // between those of the line.
    for (size_t i = line.first; placed < line.count; ++i) {
      auto e = Children().GetAt(static_cast<uint32_t>(i));
      if (!e->IsVisible()) continue;
      if (RuleBrush)
        if (auto b = xaml::as<xaml::Border>(e)) {
          // The rule takes the place of the gap: it is the element's edge.
          b->BorderBrush(RuleBrush);
          // The zeros matter too: they clear an edge left from an earlier layout in which the
          // element stood elsewhere.
          b->BorderThickness({placed ? 1.0 : 0.0, l ? 1.0 : 0.0, 0, 0});
        }
      double w = e->DesiredSize().Width + extra + (RuleBrush && placed ? 1 : 0);
      // The line's height: each element aligns itself in it.
      double h = line.height + (RuleBrush && l ? 1 : 0);
      if (placed) x += RuleBrush ? 0 : gap;
      // Cut to what is left of the row, so an element wider than the panel ends at its right edge.
      e->Arrange({x, y, std::min(w, std::max(0.0, final.Width - x)), h});
      x += w;
      ++placed;
    }
    y += line.height + (RuleBrush && l ? 1 : 0);
  }
  return final;
}

// With neither Halves nor SecondWidth the answer is the second child's desired width, so that
// child must be measured before. Halves at 412 with a Gap of 12 gives 200; at unlimited width it
// gives 0, as there is nothing to halve.
double BesideOrBelow::BesideWidth(double available) const {
  if (Halves) return std::isfinite(available) ? std::max(0.0, (available - Gap) / 2) : 0;
  if (SecondWidth > 0) return SecondWidth;
  return Children().Size() == 2 ? Children().GetAt(1)->DesiredSize().Width : 0;
}

xaml::Size BesideOrBelow::MeasureOverride(xaml::Size available) {
  if (Children().Size() != 2) return {0, 0};
  auto first = Children().GetAt(0), second = Children().GetAt(1);
  const double inf = std::numeric_limits<double>::infinity();
  const bool bounded = std::isfinite(available.Width);
  if (FirstWidth > 0) {
    // Measured without limits to learn the whole width it wants, then again below at the width it
    // really gets.
    second->Measure({inf, inf});
    const double rest = available.Width - FirstWidth - Gap;
    // With FirstWidth 120 and Gap 12, a width of 400 leaves 268: a second child wanting 250 stays
    // beside, one wanting 300 goes below. With MinSecond 200 both stay.
    beside_ = !bounded || rest >= (MinSecond > 0 ? MinSecond : second->DesiredSize().Width) - 0.01;
    first->Measure({FirstWidth, inf});
    second->Measure({beside_ ? std::max(0.0, rest) : available.Width, inf});
    const xaml::Size f = first->DesiredSize(), s = second->DesiredSize();
    if (beside_) return {std::min(available.Width, FirstWidth + Gap + s.Width), std::max(f.Height, s.Height)};
    return {std::min(available.Width, std::max(FirstWidth, s.Width)), f.Height + LineGap + s.Height};
  }
  const bool stretch = StretchBelow || Halves;
  if (Halves && bounded)
    second->Measure({BesideWidth(available.Width), inf});
  else
    second->Measure({SecondWidth > 0 ? SecondWidth : available.Width, inf});
  // Asked only now because it may read the desired size that the measure above has just set.
  const double besideWidth = BesideWidth(available.Width);
  double minFirst = MinFirst;
  if (FirstWhole) {
    // The unlimited measure gives the first child's whole width, which can raise the minimum but
    // not lower it.
    first->Measure({inf, inf});
    minFirst = std::max(minFirst, first->DesiredSize().Width);
  }
  // With MinFirst 180, SecondWidth 100 and Gap 12, a width of 292 leaves 180 and stays beside; 291
  // leaves 179 and goes below.
  beside_ = !bounded || available.Width - besideWidth - Gap >= minFirst - 0.01;
  // So far it was measured for its place at the side; the whole row may change its height, which
  // the size returned below counts in.
  if (!beside_ && stretch) second->Measure({available.Width, inf});
  first->Measure({beside_ && bounded ? available.Width - besideWidth - Gap : available.Width, inf});
  const xaml::Size f = first->DesiredSize(), s = second->DesiredSize();
  if (beside_)
    return {std::min(available.Width, f.Width + Gap + std::max(besideWidth, s.Width)), std::max(f.Height, s.Height)};
  return {std::min(available.Width, std::max(f.Width, s.Width)), f.Height + LineGap + s.Height};
}

// Follows beside_ from the last measure instead of deciding again, since the children's desired
// sizes belong to that choice.
xaml::Size BesideOrBelow::ArrangeOverride(xaml::Size final) {
  if (Children().Size() != 2) return final;
  auto first = Children().GetAt(0), second = Children().GetAt(1);
  const xaml::Size f = first->DesiredSize(), s = second->DesiredSize();
  if (FirstWidth > 0) {
    const double firstWidth = std::min(FirstWidth, final.Width);
    if (beside_) {
      first->Arrange({0, 0, firstWidth, final.Height});
      // Here the second child starts right after the first, whereas without FirstWidth it is set
      // against the right edge.
      const double x = firstWidth + Gap;
      second->Arrange({x, 0, std::max(0.0, final.Width - x), final.Height});
    } else {
      first->Arrange({0, 0, firstWidth, f.Height});
      second->Arrange({0, f.Height + LineGap, final.Width, s.Height});
    }
    return final;
  }
  if (beside_) {
    const double w = std::min(final.Width, Halves ? BesideWidth(final.Width) : SecondWidth > 0 ? SecondWidth : s.Width);
    first->Arrange({0, 0, std::max(0.0, final.Width - w - Gap), final.Height});
    second->Arrange({final.Width - w, 0, w, final.Height});
  } else {
    first->Arrange({0, 0, final.Width, f.Height});
    const bool stretch = StretchBelow || Halves;
    second->Arrange({0, f.Height + LineGap, stretch ? final.Width : std::min(s.Width, final.Width), s.Height});
  }
  return final;
}

}  // namespace pelora::ui

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

// The star column gives the texts what the action's natural width leaves, and that limit is what
// makes them trim. A null action adds nothing, and its automatic column then takes no width.
Ref<xaml::Grid> App::PageHeader(const std::wstring& title, const std::wstring& subtitle,
                                const Ref<xaml::UIElement>& action) {
  auto grid = make<xaml::Grid>();
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthAuto());
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(2);
  stack->VerticalAlignment(xaml::VerticalAlignment::Center);
  // Neither line wraps: beside the action in a narrow window they end in an
  // ellipsis at a word's end.
  auto titleText = Text(title, 28, TextColor(), xaml::FontWeights::SemiBold);
  titleText->TextTrimming(xaml::TextTrimming::WordEllipsis);
  stack->Children().Append(titleText);
  auto subtitleText = Text(subtitle, 15, MutedText(), xaml::FontWeights::Normal);
  subtitleText->TextTrimming(xaml::TextTrimming::WordEllipsis);
  stack->Children().Append(subtitleText);
  grid->Children().Append(stack);
  if (action) {
    if (auto fe = xaml::as<xaml::FrameworkElement>(action)) {
      fe->HorizontalAlignment(xaml::HorizontalAlignment::Right);
      fe->VerticalAlignment(xaml::VerticalAlignment::Center);
    }
    // Without a column of its own the action would land in column 0, over the title.
    xaml::Grid::SetColumn(action, 1);
    grid->Children().Append(action);
  }
  return grid;
}

// Starts from Card, whose radius of 12 it replaces, so a change to the card's surface or border
// shows here too.
Ref<xaml::Border> App::SettingsBox(const Ref<xaml::UIElement>& content) {
  auto card = Card();
  card->CornerRadius(xaml::CornerRadiusUniform(16));
  card->Padding(xaml::ThicknessUniform(24));
  card->Child(content);
  return card;
}

Ref<xaml::Border> App::HorizontalRule() {
  auto b = make<xaml::Border>();
  b->Height(1);
  b->Background(Brush(LineColor()));
  return b;
}

Ref<xaml::Border> App::VerticalRule() {
  auto b = make<xaml::Border>();
  b->Width(1);
  b->Background(Brush(LineColor()));
  b->VerticalAlignment(xaml::VerticalAlignment::Stretch);
  return b;
}

Ref<xaml::Rectangle> App::Divider() {
  auto r = make<xaml::Rectangle>();
  r->Height(1);
  r->Fill(Brush(LineColor()));
  return r;
}

// valueOut becomes the very text block shown in the tile, so a caller can change the value later
// by setting its text. What the reference held before is replaced.
Ref<xaml::StackPanel> App::InfoTile(const std::wstring& caption, const std::wstring& value,
                                    Ref<xaml::TextBlock>& valueOut) {
  auto tile = make<xaml::StackPanel>();
  tile->Spacing(6);
  tile->Padding({16, 12, 8, 12});
  tile->Children().Append(Text(caption, 11, FaintText(), xaml::FontWeights::Medium));
  valueOut = Text(value, 14, TextColor(), xaml::FontWeights::SemiBold);
  tile->Children().Append(valueOut);
  return tile;
}

Ref<xaml::Border> App::BulletList(const std::vector<std::string>& lines) {
  auto box = make<xaml::Border>();
  box->BorderBrush(Brush(LineColor()));
  box->BorderThickness(xaml::ThicknessUniform(1));
  box->CornerRadius(xaml::CornerRadiusUniform(10));
  box->Padding({14, 12, 14, 12});
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(10);
  for (auto& line : lines) {
    // A grid for each line keeps wrapped text in its own column instead of running back under the
    // bullet. The star column limits the text's width, without which it would not wrap.
    auto row = make<xaml::Grid>();
    row->ColumnSpacing(8);
    row->AddColumn(xaml::GridLengthAuto());
    row->AddColumn(xaml::GridLengthStar(1));
    auto bullet = Text(std::wstring(1, L'\x2022'), 12, FaintText(), xaml::FontWeights::Normal);
    // Keeps the bullet at the first line when the text beside it takes several.
    bullet->VerticalAlignment(xaml::VerticalAlignment::Top);
    row->Children().Append(bullet);
    auto text = Text(line, 12, TextColor(), xaml::FontWeights::Normal);
    text->TextWrapping(xaml::TextWrapping::Wrap);
    xaml::Grid::SetColumn(text, 1);
    row->Children().Append(text);
    stack->Children().Append(row);
  }
  box->Child(stack);
  return box;
}

Ref<xaml::Border> App::CodeBlock(const std::wstring& text, bool wrap) {
  auto box = make<xaml::Border>();
  box->CornerRadius(xaml::CornerRadiusUniform(8));
  box->Padding({12, 8, 12, 8});
  box->Background(Tint(LineColor(), kCodeFillAlpha));
  auto t = Text(text, 12, TextColor(), xaml::FontWeights::Normal);
  t->FontFamily(kMonoFont);
  t->IsTextSelectionEnabled(true);
  if (wrap) {
    t->TextWrapping(xaml::TextWrapping::Wrap);
  } else {
    t->TextWrapping(xaml::TextWrapping::NoWrap);
    t->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  }
  box->Child(t);
  return box;
}

// Rows stacked with a one-pixel line between neighbours (the billing screens
// use it too).
Ref<xaml::StackPanel> App::DividedRows(const std::vector<Ref<xaml::UIElement>>& rows) {
  auto stack = make<xaml::StackPanel>();
  stack->Orientation(xaml::Orientation::Vertical);
  bool first = true;
  for (auto& row : rows) {
    // Three rows give five children: row, line, row, line, row. So row n, counted from 0, sits at
    // index 2n, and a single row gets no line.
    if (!first) {
      auto line = make<xaml::Border>();
      line->Height(1);
      line->Background(Brush(LineColor()));
      stack->Children().Append(line);
    }
    first = false;
    stack->Children().Append(row);
  }
  return stack;
}

}  // namespace PeloraWindows::implementation
