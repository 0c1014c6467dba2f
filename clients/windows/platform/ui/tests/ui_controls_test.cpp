// Behaviour of the control layer: tree rules, layout, state resources,
// dialogs, flyouts and the test driver.
#include <gtest/gtest.h>

#include "platform/test_pump.h"
#include "platform/ui/driver.h"
#include "platform/ui/xaml.h"

namespace x = pelora::platform::xaml;
namespace t = pelora::platform::xaml::testing;
using pelora::platform::hresult_error;
using x::as;
using x::make;
using x::Ref;

namespace {

x::Color Rgb(uint32_t rgb) {
  return {255, static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb)};
}
Ref<x::SolidColorBrush> Solid(uint32_t rgb) { return make<x::SolidColorBrush>(Rgb(rgb)); }

struct WindowFixture : ::testing::Test {
  void SetUp() override {
    x::Application::Reset_();
    window = make<x::Window>();
    window->AppWindow()->Resize({1000, 800});
    root = make<x::Grid>();
    window->Content(root);
    window->Activate();
  }
  Ref<x::XamlRoot> xr() { return window->XamlRoot(); }
  Ref<x::Window> window;
  Ref<x::Grid> root;
};

TEST(ResourceDictionary, InsertReplacesRemoveAndLookupOfMissingKeysRaise) {
  auto d = make<x::ResourceDictionary>();
  d->Insert(x::box_value(L"K"), Solid(0x111111));
  d->Insert(x::box_value(L"K"), Solid(0x222222));
  EXPECT_EQ(d->Size(), 1u);
  EXPECT_EQ(*x::BrushColor(d->Lookup(L"K")), Rgb(0x222222));
  EXPECT_TRUE(d->HasKey(x::box_value(L"K")));
  d->Remove(L"K");
  EXPECT_FALSE(d->HasKey(L"K"));
  EXPECT_THROW(d->Remove(L"K"), hresult_error);
  EXPECT_THROW(d->Lookup(L"K"), hresult_error);
  EXPECT_EQ(d->TryLookup(L"K"), nullptr);
  EXPECT_THROW(d->Insert(x::box_value(3.0), nullptr), hresult_error);  // keys are texts
}

TEST(Tree, AnElementHasOneParent) {
  auto a = make<x::StackPanel>(), b = make<x::StackPanel>();
  auto text = make<x::TextBlock>();
  a->Children().Append(text);
  EXPECT_THROW(b->Children().Append(text), hresult_error);
  auto border = make<x::Border>();
  EXPECT_THROW(border->Child(text), hresult_error);
  a->Children().Clear();
  b->Children().Append(text);  // free again once removed
  EXPECT_EQ(text->Parent(), b);
  auto button = make<x::Button>();
  EXPECT_THROW(button->Content(text), hresult_error);
}

TEST(Tree, WeakReferencesDoNotKeepControlsAlive) {
  x::Weak<x::Button> weak;
  {
    auto b = make<x::Button>();
    weak = b;
    b->Click([weak](auto&, auto&) { (void)weak.lock(); });
  }
  EXPECT_TRUE(weak.expired());
}

TEST_F(WindowFixture, XamlRootFollowsWindowSizeAndScale) {
  window->SetDpi_(144);
  window->AppWindow()->Resize({1500, 900});
  EXPECT_DOUBLE_EQ(xr()->RasterizationScale(), 1.5);
  EXPECT_DOUBLE_EQ(xr()->Size().Width, 1000);
  EXPECT_DOUBLE_EQ(xr()->Size().Height, 600);
  auto child = make<x::TextBlock>();
  root->Children().Append(child);
  EXPECT_EQ(child->XamlRoot(), xr());
}

TEST_F(WindowFixture, CollapsedElementsTakeNoSpaceNorSpacing) {
  auto stack = make<x::StackPanel>();
  stack->Spacing(10);
  stack->VerticalAlignment(x::VerticalAlignment::Top);
  auto a = make<x::Border>(), b = make<x::Border>(), c = make<x::Border>();
  for (auto& e : {a, b, c}) {
    e->Height(20);
    stack->Children().Append(e);
  }
  root->Children().Append(stack);
  xr()->UpdateLayout();
  EXPECT_DOUBLE_EQ(stack->ActualHeight(), 80);
  b->Visibility(x::Visibility::Collapsed);
  xr()->UpdateLayout();
  EXPECT_DOUBLE_EQ(stack->ActualHeight(), 50);
  EXPECT_DOUBLE_EQ(c->LayoutSlot().Y, 30);
  EXPECT_DOUBLE_EQ(b->ActualHeight(), 0);
}

