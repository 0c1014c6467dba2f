#include "PeloraWindows/app/buttons.h"

#include <memory>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/text_blocks.h"

namespace pelora::ui {

using xaml::make;
using xaml::Ref;

Ref<xaml::Button> MakeButton(const std::wstring& label, const std::wstring& glyph, double iconSize, Color color) {
  auto b = make<xaml::Button>();
  b->CornerRadius(xaml::CornerRadiusUniform(8));
  b->Padding({14, 8, 14, 8});
  if (glyph.empty()) {
    b->Content(label);
  } else {
    auto row = make<xaml::StackPanel>();
    row->Orientation(xaml::Orientation::Horizontal);
    row->Spacing(8);
    row->VerticalAlignment(xaml::VerticalAlignment::Center);
    row->Children().Append(Icon(glyph, iconSize, color));
    // An icon-only button has no label: an empty one would still take the
    // spacing and set the glyph off its button's centre.
    if (!label.empty()) {
      auto text = Text(label, 14, color, xaml::FontWeights::SemiBold);
      text->VerticalAlignment(xaml::VerticalAlignment::Center);
      row->Children().Append(text);
    }
    b->Content(row);
  }
  return b;
}

namespace {

// A disabled primary or secondary button must not look like one that can be
// pressed: its text is muted (still 4.5:1 on what it sits on), and a primary
// one loses its crimson for the neutral line colour. SetButtonColors itself
// keeps the given colours when disabled, for buttons that are disabled only
// to make a second press do nothing (the current page's sidebar item).
void StyleDisabled(const Ref<xaml::FrameworkElement>& control, Color background) {
  auto r = control->Resources();
  MakeBrushResource(r, L"ButtonBackgroundDisabled", background);
  MakeBrushResource(r, L"ButtonForegroundDisabled", MutedText());
}

// The glyph and label of a kit button carry no colour of their own, so they
// take the button's foreground of each state, as the platform's own content
// does; a disabled button's glyph and label then show its disabled colour.
void FollowButtonForeground(const Ref<xaml::Button>& b) {
  auto row = xaml::as<xaml::Panel>(b->Content());
  if (!row) return;
  for (uint32_t i = 0; i < row->Children().Size(); ++i) {
    auto child = row->Children().GetAt(i);
    if (auto t = xaml::as<xaml::TextBlock>(child)) t->Foreground(nullptr);
    if (auto icon = xaml::as<xaml::FontIcon>(child)) icon->Foreground(nullptr);
  }
}

}  // namespace

void SetButtonColors(const Ref<xaml::FrameworkElement>& control, Color background, Color hover, Color pressed,
                     Color foreground, Color border) {
  auto r = control->Resources();
  MakeBrushResource(r, L"ButtonBackground", background);
  MakeBrushResource(r, L"ButtonBackgroundDisabled", background);
  MakeBrushResource(r, L"ButtonBackgroundPointerOver", hover);
  MakeBrushResource(r, L"ButtonBackgroundPressed", pressed);
  MakeBrushResource(r, L"ButtonForeground", foreground);
  MakeBrushResource(r, L"ButtonForegroundPointerOver", foreground);
  MakeBrushResource(r, L"ButtonForegroundPressed", foreground);
  MakeBrushResource(r, L"ButtonForegroundDisabled", foreground);
  MakeBrushResource(r, L"ButtonBorderBrush", border);
  MakeBrushResource(r, L"ButtonBorderBrushPointerOver", border);
  MakeBrushResource(r, L"ButtonBorderBrushPressed", border);
}

Ref<xaml::Button> PrimaryButton(const std::wstring& label, const std::wstring& glyph) {
  auto b = MakeButton(label, glyph, 13, OnAccent());
  SetButtonColors(b, Accent(), AccentHover(), AccentPressed(), OnAccent(), Transparent());
  StyleDisabled(b, LineColor());
  FollowButtonForeground(b);
  return b;
}

Ref<xaml::Button> SecondaryButton(const std::wstring& label, const std::wstring& glyph) {
  auto b = MakeButton(label, glyph, 13, TextColor());
  SetButtonColors(b, RaisedControl(), LineColor(), PressedNeutral(), TextColor(), LineColor());
  b->BorderThickness(xaml::ThicknessUniform(1));
  // Disabled, it sinks into the sunken surface: at rest its raised fill is
  // the card's own in the light theme, so with the muted text alone it would
  // read as an enabled text button.
  StyleDisabled(b, SunkenSurface());
  FollowButtonForeground(b);
  return b;
}

void StyleAccentButton(const Ref<xaml::FrameworkElement>& element) {
  auto r = element->Resources();
  MakeBrushResource(r, L"AccentButtonBackground", Accent());
  MakeBrushResource(r, L"AccentButtonBackgroundDisabled", LineColor());
  MakeBrushResource(r, L"AccentButtonBackgroundPointerOver", AccentHover());
  MakeBrushResource(r, L"AccentButtonBackgroundPressed", AccentPressed());
  for (auto* key : {L"AccentButtonForeground", L"AccentButtonForegroundPointerOver", L"AccentButtonForegroundPressed"})
    MakeBrushResource(r, key, OnAccent());
  MakeBrushResource(r, L"AccentButtonForegroundDisabled", MutedText());
}

void StyleDangerButton(const Ref<xaml::FrameworkElement>& element) {
  auto r = element->Resources();
  for (auto* key : {L"AccentButtonBackground", L"AccentButtonBackgroundPointerOver", L"AccentButtonBackgroundPressed"})
    SetColorResource(r, key, DangerFill());
  SetColorResource(r, L"AccentButtonBackgroundDisabled", LineColor());
  for (auto* key : {L"AccentButtonForeground", L"AccentButtonForegroundPointerOver", L"AccentButtonForegroundPressed"})
    SetColorResource(r, key, OnDanger());
  SetColorResource(r, L"AccentButtonForegroundDisabled", MutedText());
}

void StyleChoiceBox(const Ref<xaml::ComboBox>& box) {
  auto r = box->Resources();
  for (auto* key : {L"ComboBoxBackground", L"ComboBoxBackgroundPointerOver", L"ComboBoxBackgroundPressed",
                    L"ComboBoxBackgroundFocused"})
    MakeBrushResource(r, key, PageBackground());
  for (auto* key : {L"ComboBoxBorderBrush", L"ComboBoxBorderBrushPointerOver", L"ComboBoxBorderBrushPressed"})
    MakeBrushResource(r, key, LineColor());
  MakeBrushResource(r, L"ComboBoxBorderBrushFocused", Accent());
  for (auto* key : {L"ComboBoxForeground", L"ComboBoxForegroundPointerOver", L"ComboBoxForegroundPressed",
                    L"ComboBoxForegroundFocused"})
    MakeBrushResource(r, key, TextColor());
  box->CornerRadius(xaml::CornerRadiusUniform(8));
  box->BorderThickness(xaml::ThicknessUniform(1));
  // A text field's height: a 14-point line inside padding 9 above and below.
  box->MinHeight(xaml::TextMetrics::LineHeight(14) + 9 + 9 + 2);
}

void StyleChoiceAccent(const Ref<xaml::FrameworkElement>& element) {
  auto r = element->Resources();
  for (auto* key : {L"CheckBoxCheckBackgroundFillChecked", L"CheckBoxCheckBackgroundFillCheckedPointerOver",
                    L"CheckBoxCheckBackgroundFillCheckedPressed", L"CheckBoxCheckBackgroundStrokeChecked",
                    L"CheckBoxCheckBackgroundStrokeCheckedPointerOver", L"CheckBoxCheckBackgroundStrokeCheckedPressed",
                    L"RadioButtonOuterEllipseCheckedStroke", L"RadioButtonOuterEllipseCheckedStrokePointerOver",
                    L"RadioButtonOuterEllipseCheckedStrokePressed", L"RadioButtonOuterEllipseCheckedFill",
                    L"RadioButtonOuterEllipseCheckedFillPointerOver", L"RadioButtonOuterEllipseCheckedFillPressed"})
    MakeBrushResource(r, key, Accent());
}

void StyleSegment(const Ref<xaml::Button>& b, bool selected) {
  Color bg = selected ? LineColor() : Transparent();
  Color fg = selected ? TextColor() : MutedText();
  SetButtonColors(b, bg, LineColor(), LineColor(), fg, Transparent());
  b->Background(Brush(bg));
  b->Foreground(Brush(fg));
}

}  // namespace pelora::ui

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

