// The UI kit's blocks, buttons, fields, choices and dialogs, read back through
// the control tree and its theme-resource lookups.
#include <cmath>

#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/text_blocks.h"
#include "ui_fixture.h"

namespace pelora::ui::testing {
namespace {

using VS = x::VisualState;

// Tint keeps the red, green and blue of the colour and sets the alpha given, here 102 of 255,
// which is 40%. LineColor() follows g_light at the time of the call, so the same expression gives
// two results.
TEST_F(KitFixture, TintAndResourceWritersKeepOneEntryPerKey) {
  g_light = true;
  EXPECT_EQ(Solid(Tint(LineColor(), 102)), Rgba(0xE6, 0xDF, 0xCC, 102));
  g_light = false;
  EXPECT_EQ(Solid(Tint(LineColor(), 102)), Rgba(0x38, 0x38, 0x38, 102));
  auto d = x::make<x::ResourceDictionary>();
  MakeBrushResource(d, L"K", Hex(0x111111));
  // Writing a key that is already there replaces its brush. The later lookup must find the second
  // colour, not the first.
  MakeBrushResource(d, L"K", Hex(0x222222));
  EXPECT_EQ(Solid(x::as<x::Brush>(d->Lookup(L"K"))), Hex(0x222222));
  SetColorResource(d, L"New", Hex(0x333333));
  SetColorResource(d, L"K", Hex(0x444444));
  // Four writes went to two distinct keys, so two entries remain. SetColorResource also replaces
  // what MakeBrushResource stored under K, so the two writers can be mixed on one key.
  EXPECT_EQ(d->Size(), 2u);
  EXPECT_EQ(Solid(x::as<x::Brush>(d->Lookup(L"K"))), Hex(0x444444));
}

// Colours are picked from g_light while a control is being built and are not looked up again.
// Changing the flag therefore leaves existing controls as they were, and a theme change has to
// build them anew to recolour them.
TEST_F(KitFixture, ControlsKeepTheColoursOfTheThemeTheyWereBuiltIn) {
  g_light = true;
  auto card = Card();
  g_light = false;
  EXPECT_EQ(Solid(card->Background()), Hex(0xFBFAF5));
  EXPECT_EQ(Solid(Card()->Background()), Hex(0x222222));
}

// The radius is half the height in floating point: 7 gives 3.5, which an integer division would
// cut to 3.
TEST_F(KitFixture, MakePillHalvesTheHeight) {
  for (double h : {20.0, 24.0, 7.0}) {
    auto b = x::make<x::Border>();
    MakePill(b, h);
    EXPECT_EQ(b->Height(), h);
    EXPECT_EQ(b->CornerRadius(), x::CornerRadiusUniform(h / 2));
  }
}

// With an empty glyph the button's content is the plain label. With a glyph it becomes a
// horizontal pair in a StackPanel, icon first and label second, so code that reads the content has
// to handle both shapes.
TEST_F(KitFixture, MakeButtonShowsLabelAloneOrGlyphAndLabel) {
  auto plain = MakeButton(L"Save", L"", 13, Hex(0x123456));
  EXPECT_EQ(plain->ContentText(), L"Save");
  auto withIcon = MakeButton(L"Add", L"\xE710", 13, Hex(0x123456));
  auto row = x::as<x::StackPanel>(withIcon->Content());
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Spacing(), 8);
  ASSERT_EQ(row->Children().Size(), 2u);
  auto icon = x::as<x::FontIcon>(row->Children().GetAt(0));
  EXPECT_EQ(icon->Glyph(), L"\xE710");
  EXPECT_EQ(icon->FontFamily(), L"Segoe Fluent Icons");
  auto label = x::as<x::TextBlock>(row->Children().GetAt(1));
  EXPECT_EQ(label->Text(), L"Add");
  EXPECT_EQ(label->FontWeight(), x::FontWeights::SemiBold);
  EXPECT_EQ(withIcon->Padding(), (x::Thickness{14, 8, 14, 8}));
  EXPECT_EQ(withIcon->CornerRadius(), x::CornerRadiusUniform(8));
}

// Which brush each state of a kit button shows, in both themes.
struct ButtonCase {
  const char* name;
  bool light;
  bool primary;
  // One text colour, fg, serves the normal, hover and pressed states. Only the disabled state has
  // its own.
  uint32_t normal, hover, pressed, disabled, fg, disabledFg;
  std::optional<uint32_t> border;  // none: transparent
};

class ButtonStates : public KitFixture, public ::testing::WithParamInterface<ButtonCase> {};

// The theme flag has to be set before the button is built, since the kit takes its colours at that
// moment. StateBrush then gives the brush the button would show in a state, without any pointer
// input.
TEST_P(ButtonStates, BackgroundForegroundAndBorderByState) {
  auto c = GetParam();
  g_light = c.light;
  auto b = c.primary ? PrimaryButton(L"Go") : SecondaryButton(L"Go");
  EXPECT_EQ(Solid(b->StateBrush(L"Background", VS::Normal)), Hex(c.normal));
  EXPECT_EQ(Solid(b->StateBrush(L"Background", VS::PointerOver)), Hex(c.hover));
  EXPECT_EQ(Solid(b->StateBrush(L"Background", VS::Pressed)), Hex(c.pressed));
  EXPECT_EQ(Solid(b->StateBrush(L"Background", VS::Disabled)), Hex(c.disabled));
  for (auto s : {VS::Normal, VS::PointerOver, VS::Pressed})
    EXPECT_EQ(Solid(b->StateBrush(L"Foreground", s)), Hex(c.fg));
  EXPECT_EQ(Solid(b->StateBrush(L"Foreground", VS::Disabled)), Hex(c.disabledFg));
  for (auto s : {VS::Normal, VS::PointerOver, VS::Pressed}) {
    auto border = Solid(b->StateBrush(L"BorderBrush", s));
    if (c.border)
      EXPECT_EQ(border, Hex(*c.border));
    else
      EXPECT_EQ(border.A, 0);
  }
  // No disabled border is written: the platform's own shows.
  EXPECT_FALSE(b->Resources()->HasKey(L"ButtonBorderBrushDisabled"));
  EXPECT_TRUE(b->StateBrush(L"BorderBrush", VS::Disabled));
  // With a thickness of 0 a primary button draws no border at all, so the platform's disabled
  // border can show only on the secondary one.
  EXPECT_EQ(b->BorderThickness(), x::ThicknessUniform(c.primary ? 0 : 1));
}

// The values follow the field order of ButtonCase. The lambda at the end makes the case name part
// of the test name, so names must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Kit, ButtonStates,
                         ::testing::Values(ButtonCase{"PrimaryLight", true, true, 0xD7263D, 0xB81D31, 0x9F192A,
                                                      0xE6DFCC, 0xFFFFFF, 0x5A5247, std::nullopt},
                                           ButtonCase{"PrimaryDark", false, true, 0xD7263D, 0xE2354D, 0xB51F33,
                                                      0x383838, 0xF5F5F5, 0xA3A3A3, std::nullopt},
                                           ButtonCase{"SecondaryLight", true, false, 0xFBFAF5, 0xE6DFCC, 0xEDE6D3,
                                                      0xF0EAD8, 0x1F1B16, 0x5A5247, 0xE6DFCC},
                                           ButtonCase{"SecondaryDark", false, false, 0x2E2E2E, 0x383838, 0x2A2A2A,
                                                      0x141414, 0xF5F5F5, 0xA3A3A3, 0x383838}),
                         [](const auto& info) { return std::string(info.param.name); });