TEST_F(WindowFixture, GridSizesPixelAutoAndStarTracks) {
  auto g = make<x::Grid>();
  g->AddColumn(x::GridLengthPixels(240));
  g->AddColumn(x::GridLengthAuto());
  g->AddColumn(x::GridLengthStar(1));
  g->AddColumn(x::GridLengthStar(3));
  g->ColumnSpacing(8);
  auto autoChild = make<x::Border>();
  autoChild->Width(50);
  x::Grid::SetColumn(autoChild, 1);
  g->Children().Append(autoChild);
  auto collapsed = make<x::Border>();
  collapsed->Width(300);
  collapsed->Visibility(x::Visibility::Collapsed);
  x::Grid::SetColumn(collapsed, 1);
  g->Children().Append(collapsed);
  root->Children().Append(g);
  xr()->UpdateLayout();
  auto& cols = g->ColumnDefinitions();
  EXPECT_DOUBLE_EQ(cols[0]->ActualWidth(), 240);
  EXPECT_DOUBLE_EQ(cols[1]->ActualWidth(), 50);  // the collapsed child does not widen it
  double rest = 1000 - 240 - 50 - 3 * 8;
  EXPECT_DOUBLE_EQ(cols[2]->ActualWidth(), rest / 4);
  EXPECT_DOUBLE_EQ(cols[3]->ActualWidth(), rest * 3 / 4);
}

TEST_F(WindowFixture, MaxWidthCentresAStretchedElement) {
  auto page = make<x::StackPanel>();
  page->MaxWidth(400);
  root->Children().Append(page);
  xr()->UpdateLayout();
  EXPECT_DOUBLE_EQ(page->ActualWidth(), 400);
  EXPECT_DOUBLE_EQ(page->LayoutSlot().X, 300);
}

TEST_F(WindowFixture, TextTrimsOnlyWhenTooWideAndWrapsOtherwise) {
  auto narrow = make<x::Border>();
  narrow->Width(100);
  narrow->HorizontalAlignment(x::HorizontalAlignment::Left);
  auto text = make<x::TextBlock>();
  text->Text(std::wstring(60, L'a'));
  text->FontSize(12);
  text->TextTrimming(x::TextTrimming::CharacterEllipsis);
  narrow->Child(text);
  root->Children().Append(narrow);
  xr()->UpdateLayout();
  EXPECT_TRUE(text->IsTextTrimmed());
  EXPECT_EQ(text->LineCount(), 1);
  text->TextTrimming(x::TextTrimming::None);
  text->TextWrapping(x::TextWrapping::Wrap);
  text->Text(L"one two three four five six seven eight nine ten eleven twelve");
  xr()->UpdateLayout();
  EXPECT_FALSE(text->IsTextTrimmed());
  EXPECT_GT(text->LineCount(), 1);
  // Lines past MaxLines are trimmed: the last shown line ends in the ellipsis.
  text->TextTrimming(x::TextTrimming::CharacterEllipsis);
  text->MaxLines(2);
  xr()->UpdateLayout();
  EXPECT_TRUE(text->IsTextTrimmed());
  EXPECT_EQ(text->LineCount(), 2);
  text->Text(L"one two");
  xr()->UpdateLayout();
  EXPECT_FALSE(text->IsTextTrimmed());
}

TEST_F(WindowFixture, DisabledButtonsRaiseNoClickAndDisablingIsInherited) {
  auto panel = make<x::StackPanel>();
  auto button = make<x::Button>();
  button->Content(L"Go");
  int clicks = 0;
  button->Click([&](auto&, auto&) { ++clicks; });
  panel->Children().Append(button);
  root->Children().Append(panel);
  EXPECT_TRUE(t::Click(button));
  button->IsEnabled(false);
  EXPECT_FALSE(t::Click(button));
  button->IsEnabled(true);
  button->Visibility(x::Visibility::Collapsed);
  EXPECT_FALSE(t::Click(button));
  button->Visibility(x::Visibility::Visible);
  // A disabled ancestor control disables what it holds.
  auto outer = make<x::ContentControl>();
  root->Children().Append(outer);
  panel->Children().Clear();
  outer->Content(button);
  outer->IsEnabled(false);
  EXPECT_FALSE(button->IsEffectivelyEnabled());
  EXPECT_FALSE(t::Click(button));
  EXPECT_EQ(button->CurrentState(), x::VisualState::Disabled);
  EXPECT_EQ(clicks, 1);
}