void App::StyleTextField(const Ref<xaml::Control>& field, bool readOnly) {
  auto r = field->Resources();
  Color bg = readOnly ? SunkenSurface() : PageBackground();
  Color fg = readOnly ? MutedText() : TextColor();
  MakeBrushResource(r, L"TextControlBackground", bg);
  MakeBrushResource(r, L"TextControlBackgroundPointerOver", bg);
  MakeBrushResource(r, L"TextControlBackgroundFocused", bg);
  MakeBrushResource(r, L"TextControlBorderBrush", LineColor());
  MakeBrushResource(r, L"TextControlBorderBrushPointerOver", LineColor());
  MakeBrushResource(r, L"TextControlBorderBrushFocused", Accent());
  MakeBrushResource(r, L"TextControlForeground", fg);
  MakeBrushResource(r, L"TextControlForegroundPointerOver", fg);
  MakeBrushResource(r, L"TextControlForegroundFocused", TextColor());
  // The platform's placeholder grey sits close to the kit's text colour, so an
  // empty field would look filled in: placeholders take the faint text colour.
  MakeBrushResource(r, L"TextControlPlaceholderForeground", FaintText());
  MakeBrushResource(r, L"TextControlPlaceholderForegroundPointerOver", FaintText());
  MakeBrushResource(r, L"TextControlPlaceholderForegroundFocused", FaintText());
}