// The default button of a dialog takes the accent keys from the dialog's resources.
struct DialogStyleCase {
  const char* name;
  bool light;
  bool danger;
  uint32_t normal, hover, pressed, disabled, fg, disabledFg;
};
class DialogButtonStates : public KitFixture, public ::testing::WithParamInterface<DialogStyleCase> {};

// The button under test is the one from the dialog's template. It is not styled itself: its
// brushes come from the keys that the two style calls put into the dialog's resources.
TEST_P(DialogButtonStates, PrimaryButtonOfTheDialog) {
  auto c = GetParam();
  g_light = c.light;
  auto d = x::make<x::ContentDialog>();
  d->PrimaryButtonText(L"Delete");
  d->DefaultButton(x::ContentDialogButton::Primary);
  StyleAccentButton(d);
  // The danger style goes on top of the accent style and must come second. It reuses keys the
  // accent style has written, so the later call decides the colour.
  if (c.danger) StyleDangerButton(d);
  auto primary = d->TemplateButton(x::ContentDialogButton::Primary);
  EXPECT_EQ(Solid(primary->StateBrush(L"Background", VS::Normal)), Hex(c.normal));
  EXPECT_EQ(Solid(primary->StateBrush(L"Background", VS::PointerOver)), Hex(c.hover));
  EXPECT_EQ(Solid(primary->StateBrush(L"Background", VS::Pressed)), Hex(c.pressed));
  EXPECT_EQ(Solid(primary->StateBrush(L"Background", VS::Disabled)), Hex(c.disabled));
  for (auto s : {VS::Normal, VS::PointerOver, VS::Pressed})
    EXPECT_EQ(Solid(primary->StateBrush(L"Foreground", s)), Hex(c.fg));
  EXPECT_EQ(Solid(primary->StateBrush(L"Foreground", VS::Disabled)), Hex(c.disabledFg));
  EXPECT_EQ(d->Resources()->Size(), 8u);  // the danger style replaced, not added
}

// The danger rows use one red for normal, hover and pressed in both themes. Their disabled colours
// equal those of the accent rows of the same theme, so a disabled dialog button looks alike in
// both styles.
INSTANTIATE_TEST_SUITE_P(
    Kit, DialogButtonStates,
    ::testing::Values(
        DialogStyleCase{"AccentLight", true, false, 0xD7263D, 0xB81D31, 0x9F192A, 0xE6DFCC, 0xFFFFFF, 0x5A5247},
        DialogStyleCase{"AccentDark", false, false, 0xD7263D, 0xE2354D, 0xB51F33, 0x383838, 0xF5F5F5, 0xA3A3A3},
        DialogStyleCase{"DangerLight", true, true, 0xDC2626, 0xDC2626, 0xDC2626, 0xE6DFCC, 0xFFFFFF, 0x5A5247},
        DialogStyleCase{"DangerDark", false, true, 0xDC2626, 0xDC2626, 0xDC2626, 0x383838, 0xFFFFFF, 0xA3A3A3}),
    [](const auto& info) { return std::string(info.param.name); });