TEST_F(WindowFixture, StateBrushesResolveFromOwnThenAncestorThenPlatformResources) {
  auto button = make<x::Button>();
  auto holder = make<x::StackPanel>();
  holder->Children().Append(button);
  root->Children().Append(holder);
  holder->Resources()->Insert(L"ButtonBackgroundPressed", Solid(0x010203));
  button->Resources()->Insert(L"ButtonBackgroundPointerOver", Solid(0x040506));
  EXPECT_EQ(*x::BrushColor(button->StateBrush(L"Background", x::VisualState::PointerOver)), Rgb(0x040506));
  EXPECT_EQ(*x::BrushColor(button->StateBrush(L"Background", x::VisualState::Pressed)), Rgb(0x010203));
  // Nothing overrides the disabled border: the platform's own value shows.
  auto disabledBorder = button->StateBrush(L"BorderBrush", x::VisualState::Disabled);
  ASSERT_TRUE(disabledBorder);
  EXPECT_EQ(button->StateKey(L"BorderBrush", x::VisualState::Disabled), L"ButtonBorderBrushDisabled");
  // A local background wins at rest only.
  button->Background(Solid(0x0A0B0C));
  button->Resources()->Insert(L"ButtonBackground", Solid(0x999999));
  EXPECT_EQ(*x::BrushColor(button->StateBrush(L"Background", x::VisualState::Normal)), Rgb(0x0A0B0C));
  // The platform's values follow the element's theme.
  holder->RequestedTheme(x::ElementTheme::Dark);
  auto darkDefault = button->StateBrush(L"Foreground", x::VisualState::Normal);
  holder->RequestedTheme(x::ElementTheme::Light);
  auto lightDefault = button->StateBrush(L"Foreground", x::VisualState::Normal);
  EXPECT_NE(*x::BrushColor(darkDefault), *x::BrushColor(lightDefault));
}

TEST(RadioButtons, GroupsAreExclusiveByNameAcrossTheTreeAndByParentWithout) {
  auto rootPanel = make<x::StackPanel>();
  auto p1 = make<x::StackPanel>(), p2 = make<x::StackPanel>();
  rootPanel->Children().Append(p1);
  rootPanel->Children().Append(p2);
  auto a = make<x::RadioButton>(), b = make<x::RadioButton>(), c = make<x::RadioButton>();
  a->GroupName(L"g");
  b->GroupName(L"g");
  p1->Children().Append(a);
  p2->Children().Append(b);
  p2->Children().Append(c);
  EXPECT_TRUE(t::Toggle(a));
  EXPECT_EQ(a->IsChecked(), true);
  EXPECT_TRUE(t::Toggle(b));
  EXPECT_EQ(a->IsChecked(), false);
  EXPECT_EQ(b->IsChecked(), true);
  EXPECT_TRUE(t::Toggle(c));  // another group: b keeps its check
  EXPECT_EQ(b->IsChecked(), true);
  EXPECT_TRUE(t::Toggle(c));  // a click never unchecks a radio button
  EXPECT_EQ(c->IsChecked(), true);
}

TEST(Fields, TypingRespectsReadOnlyMaxLengthAndEnabled) {
  auto box = make<x::TextBox>();
  int changes = 0;
  box->TextChanged([&](auto&, auto&) { ++changes; });
  box->MaxLength(4);
  EXPECT_TRUE(t::Type(box, L"abcdef"));
  EXPECT_EQ(box->Text(), L"abcd");
  box->IsReadOnly(true);
  EXPECT_FALSE(t::Type(box, L"zz"));
  box->IsReadOnly(false);
  box->IsEnabled(false);
  EXPECT_FALSE(t::Type(box, L"zz"));
  EXPECT_EQ(changes, 1);
  auto pw = make<x::PasswordBox>();
  EXPECT_TRUE(t::Type(pw, L"secret"));
  EXPECT_EQ(pw->Password(), L"secret");
}

TEST_F(WindowFixture, FocusedFieldShowsFocusedState) {
  auto box = make<x::TextBox>();
  root->Children().Append(box);
  EXPECT_EQ(box->CurrentState(), x::VisualState::Normal);
  EXPECT_TRUE(box->Focus(x::FocusState::Programmatic));
  EXPECT_EQ(box->CurrentState(), x::VisualState::Focused);
  EXPECT_EQ(box->StateKey(L"Foreground", box->CurrentState()), L"TextControlForegroundFocused");
}

TEST_F(WindowFixture, ButtonFlyoutOpensAndMenuItemClosesItBeforeItsClick) {
  auto button = make<x::Button>();
  auto menu = make<x::MenuFlyout>();
  auto item = make<x::MenuFlyoutItem>();
  item->Text(L"Sign out");
  bool openWhenClicked = true;
  item->Click([&](auto&, auto&) { openWhenClicked = menu->IsOpen(); });
  menu->Items().Append(item);
  button->Flyout(menu);
  root->Children().Append(button);
  EXPECT_TRUE(t::Click(button));
  EXPECT_TRUE(menu->IsOpen());
  EXPECT_EQ(t::VisibleTexts(xr()), std::vector<std::wstring>{L"Sign out"});
  EXPECT_TRUE(t::ClickMenuItem(xr(), L"Sign out"));
  EXPECT_FALSE(menu->IsOpen());
  EXPECT_FALSE(openWhenClicked);
  // A click elsewhere dismisses an open flyout.
  auto other = make<x::Button>();
  root->Children().Append(other);
  t::Click(button);
  t::Click(other);
  EXPECT_FALSE(menu->IsOpen());
}