Ref<xaml::TextBox> App::MakeTextBox(const std::wstring& text, bool readOnly) {
  auto box = make<xaml::TextBox>();
  box->Text(text);
  box->IsReadOnly(readOnly);
  box->IsSpellCheckEnabled(false);
  box->IsTextPredictionEnabled(false);
  box->Padding({12, 9, 12, 9});
  box->CornerRadius(xaml::CornerRadiusUniform(8));
  StyleTextField(box, readOnly);
  return box;
}

Ref<xaml::PasswordBox> App::MakePasswordBox(const std::wstring& placeholder) {
  auto box = make<xaml::PasswordBox>();
  box->PlaceholderText(placeholder);
  box->Padding({12, 9, 12, 9});
  box->CornerRadius(xaml::CornerRadiusUniform(8));
  StyleTextField(box, false);
  return box;
}

Ref<xaml::StackPanel> App::Field(const std::wstring& label, const Ref<xaml::UIElement>& control) {
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(6);
  stack->Children().Append(Text(label, 14, MutedText(), xaml::FontWeights::Normal));
  stack->Children().Append(control);
  return stack;
}

Ref<xaml::Grid> App::ChoiceRow(const Ref<xaml::ToggleButton>& choice, const std::wstring& title,
                               const std::wstring& detail, bool monospace) {
  auto row = make<xaml::Grid>();
  row->Padding({14, 4, 14, 4});
  row->ColumnSpacing(8);
  row->AddColumn(xaml::GridLengthStar(1));
  row->AddColumn(xaml::GridLengthAuto());
  // The title is a name (a workspace's, a person's): a long one ends in an
  // ellipsis within the row, the detail keeping its width beside it.
  auto label = Text(title, 13, TextColor(), xaml::FontWeights::Normal);
  label->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  choice->Content(label);
  choice->MinWidth(0);
  choice->VerticalAlignment(xaml::VerticalAlignment::Center);
  StyleChoiceAccent(choice);
  row->Children().Append(choice);
  if (!detail.empty()) {
    auto d = Text(detail, monospace ? 10 : 11, FaintText(), xaml::FontWeights::Normal);
    if (monospace) d->FontFamily(kMonoFont);
    d->VerticalAlignment(xaml::VerticalAlignment::Center);
    xaml::Grid::SetColumn(d, 1);
    row->Children().Append(d);
  }
  return row;
}

Ref<xaml::Border> App::ChoiceList(const std::vector<Ref<xaml::UIElement>>& rows) {
  auto box = make<xaml::Border>();
  box->BorderBrush(Brush(LineColor()));
  box->BorderThickness(xaml::ThicknessUniform(1));
  box->CornerRadius(xaml::CornerRadiusUniform(10));
  box->Child(DividedRows(rows));
  return box;
}

// The control keeps no selected index: the segments' colours are the only
// trace of the selection. Every click restyles all segments and reports.
Ref<xaml::Border> App::Segmented(const std::vector<std::wstring>& labels, int32_t selected,
                                 std::function<void(int32_t)> onChange) {
  auto track = make<xaml::Border>();
  track->Background(Brush(PageBackground()));
  track->BorderBrush(Brush(LineColor()));
  track->BorderThickness(xaml::ThicknessUniform(1));
  track->CornerRadius(xaml::CornerRadiusUniform(10));
  track->Padding(xaml::ThicknessUniform(3));
  auto grid = make<xaml::Grid>();
  auto buttons = std::make_shared<std::vector<std::weak_ptr<xaml::Button>>>();
  for (int32_t i = 0; i < static_cast<int32_t>(labels.size()); ++i) {
    grid->AddColumn(xaml::GridLengthStar(1));
    auto b = make<xaml::Button>();
    b->Content(labels[i]);
    b->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
    b->FontSize(13);
    b->FontWeight(xaml::FontWeights::Medium);
    b->Padding({14, 6, 14, 6});
    b->MinWidth(0);
    b->MinHeight(0);
    b->BorderThickness(xaml::ThicknessUniform(0));
    b->CornerRadius(xaml::CornerRadiusUniform(7));
    StyleSegment(b, i == selected);
    b->Click([i, buttons, onChange](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      for (size_t j = 0; j < buttons->size(); ++j)
        if (auto s = (*buttons)[j].lock()) StyleSegment(s, static_cast<int32_t>(j) == i);
      if (onChange) onChange(i);
    });
    xaml::Grid::SetColumn(b, i);
    grid->Children().Append(b);
    buttons->push_back(b);
  }
  track->Child(grid);
  return track;
}

}  // namespace PeloraWindows::implementation