// Text on every kit button reads at 4.5:1 at rest and when disabled, and a
// disabled button does not look like the resting one.
double Lum(x::Color c) {
  // Turns an 8-bit sRGB channel into linear light, as the WCAG luminance formula asks: a straight
  // line near black and a power curve above it. For example 255 gives 1.0 and 0 gives 0.
  auto ch = [](uint8_t v) {
    double s = v / 255.0;
    return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  // The weights add up to 1, so black has luminance 0 and white 1. Alpha plays no part, which is
  // why the test below replaces fills that are not opaque before it compares them.
  return 0.2126 * ch(c.R) + 0.7152 * ch(c.G) + 0.0722 * ch(c.B);
}
// The lighter colour always goes on top, so the order of the arguments does not matter. Equal
// colours give 1, and black on white gives 1.05 / 0.05 = 21. The added 0.05 also keeps the divisor
// above zero.
double Contrast(x::Color a, x::Color b) {
  double la = Lum(a), lb = Lum(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Covers both kit buttons and both dialog styles in each theme. It tests readability instead of
// exact colours, so a new palette may change the tables above but still has to pass here.
TEST_F(KitFixture, ButtonTextKeepsItsContrastAtRestAndDisabledAndDisabledLooksDisabled) {
  for (bool light : {true, false}) {
    g_light = light;
    std::vector<x::Ref<x::ContentDialog>> dialogs;  // the buttons look their keys up in them
    auto dialog = [&](bool danger) {
      // The local d is a copy of the reference and not a reference into the vector, so it stays
      // valid when a later call makes the vector grow.
      auto d = dialogs.emplace_back(x::make<x::ContentDialog>());
      d->PrimaryButtonText(L"Delete organization");
      d->DefaultButton(x::ContentDialogButton::Primary);
      StyleAccentButton(d);
      if (danger) StyleDangerButton(d);
      return d->TemplateButton(x::ContentDialogButton::Primary);
    };
    const std::pair<const char*, x::Ref<x::Button>> buttons[] = {{"primary", PrimaryButton(L"Go")},
                                                                 {"secondary", SecondaryButton(L"Go")},
                                                                 {"accent dialog", dialog(false)},
                                                                 {"danger dialog", dialog(true)}};
    for (auto& [name, b] : buttons) {
      SCOPED_TRACE(std::string(name) + (light ? " light" : " dark"));
      // A transparent or translucent fill shows the card under it.
      auto shown = [&](VS s) {
        auto bg = Solid(b->StateBrush(L"Background", s));
        return bg.A == 255 ? bg : CardSurface();
      };
      auto fg = [&](VS s) { return Solid(b->StateBrush(L"Foreground", s)); };
      EXPECT_GE(Contrast(fg(VS::Normal), shown(VS::Normal)), 4.5);
      EXPECT_GE(Contrast(fg(VS::Disabled), shown(VS::Disabled)), 4.5);
      // A change in either the text or the fill is enough to tell the two states apart.
      EXPECT_TRUE(fg(VS::Disabled) != fg(VS::Normal) || shown(VS::Disabled) != shown(VS::Normal))
          << "the disabled look differs from the resting one";
    }
    // A disabled secondary button does not read as an enabled text button
    // (no fill, muted text, such as "Revoke"): its fill is not the card's.
    auto secondary = SecondaryButton(L"Go");
    // By the values in this file the light fill is 0xF0EAD8 on a card of 0xFBFAF5, and the dark
    // one 0x141414 on 0x222222.
    auto fill = Solid(secondary->StateBrush(L"Background", VS::Disabled));
    EXPECT_EQ(fill.A, 255);
    EXPECT_NE(fill, CardSurface()) << (light ? "light" : "dark");
  }
}

// A kit button's glyph and label take the button's colour of each state, so
// a disabled "Attach a machine" shows its disabled text, not white on grey.
TEST_F(KitFixture, AGlyphButtonsIconAndLabelFollowTheButtonsState) {
  g_light = true;
  auto b = PrimaryButton(L"Attach a machine", L"\xE710");
  auto row = x::as<x::StackPanel>(b->Content());
  ASSERT_TRUE(row);
  for (uint32_t i = 0; i < row->Children().Size(); ++i) {
    auto e = row->Children().GetAt(i);
    if (auto t = x::as<x::TextBlock>(e)) {
      // The foreground has to stay unset. A brush set on the text or the icon itself would win
      // over the one inherited from the button and keep its colour in every state.
      EXPECT_FALSE(t->Foreground());
    }
    if (auto icon = x::as<x::FontIcon>(e)) {
      EXPECT_FALSE(icon->Foreground());
    }
  }
}

// Text fields: editable and read-only, by state.
struct FieldCase {
  const char* name;
  bool light;
  bool readOnly;
  // For editable fields fg and focusedFg are equal. They differ only for read-only ones, which are
  // muted at rest and take the full text colour when focused.
  uint32_t bg, fg, focusedFg, placeholder;
};
class FieldStates : public AppFixture, public ::testing::WithParamInterface<FieldCase> {};

// AppFixture's SetUp turns g_light off, so each case sets its own theme here, before the box is
// made. The app is not launched: MakeTextBox works without a window.
TEST_P(FieldStates, BackgroundForegroundAndBorder) {
  auto c = GetParam();
  g_light = c.light;
  auto box = app->MakeTextBox(L"value", c.readOnly);
  EXPECT_EQ(box->IsReadOnly(), c.readOnly);
  EXPECT_FALSE(box->IsSpellCheckEnabled());
  EXPECT_FALSE(box->IsTextPredictionEnabled());
  // The fill is the same at rest, under the pointer and with focus, so only the border and, in
  // read-only fields, the text show that a field is active.
  for (auto s : {VS::Normal, VS::PointerOver, VS::Focused})
    EXPECT_EQ(Solid(box->StateBrush(L"Background", s)), Hex(c.bg));
  EXPECT_EQ(Solid(box->StateBrush(L"Foreground", VS::Normal)), Hex(c.fg));
  EXPECT_EQ(Solid(box->StateBrush(L"Foreground", VS::PointerOver)), Hex(c.fg));
  EXPECT_EQ(Solid(box->StateBrush(L"Foreground", VS::Focused)), Hex(c.focusedFg));
  // The placeholder stays apart from typed text in every state.
  for (const wchar_t* state : {L"", L"PointerOver", L"Focused"})
    EXPECT_EQ(Solid(box->FindBrush(std::wstring(L"TextControlPlaceholderForeground") + state)), Hex(c.placeholder))
        << state;
  EXPECT_EQ(Solid(box->StateBrush(L"BorderBrush", VS::Normal)), c.light ? Hex(0xE6DFCC) : Hex(0x383838));
  EXPECT_EQ(Solid(box->StateBrush(L"BorderBrush", VS::Focused)), Hex(0xD7263D));
  // A local border brush overrides the resting border; clearing it restores it.
  box->BorderBrush(Brush(Hex(0x00FF00)));
  EXPECT_EQ(Solid(box->StateBrush(L"BorderBrush", VS::Normal)), Hex(0x00FF00));
  box->BorderBrush(nullptr);
  EXPECT_EQ(Solid(box->StateBrush(L"BorderBrush", VS::Normal)), c.light ? Hex(0xE6DFCC) : Hex(0x383838));
}

// Within a theme the read-only row changes the fill and the resting text, while the focused text
// and the placeholder match those of the editable row.
INSTANTIATE_TEST_SUITE_P(
    Kit, FieldStates,
    ::testing::Values(FieldCase{"EditableLight", true, false, 0xF8F4E6, 0x1F1B16, 0x1F1B16, 0x7A7163},
                      FieldCase{"EditableDark", false, false, 0x1A1A1A, 0xF5F5F5, 0xF5F5F5, 0x717171},
                      FieldCase{"ReadOnlyLight", true, true, 0xF0EAD8, 0x5A5247, 0x1F1B16, 0x7A7163},
                      FieldCase{"ReadOnlyDark", false, true, 0x141414, 0xA3A3A3, 0xF5F5F5, 0x717171}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppFixture, FocusedReadOnlyFieldShowsTextColour) {
  g_light = true;
  Launch();
  auto box = app->MakeTextBox(L"id-123", true);
  app->PageHost->Children().Append(box);
  // The box has to be in the window's tree before it can take focus. The check stops the test here
  // on failure, since the next line reads the state the box is really in.
  ASSERT_TRUE(box->Focus(x::FocusState::Programmatic));
  // The focused colour is expected, not the muted 0x5A5247 that a read-only field shows at rest in
  // the light theme.
  EXPECT_EQ(Solid(box->StateBrush(L"Foreground", box->CurrentState())), Hex(0x1F1B16));
  auto pw = app->MakePasswordBox(L"Current password");
  EXPECT_EQ(pw->PlaceholderText(), L"Current password");
  EXPECT_EQ(Solid(pw->StateBrush(L"Background", VS::Normal)), Hex(0xF8F4E6));
}

TEST_F(AppFixture, ChoiceRowLaysOutControlTitleAndDetail) {
  g_light = true;
  struct Case {
    std::wstring detail;
    bool mono;
    size_t children;
    // Size and font describe the detail text. The first case has no detail, so its 0 and empty
    // font are never compared.
    double size;
    std::wstring font;
  };
  for (auto& c :
       {Case{L"", false, 1, 0, L""}, Case{L"sub-123", true, 2, 10, L"Consolas"}, Case{L"Owner", false, 2, 11, L""}}) {
    auto box = x::make<x::CheckBox>();
    EXPECT_EQ(box->MinWidth(), 120);  // the platform's own minimum, dropped by the row
    // ChoiceRow changes the control it is given: it clears the minimum width and puts the title in
    // as the control's content. The title is thus part of the control and can be clicked to toggle
    // it.
    auto row = app->ChoiceRow(box, L"Ada", c.detail, c.mono);
    EXPECT_EQ(row->Padding(), (x::Thickness{14, 4, 14, 4}));
    EXPECT_EQ(row->ColumnSpacing(), 8);
    // An empty detail adds no second child, so the row then holds just the control. The check has
    // to stop the test on failure, because the detail is fetched by index below.
    ASSERT_EQ(row->Children().Size(), c.children);
    EXPECT_EQ(box->MinWidth(), 0);
    EXPECT_EQ(x::as<x::TextBlock>(box->Content())->Text(), L"Ada");
    EXPECT_EQ(x::as<x::TextBlock>(box->Content())->FontSize(), 13);
    box->IsChecked(true);
    // The checked box keeps the accent colour under the pointer too, in place of the platform's
    // hover colour.
    EXPECT_EQ(Solid(box->CheckFill(VS::PointerOver)), Hex(0xD7263D));
    if (c.children == 2) {
      auto detail = x::as<x::TextBlock>(row->Children().GetAt(1));
      EXPECT_EQ(detail->Text(), c.detail);
      EXPECT_EQ(detail->FontSize(), c.size);
      EXPECT_EQ(detail->FontFamily(), c.font);
      EXPECT_EQ(Solid(detail->Foreground()), Hex(0x7A7163));
      EXPECT_EQ(x::Grid::GetColumn(detail), 1);
    }
  }
  auto radio = x::make<x::RadioButton>();
  // The same function serves radio buttons, whose accent has to reach both the fill and the
  // outline of the outer circle.
  app->ChoiceRow(radio, L"Member", L"", false);
  radio->IsChecked(true);
  EXPECT_EQ(Solid(radio->OuterEllipseFill(VS::Pressed)), Hex(0xD7263D));
  EXPECT_EQ(Solid(radio->OuterEllipseStroke(VS::Normal)), Hex(0xD7263D));
}

TEST_F(AppFixture, ChoiceListDividesRowsWithOnePixelLines) {
  g_light = false;
  std::vector<x::Ref<x::UIElement>> rows;
  for (int i = 0; i < 3; ++i) rows.push_back(x::make<x::Grid>());
  auto list = app->ChoiceList(rows);
  EXPECT_EQ(list->CornerRadius(), x::CornerRadiusUniform(10));
  auto stack = x::as<x::StackPanel>(list->Child());
  // Lines go between rows only, with none before the first or after the last: three rows and two
  // lines make five children. The lines sit at the odd positions, so index 1 is the first of them.
  ASSERT_EQ(stack->Children().Size(), 5u);
  auto line = x::as<x::Border>(stack->Children().GetAt(1));
  EXPECT_EQ(line->Height(), 1);
  EXPECT_EQ(Solid(line->Background()), Hex(0x383838));
  // With no rows there is still a list with an empty stack inside, not a null result, and no stray
  // line.
  EXPECT_EQ(x::as<x::StackPanel>(app->ChoiceList({})->Child())->Children().Size(), 0u);
}

TEST_F(AppFixture, BulletListHasOneWrappingRowPerLine) {
  g_light = true;
  // No lines give an empty stack inside the usual box, so callers need no special case.
  EXPECT_EQ(x::as<x::StackPanel>(app->BulletList({})->Child())->Children().Size(), 0u);
  auto list = app->BulletList({"Your files", "Its machines, which are removed with it and cannot be brought back"});
  EXPECT_EQ(list->Padding(), (x::Thickness{14, 12, 14, 12}));
  auto stack = x::as<x::StackPanel>(list->Child());
  EXPECT_EQ(stack->Spacing(), 10);
  ASSERT_EQ(stack->Children().Size(), 2u);
  auto row = x::as<x::Grid>(stack->Children().GetAt(1));
  // An Auto column is only as wide as the bullet, so wrapping in the text column beside it does
  // not squeeze or stretch the bullet.
  EXPECT_EQ(row->ColumnDefinitions()[0]->Width().GridUnitType, x::GridUnitType::Auto);
  auto bullet = x::as<x::TextBlock>(row->Children().GetAt(0));
  EXPECT_EQ(bullet->Text(), L"\x2022");
  EXPECT_EQ(Solid(bullet->Foreground()), Hex(0x7A7163));
  auto text = x::as<x::TextBlock>(row->Children().GetAt(1));
  EXPECT_EQ(text->TextWrapping(), x::TextWrapping::Wrap);
  EXPECT_EQ(text->Text(), L"Its machines, which are removed with it and cannot be brought back");
  // In a narrow box the long line wraps while the bullet stays on one line at the top.
  auto host = x::make<x::Border>();
  // The side padding of 14 on each edge leaves at most 172 of the 200 for bullet and text, too
  // little for the second line of the list.
  host->Width(200);
  host->HorizontalAlignment(x::HorizontalAlignment::Left);
  host->Child(list);
  Launch();
  app->PageHost->Children().Append(host);
  // Line counts and layout slots are results of a layout pass, so it has to run before they are
  // read.
  Root()->UpdateLayout();
  EXPECT_GT(text->LineCount(), 1);
  EXPECT_EQ(bullet->LineCount(), 1);
  // A slot starting at 0 puts the bullet level with the first line of its text, not halfway down
  // the wrapped block.
  EXPECT_EQ(bullet->LayoutSlot().Y, 0);
}

TEST_F(AppFixture, CodeBlockWrapsOrTrimsAndStaysSelectable) {
  g_light = true;
  const std::wstring command = L"pelora ssh setup --label \"my laptop\" --with-a-very-long-tail-of-flags";
  for (bool wrap : {false, true}) {
    auto block = app->CodeBlock(command, wrap);
    EXPECT_EQ(block->CornerRadius(), x::CornerRadiusUniform(8));
    EXPECT_EQ(block->Padding(), (x::Thickness{12, 8, 12, 8}));
    // This is the line colour of the light theme at 40% alpha, the same value Tint gives for it at
    // the top of these tests.
    EXPECT_EQ(Solid(block->Background()), Rgba(0xE6, 0xDF, 0xCC, 102));
    EXPECT_FALSE(block->BorderBrush());
    auto text = x::as<x::TextBlock>(block->Child());
    EXPECT_EQ(text->FontFamily(), L"Consolas");
    EXPECT_TRUE(text->IsTextSelectionEnabled());
    EXPECT_EQ(text->TextWrapping(), wrap ? x::TextWrapping::Wrap : x::TextWrapping::NoWrap);
    EXPECT_EQ(text->TextTrimming(), wrap ? x::TextTrimming::None : x::TextTrimming::CharacterEllipsis);
    auto host = x::make<x::Border>();
    host->Width(240);
    host->HorizontalAlignment(x::HorizontalAlignment::Left);
    host->Child(block);
    // MainWindow is null until the app is launched, so the first pass launches it and the second
    // reuses the window. Both blocks then share one page.
    if (!app->MainWindow) Launch();
    app->PageHost->Children().Append(host);
    Root()->UpdateLayout();
    // TextTrimming above is only the setting, while IsTextTrimmed tells what the layout did. The
    // padding leaves at most 216 of the 240 for the text, so the command has to be cut or wrapped.
    EXPECT_EQ(text->IsTextTrimmed(), !wrap);
    EXPECT_EQ(text->LineCount() > 1, wrap);
  }
}

TEST_F(AppFixture, PageHeaderTilesRulesAndStyles) {
  g_light = true;
  auto header = app->PageHeader(L"Billing", L"");
  ASSERT_EQ(header->Children().Size(), 1u);  // no action: the second column stays empty
  auto stack = x::as<x::StackPanel>(header->Children().GetAt(0));
  ASSERT_EQ(stack->Children().Size(), 2u);
  // An empty subtitle keeps its TextBlock, so the header has the same two children with or without
  // one.
  EXPECT_EQ(x::as<x::TextBlock>(stack->Children().GetAt(1))->Text(), L"");
  EXPECT_EQ(x::as<x::TextBlock>(stack->Children().GetAt(0))->FontSize(), 28);
  auto action = SecondaryButton(L"Refresh");
  auto withAction = app->PageHeader(L"Jobs", L"Runs", action);
  EXPECT_EQ(x::Grid::GetColumn(action), 1);
  EXPECT_EQ(action->HorizontalAlignment(), x::HorizontalAlignment::Right);

  x::Ref<x::TextBlock> value;
  // InfoTile hands the block that shows the number back through its last argument. A caller can
  // keep it and set new text later without building the tile again, as the next lines do.
  auto tile = app->InfoTile(L"Machines", L"2", value);
  value->Text(L"3");
  EXPECT_EQ(x::as<x::TextBlock>(tile->Children().GetAt(1))->Text(), L"3");
  EXPECT_EQ(tile->Padding(), (x::Thickness{16, 12, 8, 12}));

  auto box = app->SettingsBox(x::make<x::Grid>());
  EXPECT_EQ(box->CornerRadius(), x::CornerRadiusUniform(16));
  EXPECT_EQ(box->Padding(), x::ThicknessUniform(24));
  EXPECT_EQ(box->BorderThickness(), x::ThicknessUniform(1));
  EXPECT_EQ(Solid(box->Background()), Hex(0xFBFAF5));

  // An unknown style name gives null instead of an exception, so a caller has to be ready for
  // null.
  EXPECT_EQ(ThemeStyle(L"NoSuchStyle"), nullptr);
  ASSERT_TRUE(ThemeStyle(L"SubtitleTextBlockStyle"));
  EXPECT_EQ(app->VerticalRule()->Width(), 1);
  EXPECT_EQ(app->Divider()->Height(), 1);
}

// Segmented control: which segment shows selected, and what a click reports.
TEST_F(AppFixture, SegmentedRestylesEverySegmentAndReportsEveryClick) {
  g_light = true;
  Launch();
  // The callback captures this vector by reference, so it is declared before the control and has
  // to outlive every click on it.
  std::vector<int32_t> calls;
  auto track = app->Segmented({L"Member", L"Admin", L"Owner"}, 1, [&](int32_t i) { calls.push_back(i); });
  app->PageHost->Children().Append(track);
  EXPECT_EQ(Solid(track->Background()), Hex(0xF8F4E6));
  EXPECT_EQ(track->Padding(), x::ThicknessUniform(3));
  auto grid = x::as<x::Grid>(track->Child());
  ASSERT_EQ(grid->ColumnDefinitions().size(), 3u);
  // Segment i is child i of the grid, in the order of the labels, and i is also the number the
  // callback receives.
  auto segment = [&](int i) { return x::as<x::Button>(grid->Children().GetAt(i)); };
  // Checks all three segments each time, so a click that lights the new one without clearing the
  // old one fails. Hover and pressed fills are the same for selected and unselected segments.
  auto expectSelected = [&](int sel) {
    for (int i = 0; i < 3; ++i) {
      auto b = segment(i);
      bool on = i == sel;
      EXPECT_EQ(Solid(b->Background()), on ? Hex(0xE6DFCC) : Transparent()) << i;
      EXPECT_EQ(Solid(b->Foreground()), on ? Hex(0x1F1B16) : Hex(0x5A5247)) << i;
      EXPECT_EQ(Solid(b->StateBrush(L"Background", VS::PointerOver)), Hex(0xE6DFCC));
      EXPECT_EQ(Solid(b->StateBrush(L"Background", VS::Pressed)), Hex(0xE6DFCC));
    }
  };
  expectSelected(1);
  EXPECT_TRUE(calls.empty());  // building calls nothing
  EXPECT_TRUE(drv::Click(segment(0)));
  expectSelected(0);
  // Clicking the segment that is already selected reports it again, hence the two zeros below. A
  // callback that saves or loads something has to put up with repeats.
  EXPECT_TRUE(drv::Click(segment(0)));
  EXPECT_EQ(calls, (std::vector<int32_t>{0, 0}));

  // Out of range: none selected; an empty callback only restyles.
  auto none = app->Segmented({L"A", L"B"}, 5, {});
  app->PageHost->Children().Append(none);
  auto g2 = x::as<x::Grid>(none->Child());
  for (auto& c : g2->Children()) EXPECT_EQ(Solid(x::as<x::Button>(c)->Background()).A, 0);
  // A control that started with nothing selected can still be used: the click selects the segment
  // even though there is no callback to tell.
  EXPECT_TRUE(drv::Click(x::as<x::Button>(g2->Children().GetAt(1))));
  EXPECT_EQ(Solid(x::as<x::Button>(g2->Children().GetAt(1))->Background()), Hex(0xE6DFCC));
  EXPECT_EQ(x::as<x::Grid>(app->Segmented({}, 0, {})->Child())->Children().Size(), 0u);
}

// A click restyles every segment, so the handlers need to reach them. Strong references held by
// the segments' own handlers would form a cycle, and the buttons would never be freed.
TEST_F(AppFixture, SegmentedHandlersKeepSegmentsWeakly) {
  std::weak_ptr<x::Button> weak;
  {
    // The track is never added to a page, so the end of this block drops the last outside
    // reference. The weak pointer can expire only if no handler still holds the button.
    auto track = app->Segmented({L"A", L"B"}, 0, {});
    weak = x::as<x::Button>(x::as<x::Grid>(track->Child())->Children().GetAt(0));
  }
  EXPECT_TRUE(weak.expired());
}

// Dialog content height: 596 - inset, at most the root's height - 200 - inset, never below 200.
TEST_F(AppFixture, DialogMaxHeightFollowsTheWindow) {
  EXPECT_EQ(app->DialogMaxHeight(100), 496);  // before the window exists
  Launch();
  struct Case {
    int32_t height;
    double inset, expected;
  };
  // Examples: 700 with inset 48 gives the smaller of 548 and 452, so 452. 900 with inset 450 gives
  // the smaller of 146 and 250, and 146 is raised to 200. 2000 with inset 0 would stay at 596.
  for (auto c : {Case{900, 0, 596}, Case{700, 0, 500}, Case{350, 0, 200}, Case{900, 450, 200}, Case{2000, 450, 200},
                 Case{700, 48, 452}}) {
    app->MainWindow->AppWindow()->SetPresenter(x::AppWindowPresenterKind::FullScreen);  // no minimum size
    app->MainWindow->AppWindow()->Resize({1000, c.height});
    EXPECT_EQ(app->DialogMaxHeight(c.inset), c.expected) << c.height << " " << c.inset;
  }
  app->MainWindow->AppWindow()->Resize({1000, 700});
  auto scroller = app->DialogScroller(x::make<x::Grid>(), 0);
  // The scroller gets its limit from the same rule: at a height of 700 it is the smaller of 596
  // and 500. With horizontal scrolling disabled, the content is held to the visible width and
  // wraps.
  EXPECT_EQ(scroller->MaxHeight(), 500);
  EXPECT_EQ(scroller->HorizontalScrollBarVisibility(), x::ScrollBarVisibility::Disabled);
  EXPECT_EQ(scroller->VerticalScrollBarVisibility(), x::ScrollBarVisibility::Auto);
}

TEST_F(AppFixture, MakeDialogInTheDarkTheme) {
  Launch();
  g_light = false;
  auto d = app->MakeDialog(L"Delete workspace", x::make<x::StackPanel>(), L"Delete");
  // A ContentDialog needs the root of the window it belongs to before it can be shown, so
  // MakeDialog is called after Launch.
  EXPECT_EQ(d->XamlRoot(), Root());
  EXPECT_EQ(d->RequestedTheme(), x::ElementTheme::Dark);
  EXPECT_EQ(x::ContentToText(d->Title()), L"Delete workspace");
  // The content passed in is wrapped in a ScrollViewer, so code that reads Content() gets the
  // scroller and not its own panel.
  EXPECT_TRUE(x::as<x::ScrollViewer>(d->Content()));
  EXPECT_EQ(d->CloseButtonText(), L"Cancel");
  EXPECT_EQ(d->DefaultButton(), x::ContentDialogButton::Primary);
  auto primary = d->TemplateButton(x::ContentDialogButton::Primary);
  EXPECT_EQ(Solid(primary->StateBrush(L"Background", VS::Normal)), Hex(0xD7263D));
  EXPECT_EQ(Solid(primary->StateBrush(L"Foreground", VS::Normal)), Hex(0xF5F5F5));
}

TEST_F(AppFixture, DialogLinesErrorNoteAndFinePrint) {
  g_light = false;
  // The error line is built hidden and empty. A dialog that needs it sets the text and makes it
  // visible, as happens further down.
  auto error = DialogError();
  EXPECT_EQ(error->Visibility(), x::Visibility::Collapsed);
  EXPECT_EQ(error->Text(), L"");
  EXPECT_EQ(Solid(error->Foreground()), Hex(0xF87272));
  EXPECT_EQ(error->FontSize(), 13);
  auto note = DialogNote(L"It stops billing.");
  EXPECT_EQ(note->TextWrapping(), x::TextWrapping::Wrap);
  EXPECT_EQ(Solid(note->Foreground()), Hex(0xA3A3A3));
  // The narrow string is read as UTF-8: the three bytes E2 82 AC become the single character
  // U+20AC. Widening byte by byte would give three wrong characters.
  auto fine = DialogFinePrint("Prices in \xE2\x82\xAC");
  EXPECT_EQ(fine->Text(), L"Prices in \x20AC");
  EXPECT_EQ(fine->FontSize(), 11);
  // The collapsed error line takes no space in a stack.
  Launch();
  auto stack = x::make<x::StackPanel>();
  stack->Spacing(12);
  // Top alignment gives the stack its natural height. If it were stretched to fill the page, its
  // height would not change when the error appears.
  stack->VerticalAlignment(x::VerticalAlignment::Top);
  stack->Children().Append(note);
  stack->Children().Append(error);
  app->PageHost->Children().Append(stack);
  Root()->UpdateLayout();
  double before = stack->ActualHeight();
  error->Text(L"Couldn't save.");
  error->Visibility(x::Visibility::Visible);
  Root()->UpdateLayout();
  // While collapsed, the error takes neither its own height nor the spacing of 12 before it.
  // Showing it adds both, so the growth must be more than 12.
  EXPECT_GT(stack->ActualHeight(), before + 12);
}

// Where the panel puts its two elements at a given width: beside (the second
// at the right edge, the first centred beside it) while the first keeps
// MinFirst, else one below the other.
TEST_F(KitFixture, BesideOrBelowMovesTheSecondBelowWhenTheFirstWouldGetTooNarrow) {
  struct Case {
    double width;
    bool halves;
    x::Rect first, second;
  };
  // Beside each other, the gap is 12 and the first is centred on the taller second: (40 - 30) / 2
  // = 5. Below, the second starts at 30 + 8 = 38. With Halves, 500 gives (500 - 12) / 2 = 244
  // each, while 370 gives 179, one short of 180.
  const Case cases[] = {
      {600, false, {0, 5, 338, 40}, {350, 0, 250, 40}},  // 600 - 250 - 12 leaves 338 >= 180
      {442, false, {0, 5, 180, 40}, {192, 0, 250, 40}},  // exactly MinFirst
      {441, false, {0, 0, 441, 30}, {0, 38, 250, 40}},   // one short: below, at its own width
      {500, true, {0, 5, 244, 40}, {256, 0, 244, 40}},   // halves of 244 each
      {370, true, {0, 0, 370, 30}, {0, 38, 370, 40}},    // halves under 180: below, full width
  };
  for (const auto& c : cases) {
    auto panel = x::make<BesideOrBelow>();
    panel->Halves = c.halves;
    auto first = x::make<x::Border>();
    first->Height(30);
    auto second = x::make<x::Border>();
    // NaN is how XAML says that no width is set. The second element then takes the half or the
    // full width the panel offers, instead of its own 250.
    second->Width(c.halves ? std::numeric_limits<double>::quiet_NaN() : 250);
    second->Height(40);
    panel->Children().Append(first);
    panel->Children().Append(second);
    // Measure has to come before Arrange, which uses the height it worked out. The infinite height
    // lets the panel ask for just what its two elements need.
    panel->Measure({c.width, std::numeric_limits<double>::infinity()});
    panel->Arrange({0, 0, c.width, panel->DesiredSize().Height});
    const x::Rect f = first->LayoutSlot(), s = second->LayoutSlot();
    SCOPED_TRACE(c.width);
    EXPECT_EQ(std::vector<double>({f.X, f.Y, f.Width}), std::vector<double>({c.first.X, c.first.Y, c.first.Width}));
    EXPECT_EQ(std::vector<double>({s.X, s.Y, s.Width, s.Height}),
              std::vector<double>({c.second.X, c.second.Y, c.second.Width, c.second.Height}));
    // The panel asks for no more than its lowest edge: with the second below, 38 + 40 = 78, with
    // no gap added after it.
    EXPECT_EQ(panel->DesiredSize().Height, std::max(f.Y + f.Height, s.Y + s.Height));
  }
}

}  // namespace
}  // namespace pelora::ui::testing