TEST_F(WindowFixture, SplitButtonMainPartClicksAndDropDownPartOpensTheMenu) {
  auto split = make<x::SplitButton>();
  split->Content(L"Connect");
  auto menu = make<x::MenuFlyout>();
  auto item = make<x::MenuFlyoutItem>();
  item->Text(L"ComfyUI");
  menu->Items().Append(item);
  split->Flyout(menu);
  int clicks = 0;
  split->Click([&](auto&, auto&) { ++clicks; });
  root->Children().Append(split);
  EXPECT_TRUE(t::Click(split));
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(menu->IsOpen());
  EXPECT_TRUE(split->PerformOpenFlyout());
  EXPECT_TRUE(menu->IsOpen());
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(t::ClickMenuItem(xr(), L"ComfyUI"));
  // The drop-down part takes its own width beside the content.
  split->Measure({1000, 1000});
  EXPECT_GT(split->DesiredSize().Width, x::SplitButton::kDropDownWidth);
  split->IsEnabled(false);
  EXPECT_FALSE(t::Click(split));
  EXPECT_FALSE(split->PerformOpenFlyout());
  EXPECT_EQ(clicks, 1);
}

struct DialogFixture : WindowFixture {
  Ref<x::ContentDialog> Dialog(const std::wstring& title) {
    auto d = make<x::ContentDialog>();
    d->XamlRoot(xr());
    d->Title(title);
    d->PrimaryButtonText(L"OK");
    d->CloseButtonText(L"Cancel");
    d->DefaultButton(x::ContentDialogButton::Primary);
    return d;
  }
  pelora::platform::TestPump pump;
};

TEST_F(DialogFixture, OnlyOneDialogCanBeOpenAtATime) {
  auto first = Dialog(L"First"), second = Dialog(L"Second");
  auto op1 = first->ShowAsync();
  auto op2 = second->ShowAsync();
  EXPECT_EQ(op2.Status(), pelora::platform::AsyncStatus::Error);
  EXPECT_EQ(op2.ErrorCode(), x::ContentDialog::E_DIALOG_OPEN);
  EXPECT_TRUE(t::AnswerDialog(xr(), L"OK"));
  EXPECT_EQ(pump.Await(op1), x::ContentDialogResult::Primary);
  EXPECT_EQ(t::OpenDialog(xr()), nullptr);
  auto op3 = second->ShowAsync();  // free again
  EXPECT_EQ(t::OpenDialog(xr()), second);
  second->Hide();
  EXPECT_EQ(pump.Await(op3), x::ContentDialogResult::None);
}

TEST_F(DialogFixture, ShowingWithoutXamlRootFails) {
  auto d = make<x::ContentDialog>();
  auto op = d->ShowAsync();
  EXPECT_EQ(op.Status(), pelora::platform::AsyncStatus::Error);
}

TEST_F(DialogFixture, PrimaryClickWithDeferralAndCancelKeepsTheDialogOpen) {
  auto d = Dialog(L"Rename");
  Ref<x::Deferral> deferral;
  bool cancel = true;
  d->PrimaryButtonClick([&](auto&, const Ref<x::ContentDialogButtonClickEventArgs>& args) {
    deferral = args->GetDeferral();
    args->Cancel(cancel);
  });
  auto op = d->ShowAsync();
  EXPECT_TRUE(t::AnswerDialog(xr(), x::ContentDialogButton::Primary));
  EXPECT_TRUE(d->IsOpen());
  EXPECT_FALSE(t::AnswerDialog(xr(), x::ContentDialogButton::Primary));  // still deferred
  deferral->Complete();
  EXPECT_TRUE(d->IsOpen());  // cancelled: stays open
  cancel = false;
  EXPECT_TRUE(t::AnswerDialog(xr(), x::ContentDialogButton::Primary));
  EXPECT_TRUE(d->IsOpen());
  deferral->Complete();
  EXPECT_FALSE(d->IsOpen());
  EXPECT_EQ(pump.Await(op), x::ContentDialogResult::Primary);
}

TEST_F(DialogFixture, DisabledPrimaryCannotBePressedAndTheDefaultButtonIsAccent) {
  auto d = Dialog(L"Create");
  d->IsPrimaryButtonEnabled(false);
  d->Resources()->Insert(L"AccentButtonBackground", Solid(0xD7263D));
  auto op = d->ShowAsync();
  EXPECT_FALSE(t::AnswerDialog(xr(), L"OK"));
  auto primary = d->TemplateButton(x::ContentDialogButton::Primary);
  EXPECT_EQ(primary->StateKey(L"Background", x::VisualState::Normal), L"AccentButtonBackground");
  EXPECT_EQ(*x::BrushColor(primary->StateBrush(L"Background", x::VisualState::Normal)), Rgb(0xD7263D));
  EXPECT_EQ(d->TemplateButton(x::ContentDialogButton::Close)->StateKey(L"Background", x::VisualState::Normal),
            L"ButtonBackground");
  EXPECT_FALSE(d->TemplateButton(x::ContentDialogButton::Secondary)->IsVisible());
  d->PressEscape();
  EXPECT_EQ(pump.Await(op), x::ContentDialogResult::None);
}

