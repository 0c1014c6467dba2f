// Controls: enabled state, state brushes, content, buttons, choices, fields.
#include <algorithm>
#include <cmath>
#include <cwctype>

#include "platform/ui/detail/geometry.h"
#include "platform/ui/overlays.h"
#include "platform/ui/window.h"

namespace pelora::platform::xaml {

namespace {
using detail::Add;
using detail::Deflate;
// The text is laid out with no width limit. The result is as wide as its widest line, and its
// height is the number of lines times the line height of the style.
Size TextSize(const std::wstring& text, double fontSize, const std::wstring& family,
              FontWeight weight = FontWeights::Normal) {
  TextStyle style{family, fontSize, weight};
  auto lines = TextMetrics::Wrap(text, family, fontSize, kInf, false, weight);
  double w = 0;
  for (auto& l : lines) w = std::max(w, TextMetrics::Width(l, style));
  return {w, lines.size() * TextMetrics::Current().LineHeight(style)};
}
// Check boxes and radio buttons: the content sits right of the 20-pixel glyph
// (28 with its gap), centred vertically.
void ArrangeBesideGlyph(const ContentControl& c, Size final) {
  auto e = as<UIElement>(c.Content());
  if (!e) return;
  Thickness pad = c.Padding();
  double x = 28 + pad.Left;
  double w = std::max(0.0, final.Width - x - pad.Right);
  // The height is capped at the room between the paddings, and what is left over is split evenly
  // above and below. With no padding, content 20 high in a slot 32 high lands at y = 6.
  double h = std::min(e->DesiredSize().Height, std::max(0.0, final.Height - pad.Top - pad.Bottom));
  e->Arrange({x, pad.Top + (final.Height - pad.Top - pad.Bottom - h) / 2, w, h});
}
}  // namespace

// ---- Control ------------------------------------------------------------------------

void Control::IsEnabled(bool v) {
  // An unchanged value returns before the event. The event covers this control's own flag only:
  // controls inside it become effectively disabled too, but raise nothing themselves.
  if (v == enabled_) return;
  enabled_ = v;
  IsEnabledChanged.Raise(self(this), {});
}

// The walk starts at the control itself and goes up to the root. Elements that are not controls
// carry no flag and are passed over. The answer is worked out on each call, so nothing has to be
// refreshed when an ancestor changes or the control moves in the tree.
bool Control::IsEffectivelyEnabled() const {
  for (const UIElement* e = this; e;) {
    if (auto c = dynamic_cast<const Control*>(e); c && !c->enabled_) return false;
    auto p = e->Parent();
    e = p.get();
  }
  return true;
}

bool Control::Focus(xaml::FocusState s) {
  if (!IsEffectivelyEnabled()) return false;
  return UIElement::Focus(s);
}

VisualState Control::CurrentState() const {
  return IsEffectivelyEnabled() ? VisualState::Normal : VisualState::Disabled;
}

std::wstring Control::StateKey(const std::wstring& part, VisualState state) const {
  return ResourcePrefix() + part + VisualStateSuffix(state);
}

Ref<Brush> Control::StateBrush(const std::wstring& part, VisualState state) const {
  // Local brushes count in the Normal state only, so a control with its own Background still takes
  // the theme's look when it is disabled. A local brush that is not set falls through to the
  // lookup.
  if (state == VisualState::Normal) {
    if (part == L"Background" && background_) return background_;
    if (part == L"Foreground" && foreground_) return foreground_;
    if (part == L"BorderBrush" && borderBrush_) return borderBrush_;
  }
  return FindBrush(StateKey(part, state));
}

// ---- ContentControl -------------------------------------------------------------

void ContentControl::Content(Ref<Object> c) {
  if (c == content_) return;
  // This runs before content_ is replaced, so an override of PresentContent_ that reads Content()
  // still sees the old value. A boxed value arrives there as null and is neither attached nor
  // detached.
  PresentContent_(as<UIElement>(c), as<UIElement>(content_));
  content_ = std::move(c);
}
void ContentControl::PresentContent_(const Ref<UIElement>& added, const Ref<UIElement>& removed) {
  if (added) AttachChild_(added);
  if (removed) DetachChild_(removed);
}
std::wstring ContentControl::ContentText() const { return unbox_string(content_).value_or(L""); }
// Only an element counts as a child. Boxed content stays out of the tree, so walks over Children_
// do not meet it.
std::vector<Ref<UIElement>> ContentControl::Children_() const {
  if (auto e = as<UIElement>(content_)) return {e};
  return {};
}
Size ContentControl::MeasureOverride(Size available) {
  Thickness pad = Add(Padding(), BorderThickness());
  Size inner = Deflate(available, pad);
  Size s{};
  if (auto e = as<UIElement>(content_)) {
    e->Measure(inner);
    s = e->DesiredSize();
  } else if (content_) {
    // Boxed text is measured at its full width and is not wrapped to the inner width.
    s = TextSize(ContentToText(content_), FontSize(), FontFamily(), FontWeight());
  }
  return {s.Width + pad.Left + pad.Right, s.Height + pad.Top + pad.Bottom};
}
Size ContentControl::ArrangeOverride(Size final) {
  Thickness pad = Add(Padding(), BorderThickness());
  Size inner = Deflate(final, pad);
  if (auto e = as<UIElement>(content_)) {
    // The content is placed by the control's content alignment.
    auto d = e->DesiredSize();
    // Stretch takes the whole inner size; other alignments take the desired size, cut to what
    // fits. The offsets below then place the rest: in an inner width of 100, content 40 wide moves
    // right by 30 when centred and by 60 when aligned right.
    double w = HorizontalContentAlignment() == xaml::HorizontalAlignment::Stretch ? inner.Width
                                                                                  : std::min(d.Width, inner.Width);
    double h = VerticalContentAlignment() == xaml::VerticalAlignment::Stretch ? inner.Height
                                                                              : std::min(d.Height, inner.Height);
    double x = pad.Left, y = pad.Top;
    if (HorizontalContentAlignment() == xaml::HorizontalAlignment::Center) x += (inner.Width - w) / 2;
    if (HorizontalContentAlignment() == xaml::HorizontalAlignment::Right) x += inner.Width - w;
    if (VerticalContentAlignment() == xaml::VerticalAlignment::Center) y += (inner.Height - h) / 2;
    if (VerticalContentAlignment() == xaml::VerticalAlignment::Bottom) y += inner.Height - h;
    e->Arrange({x, y, w, h});
  }
  return final;
}

// ---- buttons --------------------------------------------------------------------

bool ButtonBase::PerformClick() {
  // Buttons must also be hit-testable, which PerformToggle and PerformSelect do not ask for.
  // OnClick itself checks nothing, so a user's click has to come through here.
  if (!IsEffectivelyEnabled() || !IsShownInTree() || !IsHitTestVisible()) return false;
  OnClick();
  return true;
}
void ButtonBase::OnClick() { Click.Raise(self(this), {self(this)}); }

void Button::OnClick() {
  ButtonBase::OnClick();
  // The flyout is read after the Click handlers have run, so a handler can still set or replace
  // the one that opens.
  if (flyout_) flyout_->ShowAt(self(this));
}
std::wstring Button::ResourcePrefix() const {
  if (auto s = Style(); s && s->Key() == L"AccentButtonStyle") return L"AccentButton";
  return L"Button";
}
bool SplitButton::PerformOpenFlyout() {
  // Click is not raised on this path; only the flyout opens.
  if (!flyout_ || !IsEffectivelyEnabled() || !IsShownInTree() || !IsHitTestVisible()) return false;
  flyout_->ShowAt(self(this));
  return true;
}
Size SplitButton::MeasureOverride(Size available) {
  // The content is offered the width without the drop-down part, which is then added back. With
  // 132 available the content is offered 100; if it wants 60, the button asks for 92.
  Size s = ContentControl::MeasureOverride({std::max(0.0, available.Width - kDropDownWidth), available.Height});
  return {s.Width + kDropDownWidth, s.Height};
}
Size SplitButton::ArrangeOverride(Size final) {
  // The content is kept to the left of the drop-down part, but the full size is returned so that
  // the button still covers both parts.
  ContentControl::ArrangeOverride({std::max(0.0, final.Width - kDropDownWidth), final.Height});
  return final;
}
void HyperlinkButton::OnClick() {
  Button::OnClick();
  // The link opens last, after the Click handlers and any flyout. A handler that changes
  // NavigateUri therefore affects this same click.
  if (!uri_.empty()) LaunchUri(uri_);
}

void ToggleButton::IsChecked(std::optional<bool> v) {
  if (v == checked_) return;
  // The new state is stored before anything is told of it. Handlers read the new value, and a
  // nested call with the same value ends at the check above.
  checked_ = v;
  auto me = self(this);
  // This comes before the button's own event. In a radio group the others are unchecked and raise
  // Unchecked first, so handlers of Checked find the group already settled.
  if (v == true) OnBecameChecked();
  // This tests for a missing value, the indeterminate state, and not for false.
  if (!v)
    Indeterminate.Raise(me, {me});
  else if (*v)
    Checked.Raise(me, {me});
  else
    Unchecked.Raise(me, {me});
}
// With three states the cycle is unchecked, checked, indeterminate, unchecked; otherwise it
// alternates between the first two. An indeterminate button goes to unchecked even when
// IsThreeState is off.
void ToggleButton::OnToggle() {
  if (checked_ == true)
    IsChecked(IsThreeState ? std::nullopt : std::optional<bool>(false));
  else if (!checked_)
    IsChecked(false);
  else
    IsChecked(true);
}
void ToggleButton::OnClick() {
  // The state changes before Click is raised, so Click handlers see the new value.
  OnToggle();
  ButtonBase::OnClick();
}

Ref<Brush> CheckBox::CheckFill(VisualState s) const {
  // The indeterminate state uses the "Unchecked" keys, here and in CheckStroke.
  return FindBrush(std::wstring(L"CheckBoxCheckBackgroundFill") + (checked_ == true ? L"Checked" : L"Unchecked") +
                   VisualStateSuffix(s));
}
Ref<Brush> CheckBox::CheckStroke(VisualState s) const {
  return FindBrush(std::wstring(L"CheckBoxCheckBackgroundStroke") + (checked_ == true ? L"Checked" : L"Unchecked") +
                   VisualStateSuffix(s));
}
Size CheckBox::MeasureOverride(Size available) {
  Size inner = available;
  inner.Width = std::max(0.0, inner.Width - 28);
  Size s{};
  if (auto e = as<UIElement>(Content())) {
    e->Measure(inner);
    s = e->DesiredSize();
  } else if (Content()) {
    s = TextSize(ContentToText(Content()), FontSize(), FontFamily(), FontWeight());
  }
  // The glyph's 28 is added back to the width, and the height is at least 32. Without padding,
  // content of 50 by 20 gives 78 by 32.
  return {s.Width + 28 + Padding().Left + Padding().Right, std::max(32.0, s.Height + Padding().Top + Padding().Bottom)};
}

// A radio button can only be checked by a click; checking it unchecks the
// others of its group: the same group name under the same root, or, without a
// name, the other unnamed ones of the same parent.
Size CheckBox::ArrangeOverride(Size final) {
  ArrangeBesideGlyph(*this, final);
  return final;
}

void RadioButton::OnToggle() {
  // Clicking a checked radio button leaves it checked and raises no Checked event, but OnClick
  // still raises Click.
  if (checked_ != true) IsChecked(true);
}
// Runs from IsChecked through OnBecameChecked. Setting the others to false does not reach
// OnBecameChecked again, so the calls do not recurse. Buttons that are already unchecked raise
// nothing.
void RadioButton::UncheckOthers() {
  std::vector<Ref<UIElement>> stack;
  Ref<UIElement> top = self(this);
  // Unnamed buttons are grouped among the direct children of one parent only; one nested in a
  // further panel is not reached. Without a parent there is no group.
  if (group_.empty()) {
    top = Parent();
    if (!top) return;
    for (auto& c : top->Children_())
      if (auto r = as<RadioButton>(c); r && r.get() != this && r->group_.empty()) r->IsChecked(false);
    return;
  }
  while (auto p = top->Parent()) top = p;
  stack.push_back(top);
  // A named group can be spread over the whole tree, so every element under the root is visited.
  // The stack takes the place of recursion, and the order of the visits is not the order on
  // screen.
  while (!stack.empty()) {
    auto e = stack.back();
    stack.pop_back();
    if (auto r = as<RadioButton>(e); r && r.get() != this && r->group_ == group_) r->IsChecked(false);
    for (auto& c : e->Children_()) stack.push_back(c);
  }
}
Size RadioButton::ArrangeOverride(Size final) {
  ArrangeBesideGlyph(*this, final);
  return final;
}
Ref<Brush> RadioButton::OuterEllipseStroke(VisualState s) const {
  // Unlike the check box keys, the unchecked state adds no word: "RadioButtonOuterEllipseStroke"
  // against "RadioButtonOuterEllipseCheckedStroke".
  return FindBrush(std::wstring(L"RadioButtonOuterEllipse") + (checked_ == true ? L"Checked" : L"") + L"Stroke" +
                   VisualStateSuffix(s));
}
Ref<Brush> RadioButton::OuterEllipseFill(VisualState s) const {
  return FindBrush(std::wstring(L"RadioButtonOuterEllipse") + (checked_ == true ? L"Checked" : L"") + L"Fill" +
                   VisualStateSuffix(s));
}
Size RadioButton::MeasureOverride(Size available) {
  Size s{};
  if (auto e = as<UIElement>(Content())) {
    // The content is offered what the glyph leaves, so 72 of an available 100.
    e->Measure({std::max(0.0, available.Width - 28), available.Height});
    s = e->DesiredSize();
  } else if (Content()) {
    s = TextSize(ContentToText(Content()), FontSize(), FontFamily(), FontWeight());
  }
  return {s.Width + 28 + Padding().Left + Padding().Right, std::max(32.0, s.Height + Padding().Top + Padding().Bottom)};
}

void ToggleSwitch::IsOn(bool v) {
  if (v == on_) return;
  // Stored before the event, so handlers of Toggled read the new state.
  on_ = v;
  Toggled.Raise(self(this), {self(this)});
}
bool ToggleSwitch::PerformToggle() {
  if (!IsEffectivelyEnabled() || !IsShownInTree()) return false;
  IsOn(!on_);
  return true;
}
Ref<Brush> ToggleSwitch::Fill(VisualState s) const {
  return FindBrush(std::wstring(L"ToggleSwitchFill") + (on_ ? L"On" : L"Off") + VisualStateSuffix(s));
}

void ComboBox::SelectedIndex(int32_t i) {
  // The check comes first, so a refused index changes nothing. The size is cast to a signed type
  // because -1, which clears the selection, would otherwise compare as a huge unsigned number and
  // be refused. An empty list accepts only -1.
  if (i < -1 || i >= static_cast<int32_t>(items_.size())) throw hresult_invalid_argument(L"The index is out of range.");
  if (i == selected_) return;
  SelectionChangedEventArgs args;
  // The old item is taken before selected_ is overwritten. Going from 1 to 3 reports item 1 as
  // removed and item 3 as added; going from -1 leaves RemovedItems empty.
  if (selected_ >= 0) args.RemovedItems.push_back(items_[selected_]);
  selected_ = i;
  if (i >= 0) args.AddedItems.push_back(items_[i]);
  SelectionChanged.Raise(self(this), args);
}
Ref<Object> ComboBox::SelectedItem() const {
  // Items() hands out the list itself, so it can shrink below the selected index without this
  // class noticing. The result is null then, as it is with no selection.
  return selected_ >= 0 && selected_ < static_cast<int32_t>(items_.size()) ? items_[selected_] : nullptr;
}
bool ComboBox::PerformSelect(int32_t index) {
  if (!IsEffectivelyEnabled() || !IsShownInTree()) return false;
  // An index out of range throws from here instead of returning false. Choosing the item already
  // selected returns true but raises no event.
  SelectedIndex(index);
  return true;
}
// The switch is 40 wide; its state words ("On" and "Off" unless set) stand
// 12 beside it. Empty words take no room, so a switch whose MinWidth is
// dropped (the style's is 154) ends at its track.
Size ToggleSwitch::MeasureOverride(Size) {
  auto word = [&](const Ref<Object>& content, const wchar_t* fallback) {
    // The default word stands in only when no content is set. Content that is set but has empty
    // text stays empty.
    const std::wstring text = content ? ContentToText(content) : std::wstring(fallback);
    return text.empty() ? 0.0 : TextSize(text, FontSize(), FontFamily(), FontWeight()).Width;
  };
  // Room is kept for the wider of the two words, so switching does not change the width. Words 20
  // and 22 wide give 40 + 12 + 22 = 74.
  const double words = std::max(word(OnContent, L"On"), word(OffContent, L"Off"));
  double w = words > 0 ? 40 + 12 + words : 40;
  const std::wstring header = ContentToText(header_);
  if (header.empty()) return {w, 32};
  w = std::max(w, TextSize(header, FontSize(), FontFamily(), FontWeight()).Width);
  // With a header the height is 32 + 20 + 8 = 60, and the width grows if the header is wider than
  // the switch and its word.
  return {w, 32 + kHeaderHeight + kHeaderGap};
}

Size ComboBox::MeasureOverride(Size) {
  double w = 0;
  // All items are measured, not just the selected one, so the width does not depend on the
  // selection. A widest item of 56 gives 100.
  for (auto& i : items_) w = std::max(w, TextSize(ContentToText(i), FontSize(), FontFamily(), FontWeight()).Width);
  return {w + 44, 32};
}

// ---- text fields ------------------------------------------------------------------

VisualState TextControl::CurrentState() const {
  // Disabled is tested first, so a field that still holds the focus while disabled does not show
  // the focused look.
  if (!IsEffectivelyEnabled()) return VisualState::Disabled;
  if (FocusState() != xaml::FocusState::Unfocused) return VisualState::Focused;
  return VisualState::Normal;
}
std::wstring TextControl::Clip(const std::wstring& t) const {
  // A MaxLength of zero or less means no limit. A limit of 3 cuts "abcde" to "abc".
  if (maxLength_ > 0 && t.size() > static_cast<size_t>(maxLength_)) return t.substr(0, maxLength_);
  return t;
}
Size TextControl::MeasureOverride(Size) {
  Thickness pad = Add(Padding(), BorderThickness());
  // The placeholder sets the width only while the field is empty. The height below is that of one
  // line, whatever the text holds, and is at least 32.
  std::wstring shown = ShownText().empty() ? placeholder_ : ShownText();
  Size t = TextSize(shown, FontSize(), FontFamily(), FontWeight());
  return {std::max(64.0, t.Width + pad.Left + pad.Right),
          std::max(32.0, TextMetrics::LineHeight(FontSize()) + pad.Top + pad.Bottom)};
}

// A source reports its outcome once: a platform image source raises one of
// the two events when its download ends and never again.
void ImageSource::ReportOpened() {
  if (state_ != LoadState::Pending) return;
  // Stored before the event, so a handler that leads to a second report finds the source no longer
  // pending and nothing is raised twice.
  state_ = LoadState::Opened;
  Opened.Raise(self(this), {});
}
void ImageSource::ReportFailed() {
  if (state_ != LoadState::Pending) return;
  state_ = LoadState::Failed;
  OpenFailed.Raise(self(this), {});
}

void TextBox::Text(std::wstring t) {
  // MaxLength is not applied here: it limits typing, while text set by code is kept whole.
  if (t == text_) return;
  text_ = std::move(t);
  TextChanged.Raise(self(this), {});
}
bool TextBox::PerformType(const std::wstring& text) {
  if (readOnly_ || !IsEffectivelyEnabled() || !IsShownInTree()) return false;
  std::wstring t = text;
  // Line breaks go before Clip runs, so they do not use up MaxLength. With a limit of 4, "ab", a
  // line break and "cd" become "abcd".
  if (!acceptsReturn_) std::erase_if(t, [](wchar_t c) { return c == L'\r' || c == L'\n'; });
  // The focus moves first, so handlers of TextChanged run after the field has been asked to take
  // it.
  Focus(xaml::FocusState::Keyboard);
  Text(Clip(t));
  return true;
}
void PasswordBox::Password(std::wstring p) {
  if (p == password_) return;
  password_ = std::move(p);
  PasswordChanged.Raise(self(this), {self(this)});
}
bool PasswordBox::PerformType(const std::wstring& text) {
  if (!IsEffectivelyEnabled() || !IsShownInTree()) return false;
  Focus(xaml::FocusState::Keyboard);
  // Going through the setter means PasswordChanged is raised only when the clipped text differs
  // from the stored one.
  Password(Clip(text));
  return true;
}

std::wstring PersonPicture::ShownInitials() const {
  if (!initials_.empty()) return initials_;
  std::vector<std::wstring> words;
  std::wstring cur;
  for (wchar_t c : displayName_) {
    if (std::iswspace(c)) {
      // Empty words are skipped, so leading or repeated spaces add nothing, and each stored word
      // has a first letter to read below.
      if (!cur.empty()) words.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last word has no space after it to end it, so it is stored here.
  if (!cur.empty()) words.push_back(cur);
  if (words.empty()) return {};
  std::wstring out(1, static_cast<wchar_t>(std::towupper(words.front()[0])));
  // Middle words are ignored: "ann marie lee" gives "AL". A single word gives one letter, not the
  // same letter twice.
  if (words.size() > 1) out += static_cast<wchar_t>(std::towupper(words.back()[0]));
  return out;
}

// ---- ScrollViewer ---------------------------------------------------------------

namespace {
// The room the vertical bar takes at the right edge while it shows (the
// resting thumb and the space around it): content that scrolls leaves it
// free, so the bar never draws over what is at the content's edge.
constexpr double kScrollBarRoom = 12;
bool ShowsVerticalBar(ScrollBarVisibility v) {
  return v == ScrollBarVisibility::Auto || v == ScrollBarVisibility::Visible;
}
// Content of a width of its own that does not fit beside the bar keeps that
// width: narrowed, it would be cut on both sides. The bar rests over it then.
bool FitsBesideTheBar(const Ref<UIElement>& e, double width) {
  auto fe = as<FrameworkElement>(e);
  if (!fe) return true;
  const Thickness m = fe->Margin();
  const double room = width - kScrollBarRoom - m.Left - m.Right;
  // A width that is not a number means none was set. In a viewport of 300 without margins the room
  // is 288, so a width of 288 fits and 295 does not. The half pixel absorbs rounding.
  if (!std::isnan(fe->Width()) && fe->Width() > room + 0.5) return false;
  // Content without a width of its own can still refuse to narrow because of its MinWidth.
  return fe->MinWidth() <= room + 0.5;
}
}  // namespace

Size ScrollViewer::MeasureOverride(Size available) {
  auto e = as<UIElement>(Content());
  if (!e) return {};
  // A direction that can scroll is offered without limit, so the content reports its full size
  // there.
  Size offer{hbar_ == ScrollBarVisibility::Disabled ? available.Width : kInf,
             vbar_ == ScrollBarVisibility::Disabled ? available.Height : kInf};
  e->Measure(offer);
  measuredWidth_ = offer.Width;
  extent_ = e->DesiredSize();
  double bar = 0;
  // The bar takes room only when the content is too tall and the width is finite, since nothing
  // useful can be taken off an unbounded one. With unbounded height this test fails, and
  // ArrangeOverride decides instead.
  if (ShowsVerticalBar(vbar_) && hbar_ == ScrollBarVisibility::Disabled && extent_.Height > available.Height + 0.5 &&
      std::isfinite(available.Width) && FitsBesideTheBar(e, available.Width)) {
    // It scrolls: the bar shows, and the content is measured beside it.
    bar = std::min(kScrollBarRoom, available.Width);
    // Narrower content may wrap into more lines, so the extent is read again afterwards. In 300 by
    // 200, content 500 high is measured again at a width of 288.
    e->Measure({available.Width - bar, offer.Height});
    measuredWidth_ = available.Width - bar;
    extent_ = e->DesiredSize();
  }
  // The bar's room is added back, so the viewer asks for content and bar together but not for more
  // than it was offered.
  return {std::min(extent_.Width + bar, available.Width), std::min(extent_.Height, available.Height)};
}
Size ScrollViewer::ArrangeOverride(Size final) {
  auto e = as<UIElement>(Content());
  if (!e) return final;
  double w = hbar_ == ScrollBarVisibility::Disabled ? final.Width : std::max(final.Width, extent_.Width);
  // The content gets at least the height of the viewport, so short content can still be aligned or
  // stretched within it.
  double h = vbar_ == ScrollBarVisibility::Disabled ? final.Height : std::max(final.Height, extent_.Height);
  // Beside a bar that shows, content narrows to leave it room.
  if (ShowsVerticalBar(vbar_) && hbar_ == ScrollBarVisibility::Disabled && extent_.Height > final.Height + 0.5 &&
      FitsBesideTheBar(e, final.Width))
    w = std::max(0.0, final.Width - kScrollBarRoom);
  // Content is arranged at the width it was measured at. A page host that
  // measures with unbounded height lets the bar show only here; measured
  // again beside it, text that wraps anew and layouts that switch by width
  // keep the height they need, so nothing beyond them is pushed out of view.
  if (hbar_ == ScrollBarVisibility::Disabled && std::abs(w - measuredWidth_) > 0.5) {
    e->Measure({w, vbar_ == ScrollBarVisibility::Disabled ? final.Height : kInf});
    measuredWidth_ = w;
    if (vbar_ != ScrollBarVisibility::Disabled) h = std::max(final.Height, e->DesiredSize().Height);
  }
  // Scrolling is done by placing the content at negative offsets: a vertical offset of 40 puts its
  // top 40 above the viewport.
  e->Arrange({-hoff_, -voff_, w, h});
  // This must come before the two limits below, because ScrollableWidth and ScrollableHeight are
  // worked out from extent_. When the content has shrunk, they pull the stored offsets back into
  // range.
  extent_ = {w, h};
  hoff_ = std::min(hoff_, ScrollableWidth());
  voff_ = std::min(voff_, ScrollableHeight());
  return final;
}
// Stores the offsets only; ArrangeOverride is what moves the content. With an extent of 500 and a
// height of 200, a request for 400 becomes 300 and a negative one becomes 0. The zoom factor is
// ignored, and the result is true even if nothing moved.
bool ScrollViewer::ChangeView(std::optional<double> h, std::optional<double> v, std::optional<float>) {
  if (h) hoff_ = std::clamp(*h, 0.0, ScrollableWidth());
  if (v) voff_ = std::clamp(*v, 0.0, ScrollableHeight());
  return true;
}

}  // namespace pelora::platform::xaml