// A primary button with a style of its own keeps it with no default button,
// so a destructive dialog's primary looks as it does elsewhere while Enter
// presses nothing.
TEST_F(DialogFixture, ThePrimaryButtonStyleHoldsWithoutADefaultButton) {
  auto d = Dialog(L"Delete");
  d->Resources()->Insert(L"AccentButtonBackground", Solid(0xD7263D));
  auto accent = x::as<x::Style>(x::Application::Current()->Resources()->TryLookup(L"AccentButtonStyle"));
  ASSERT_TRUE(accent);
  d->DefaultButton(x::ContentDialogButton::None);
  d->PrimaryButtonStyle(accent);
  auto op = d->ShowAsync();
  auto primary = d->TemplateButton(x::ContentDialogButton::Primary);
  EXPECT_EQ(primary->StateKey(L"Background", x::VisualState::Normal), L"AccentButtonBackground");
  d->PrimaryButtonStyle(nullptr);
  EXPECT_EQ(primary->StateKey(L"Background", x::VisualState::Normal), L"ButtonBackground");
  d->PressEscape();
  EXPECT_EQ(pump.Await(op), x::ContentDialogResult::None);
}

// The command row's buttons are buttons of the dialog's tree: a click found
// by its label (as a test or the picture tool finds it) presses the dialog's
// button, so its handler runs and the dialog closes with that result.
TEST_F(DialogFixture, AClickOnACommandButtonPressesIt) {
  struct Case {
    std::wstring label;
    x::ContentDialogResult result;
  };
  for (const Case& c : {Case{L"OK", x::ContentDialogResult::Primary}, Case{L"Skip", x::ContentDialogResult::Secondary},
                        Case{L"Cancel", x::ContentDialogResult::None}}) {
    SCOPED_TRACE(std::string(c.label.begin(), c.label.end()));
    auto d = Dialog(L"Create");
    d->SecondaryButtonText(L"Skip");
    std::vector<std::wstring> ran;
    d->PrimaryButtonClick([&](auto&, auto&) { ran.push_back(L"OK"); });
    d->SecondaryButtonClick([&](auto&, auto&) { ran.push_back(L"Skip"); });
    d->CloseButtonClick([&](auto&, auto&) { ran.push_back(L"Cancel"); });
    auto op = d->ShowAsync();
    auto button = t::FindButton(d, c.label);
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(t::Click(button));
    EXPECT_EQ(ran, std::vector<std::wstring>{c.label});
    EXPECT_FALSE(d->IsOpen());
    EXPECT_EQ(pump.Await(op), c.result);
  }
  // A cancelled press keeps the dialog open, and a disabled button is not pressed.
  auto d = Dialog(L"Rename");
  int pressed = 0;
  d->PrimaryButtonClick([&](auto&, const Ref<x::ContentDialogButtonClickEventArgs>& args) {
    ++pressed;
    args->Cancel(true);
  });
  auto op = d->ShowAsync();
  EXPECT_TRUE(t::ClickButton(d, L"OK"));
  EXPECT_EQ(pressed, 1);
  EXPECT_TRUE(d->IsOpen());
  d->IsPrimaryButtonEnabled(false);
  EXPECT_FALSE(t::ClickButton(d, L"OK"));
  EXPECT_EQ(pressed, 1);
  d->Hide();
  EXPECT_EQ(pump.Await(op), x::ContentDialogResult::None);
}

// The command buttons are the dialog's own: a click on one (by the pointer
// or by code, with no test driver between) raises the dialog's click event
// with its deferral, and a change to a button's text or enabled state shows
// on the button at once, before any layout pass.
TEST_F(DialogFixture, CommandButtonsRaiseTheirPressAndShowChangesAtOnce) {
  auto d = Dialog(L"Save");
  d->SecondaryButtonText(L"Skip");
  std::vector<std::wstring> ran;
  Ref<x::Deferral> deferral;
  d->PrimaryButtonClick([&](auto&, const Ref<x::ContentDialogButtonClickEventArgs>& args) {
    ran.push_back(L"OK");
    deferral = args->GetDeferral();
  });
  d->SecondaryButtonClick([&](auto&, auto&) { ran.push_back(L"Skip"); });
  auto op = d->ShowAsync();
  auto primary = d->TemplateButton(x::ContentDialogButton::Primary);
  auto secondary = d->TemplateButton(x::ContentDialogButton::Secondary);
  ASSERT_TRUE(primary && secondary);

  d->IsPrimaryButtonEnabled(false);
  EXPECT_FALSE(primary->IsEnabled()) << "disabled at once";
  EXPECT_FALSE(primary->PerformClick());
  d->IsPrimaryButtonEnabled(true);
  EXPECT_TRUE(primary->IsEnabled());
  d->PrimaryButtonText(L"Save now");
  EXPECT_EQ(primary->ContentText(), L"Save now");
  d->SecondaryButtonText(L"");
  EXPECT_FALSE(secondary->IsVisible()) << "an emptied text hides its button at once";
  d->SecondaryButtonText(L"Skip");
  d->IsSecondaryButtonEnabled(false);
  EXPECT_FALSE(secondary->IsEnabled());
  d->IsSecondaryButtonEnabled(true);

  // The press waits for its deferral, and a second click meanwhile does nothing.
  EXPECT_TRUE(primary->PerformClick());
  EXPECT_EQ(ran, std::vector<std::wstring>{L"OK"});
  EXPECT_TRUE(d->IsOpen());
  secondary->PerformClick();
  EXPECT_EQ(ran, std::vector<std::wstring>{L"OK"});
  ASSERT_TRUE(deferral);
  deferral->Complete();
  EXPECT_FALSE(d->IsOpen());
  EXPECT_EQ(pump.Await(op), x::ContentDialogResult::Primary);
}

TEST_F(WindowFixture, VisibleTextsSkipCollapsedAndDumpIsStable) {
  auto stack = make<x::StackPanel>();
  stack->Spacing(4);
  auto a = make<x::TextBlock>();
  a->Text(L"Shown");
  a->FontWeight(x::FontWeights::SemiBold);
  a->Foreground(Solid(0x1F1B16));
  auto b = make<x::TextBlock>();
  b->Text(L"Hidden");
  b->Visibility(x::Visibility::Collapsed);
  auto button = make<x::Button>();
  button->Content(L"Go");
  stack->Children().Append(a);
  stack->Children().Append(b);
  stack->Children().Append(button);
  root->Children().Append(stack);
  EXPECT_EQ(t::VisibleTexts(root), (std::vector<std::wstring>{L"Shown", L"Go"}));
  EXPECT_EQ(t::Dump(stack),
            L"StackPanel spacing=4\n"
            L"  TextBlock \"Shown\" size=14 weight=SemiBold fg=#1F1B16\n"
            L"  TextBlock \"Hidden\" size=14 collapsed\n"
            L"  Button \"Go\"\n");
  EXPECT_EQ(t::FindButton(root, L"Go"), button);
}

}  // namespace

namespace {

// What is drawn must fit what layout gave: a check box's label sits right of
// its glyph, a boxed message takes its lines in the dialog, and the dialog's
// buttons share the row below it without touching it.
TEST_F(DialogFixture, ChoicesAndDialogsLeaveRoomForWhatTheyDraw) {
  auto box = make<x::CheckBox>();
  auto label = make<x::TextBlock>();
  label->Text(L"Keep files");
  box->Content(label);
  root->Children().Append(box);
  xr()->UpdateLayout();
  EXPECT_GE(label->LayoutSlot().X, 28) << "not over the glyph";

  auto d = Dialog(L"Couldn't delete workspace");
  d->Content(L"Please try again in a moment.");
  d->Show([](x::ContentDialogResult) {});
  xr()->UpdateLayout();
  auto ok = d->TemplateButton(x::ContentDialogButton::Primary);
  auto cancel = d->TemplateButton(x::ContentDialogButton::Close);
  double messageBottom = 24 + x::TextMetrics::LineHeight(20) + 12 + x::TextMetrics::LineHeight(14);
  EXPECT_GE(ok->LayoutSlot().Y, messageBottom + 24) << "the message has its line above the buttons";
  EXPECT_DOUBLE_EQ(ok->ActualHeight(), 32);
  EXPECT_DOUBLE_EQ(ok->ActualWidth(), cancel->ActualWidth());
  EXPECT_GE(cancel->LayoutSlot().X, ok->LayoutSlot().X + ok->ActualWidth() + 8);
  d->Hide();
}

// A switch keeps the style's 154 unless its MinWidth is dropped; then it is
// as wide as its track and words, and empty words take no room.
TEST(Switches, AToggleSwitchIsAsWideAsItsTrackAndItsStateWords) {
  auto sized = [](bool dropMin, bool emptyWords) {
    auto s = make<x::ToggleSwitch>();
    if (dropMin) s->MinWidth(0);
    if (emptyWords) s->OnContent = s->OffContent = x::box_value(std::wstring());
    s->Measure({1000, 1000});
    return s->DesiredSize().Width;
  };
  EXPECT_DOUBLE_EQ(sized(false, true), 154);
  EXPECT_DOUBLE_EQ(sized(true, true), 40);
  EXPECT_GT(sized(true, false), 52);
  EXPECT_LT(sized(true, false), 154);
}

// A flyout too wide to centre under a button near the window's left edge
// lines up with the button instead of with the edge.
TEST_F(WindowFixture, AWideFlyoutOpensUnderItsButtonNotAtTheWindowsEdge) {
  auto b = make<x::Button>();
  b->Content(L"Settings");
  b->Margin({150, 20, 0, 0});
  b->HorizontalAlignment(x::HorizontalAlignment::Left);
  b->VerticalAlignment(x::VerticalAlignment::Top);
  root->Children().Append(b);
  auto content = make<x::StackPanel>();
  content->Width(440);
  content->Height(100);
  auto f = make<x::Flyout>();
  f->Content(content);
  b->Flyout(f);
  xr()->UpdateLayout();
  f->ShowAt(b);
  xr()->UpdateLayout();
  EXPECT_NEAR(f->FrameRect().X, 150, 0.5);
  EXPECT_GT(f->FrameRect().Y, 20 + b->ActualHeight());
}

// A dialog is as wide as its content needs, within the platform's 320 to 548:
// a 392-wide body starts where the title does, 24 in, and is not centred in a
// frame of the largest width.
TEST_F(DialogFixture, ADialogIsAsWideAsItsContentWithinItsLimits) {
  struct Case {
    double body;      // the content's width; 0 for long wrapping text
    double expected;  // the dialog's width
  } cases[] = {{392, 392 + 48}, {100, 320}, {0, 548}};
  for (auto c : cases) {
    auto d = Dialog(L"Delete organization");
    Ref<x::FrameworkElement> body;
    if (c.body > 0) {
      body = make<x::StackPanel>();
      body->Width(c.body);
      body->Height(40);
    } else {
      auto text = make<x::TextBlock>();
      std::wstring words;
      for (int i = 0; i < 200; ++i) words += L"a ";
      text->Text(words);
      text->TextWrapping(x::TextWrapping::Wrap);
      body = text;
    }
    d->Content(body);
    d->Show([](x::ContentDialogResult) {});
    xr()->UpdateLayout();
    EXPECT_NEAR(d->ActualWidth(), c.expected, c.body > 0 ? 0 : 8) << c.body;
    c.expected = d->ActualWidth();
    EXPECT_DOUBLE_EQ(body->OffsetInRoot().X - d->OffsetInRoot().X, 24) << "the body starts under the title";
    EXPECT_DOUBLE_EQ(d->LayoutSlot().X, (1000 - c.expected) / 2) << "the dialog is centred in the window";
    auto ok = d->TemplateButton(x::ContentDialogButton::Primary);
    auto cancel = d->TemplateButton(x::ContentDialogButton::Close);
    EXPECT_DOUBLE_EQ(cancel->LayoutSlot().X + cancel->ActualWidth(), c.expected - 24) << "the buttons end 24 in";
    EXPECT_DOUBLE_EQ(ok->LayoutSlot().X, 24);
    d->Hide();
  }
}

// Star columns share the room by their weights; one held at its MaxWidth
// takes that, and the others share what it leaves, so nothing is left empty.
TEST_F(WindowFixture, AStarColumnHeldAtItsMaximumLeavesTheRestToTheOthers) {
  struct Case {
    double width, first, second;
  } cases[] = {{300, 150, 150}, {1000, 250, 750}};
  for (auto c : cases) {
    auto grid = make<x::Grid>();
    grid->AddColumn(x::GridLengthStar(1));
    grid->ColumnDefinitions()[0]->MaxWidth = 250;
    grid->AddColumn(x::GridLengthStar(1));
    grid->Width(c.width);
    grid->HorizontalAlignment(x::HorizontalAlignment::Left);
    root->Children().Clear();
    root->Children().Append(grid);
    xr()->UpdateLayout();
    EXPECT_DOUBLE_EQ(grid->ColumnDefinitions()[0]->ActualWidth(), c.first) << c.width;
    EXPECT_DOUBLE_EQ(grid->ColumnDefinitions()[1]->ActualWidth(), c.second) << c.width;
  }
}

// A body of a width of its own under a title wider than it starts where the
// title starts, not in the middle of the frame the title made wider.
TEST_F(DialogFixture, ABodyNarrowerThanItsTitleStartsUnderTheTitle) {
  auto d = Dialog(L"Remove Bob Member from Acme Studio and every workspace?");
  auto body = make<x::StackPanel>();
  body->Width(300);
  body->Height(40);
  d->Content(body);
  d->Show([](x::ContentDialogResult) {});
  xr()->UpdateLayout();
  ASSERT_GT(d->ActualWidth(), 300 + 48 + 40) << "the title widened the frame";
  EXPECT_DOUBLE_EQ(body->OffsetInRoot().X - d->OffsetInRoot().X, 24);
  EXPECT_DOUBLE_EQ(body->ActualWidth(), 300);
  d->Hide();
}

// A dialog taller than the window keeps its title and command row in the
// window and scrolls its content between them: the last field, under the
// command row before it scrolls into view, is reached by scrolling.
TEST_F(DialogFixture, ContentTallerThanTheWindowScrollsAboveTheCommandRow) {
  window->AppWindow()->Resize({880, 400});
  auto d = Dialog(L"Set up two-factor");
  auto body = make<x::StackPanel>();
  body->Width(360);
  body->Spacing(12);
  auto picture = make<x::Border>();
  picture->Height(300);
  body->Children().Append(picture);
  auto field = make<x::TextBox>();
  body->Children().Append(field);
  d->Content(body);
  d->Show([](x::ContentDialogResult) {});
  xr()->UpdateLayout();
  auto ok = d->TemplateButton(x::ContentDialogButton::Primary);
  const double commandTop = ok->OffsetInRoot().Y;
  EXPECT_GE(d->OffsetInRoot().Y, 0);
  EXPECT_LE(d->OffsetInRoot().Y + d->ActualHeight(), 400) << "the dialog fits the window";
  EXPECT_LE(commandTop + ok->ActualHeight(), 400);
  x::Ref<x::ScrollViewer> scroller;
  for (auto p = field->Parent(); p && !scroller; p = p->Parent()) scroller = as<x::ScrollViewer>(p);
  ASSERT_TRUE(scroller) << "the content sits in a scroller";
  EXPECT_GT(scroller->ScrollableHeight(), 0);
  // The bar shows at the scroller's right edge (its thumb 5 px in): the
  // content is laid out beside it, so the field's border stays clear of it.
  const double barLeft = scroller->OffsetInRoot().X + scroller->ActualWidth() - 5;
  EXPECT_LE(field->OffsetInRoot().X + field->ActualWidth(), barLeft - 2) << "the bar leaves the field's border alone";
  EXPECT_EQ(body->ActualWidth(), 360) << "content of a width of its own keeps it";
  EXPECT_LE(scroller->OffsetInRoot().Y + scroller->ActualHeight(), commandTop - 24 + 0.5)
      << "the scroller ends above the command row";
  scroller->ChangeView(std::nullopt, scroller->ScrollableHeight());
  xr()->UpdateLayout();
  const double fieldBottom = field->OffsetInRoot().Y + field->ActualHeight();
  EXPECT_LE(fieldBottom, scroller->OffsetInRoot().Y + scroller->ActualHeight() + 0.5) << "scrolled into view";
  EXPECT_LE(fieldBottom, commandTop);
  d->Hide();
}

// The command row's buttons keep the platform's button padding: the widest
// label decides the row, and still has room on both sides.
TEST_F(DialogFixture, CommandButtonLabelsKeepTheButtonsPadding) {
  auto d = Dialog(L"Transfer");
  d->PrimaryButtonText(L"Transfer to Bob Member");
  d->Content(L"Short.");
  d->Show([](x::ContentDialogResult) {});
  xr()->UpdateLayout();
  auto ok = d->TemplateButton(x::ContentDialogButton::Primary);
  const double label =
      x::TextMetrics::Width(d->PrimaryButtonText(), {ok->FontFamily(), ok->FontSize(), ok->FontWeight()});
  EXPECT_GE(ok->ActualWidth() - label, 2 * 11 + 2);
  d->Hide();
}

}  // namespace

// An image source reports its download's outcome once, through the event of
// that outcome; what comes after is ignored.
TEST(Images, SourceReportsItsOutcomeOnce) {
  auto svg = make<x::SvgImageSource>();
  svg->UriSource(L"https://api.example/logos/a.svg");
  EXPECT_EQ(svg->UriSource(), L"https://api.example/logos/a.svg");
  int opened = 0, failed = 0;
  svg->Opened([&](auto&, auto&) { ++opened; });
  svg->OpenFailed([&](auto&, auto&) { ++failed; });
  EXPECT_EQ(svg->State(), x::ImageSource::LoadState::Pending);
  svg->ReportFailed();
  svg->ReportOpened();
  svg->ReportFailed();
  EXPECT_EQ(svg->State(), x::ImageSource::LoadState::Failed);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(failed, 1);
  auto other = make<x::SvgImageSource>();
  other->Opened([&](auto&, auto&) { ++opened; });
  other->ReportOpened();
  EXPECT_EQ(other->State(), x::ImageSource::LoadState::Opened);
  EXPECT_EQ(opened, 1);
}

// Text set by code raises TextChanged as typing does; setting the same text
// again raises nothing.
TEST(Fields, TextSetByCodeRaisesTextChanged) {
  auto box = make<x::TextBox>();
  std::vector<std::wstring> seen;
  box->TextChanged([&](const x::Ref<x::Object>& sender, auto&) { seen.push_back(x::as<x::TextBox>(sender)->Text()); });
  box->Text(L"jupyter");
  box->Text(L"jupyter");
  box->Text(L"");
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"jupyter", L""}));
}
