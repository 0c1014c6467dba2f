// The input controls and their state resources, over the element tree, its text
// and its images (included here too, so a file that includes this header has
// the whole tree). See core.h for the object model.
#pragma once

#include "platform/ui/elements.h"
#include "platform/ui/images.h"
#include "platform/ui/text.h"

namespace pelora::platform::xaml {

class Control : public FrameworkElement {
 public:
  Control() { IsTabStop(true); }
  bool IsEnabled() const { return enabled_; }
  void IsEnabled(bool v);
  // Enabled and no ancestor control disabled (the platform's inherited state).
  bool IsEffectivelyEnabled() const;
  Event<const Ref<Object>&, const RoutedEventArgs&> IsEnabledChanged;
  Thickness Padding() const { return padding_; }
  void Padding(Thickness t) { padding_ = t; }
  Thickness BorderThickness() const { return borderThickness_; }
  void BorderThickness(Thickness t) { borderThickness_ = t; }
  xaml::CornerRadius CornerRadius() const { return cornerRadius_; }
  void CornerRadius(xaml::CornerRadius r) { cornerRadius_ = r; }
  Ref<Brush> Background() const { return background_; }
  void Background(Ref<Brush> b) { background_ = std::move(b); }
  Ref<Brush> BorderBrush() const { return borderBrush_; }
  void BorderBrush(Ref<Brush> b) { borderBrush_ = std::move(b); }
  Ref<Brush> Foreground() const { return foreground_; }
  void Foreground(Ref<Brush> b) { foreground_ = std::move(b); }
  double FontSize() const { return fontSize_; }
  void FontSize(double v) { fontSize_ = v; }
  xaml::FontWeight FontWeight() const { return weight_; }
  void FontWeight(xaml::FontWeight w) { weight_ = w; }
  std::wstring FontFamily() const { return family_; }
  void FontFamily(std::wstring f) { family_ = std::move(f); }
  xaml::HorizontalAlignment HorizontalContentAlignment() const { return hcontent_; }
  void HorizontalContentAlignment(xaml::HorizontalAlignment a) { hcontent_ = a; }
  xaml::VerticalAlignment VerticalContentAlignment() const { return vcontent_; }
  void VerticalContentAlignment(xaml::VerticalAlignment a) { vcontent_ = a; }
  bool Focus(xaml::FocusState s) override;

  // The state the control shows now: Disabled when not effectively enabled,
  // Focused when it has focus and the control has a focused look, else Normal.
  virtual VisualState CurrentState() const;
  // The brush a part of the control's template shows in a state. `part` is
  // "Background", "Foreground" or "BorderBrush". In the Normal state a local
  // value set on the control wins; otherwise (and in the other states) the
  // theme resource <prefix><part><state> is looked up (FindResource).
  Ref<Brush> StateBrush(const std::wstring& part, VisualState state) const;
  // The key that StateBrush looks up.
  std::wstring StateKey(const std::wstring& part, VisualState state) const;

 protected:
  // The first word of the control's theme-resource keys ("Button", ...).
  virtual std::wstring ResourcePrefix() const { return TypeName(); }
  virtual double DefaultFontSize() const { return 14; }

 private:
  bool enabled_ = true;
  Thickness padding_{}, borderThickness_{};
  xaml::CornerRadius cornerRadius_{};
  Ref<Brush> background_, borderBrush_, foreground_;
  double fontSize_ = 14;
  xaml::FontWeight weight_ = FontWeights::Normal;
  std::wstring family_;
  xaml::HorizontalAlignment hcontent_ = xaml::HorizontalAlignment::Left;
  xaml::VerticalAlignment vcontent_ = xaml::VerticalAlignment::Top;
};

class ContentControl : public Control {
 public:
  std::wstring TypeName() const override { return L"ContentControl"; }
  // Content: an element, or a boxed value shown as text.
  Ref<Object> Content() const { return content_; }
  void Content(Ref<Object> c);
  void Content(std::wstring text) { Content(box_value(std::move(text))); }
  void Content(const wchar_t* text) { Content(box_value(text)); }
  // The content's text when the content is a boxed text.
  std::wstring ContentText() const;
  std::vector<Ref<UIElement>> Children_() const override;

 protected:
  Size MeasureOverride(Size available) override;
  Size ArrangeOverride(Size final) override;
  // Where an element given as content is placed: the control itself, or a
  // part of its template that presents it (a dialog's scroller).
  virtual void PresentContent_(const Ref<UIElement>& added, const Ref<UIElement>& removed);

 private:
  Ref<Object> content_;
};

// Buttons, check boxes, radio buttons, switches and drop-downs sit left and
// vertically centred in their slot unless told otherwise, as the platform's
// default styles place them.
class ButtonBase : public ContentControl {
 public:
  ButtonBase() {
    HorizontalAlignment(xaml::HorizontalAlignment::Left);
    VerticalAlignment(xaml::VerticalAlignment::Center);
  }
  xaml::HorizontalAlignment DefaultHorizontalAlignment() const override { return xaml::HorizontalAlignment::Left; }
  xaml::VerticalAlignment DefaultVerticalAlignment() const override { return xaml::VerticalAlignment::Center; }
  Event<const Ref<Object>&, const RoutedEventArgs&> Click;
  // What a user's click does: nothing when the button is not effectively
  // enabled or not shown; otherwise OnClick (Click, then the button's own
  // behaviour). Returns whether the click happened.
  bool PerformClick();

 protected:
  virtual void OnClick();
};

class Button : public ButtonBase {
 public:
  Button() {
    HorizontalContentAlignment(xaml::HorizontalAlignment::Center);
    VerticalContentAlignment(xaml::VerticalAlignment::Center);
  }
  std::wstring TypeName() const override { return L"Button"; }
  Ref<FlyoutBase> Flyout() const { return flyout_; }
  void Flyout(Ref<FlyoutBase> f) { flyout_ = std::move(f); }

 protected:
  void OnClick() override;
  std::wstring ResourcePrefix() const override;

 private:
  Ref<FlyoutBase> flyout_;
};

// A button with a drop-down part on its right (32 wide, a chevron): a click
// on the main part raises Click; pressing the drop-down part opens Flyout.
class SplitButton final : public ButtonBase {
 public:
  SplitButton() {
    HorizontalContentAlignment(xaml::HorizontalAlignment::Center);
    VerticalContentAlignment(xaml::VerticalAlignment::Center);
  }
  static constexpr double kDropDownWidth = 32;
  std::wstring TypeName() const override { return L"SplitButton"; }
  Ref<FlyoutBase> Flyout() const { return flyout_; }
  void Flyout(Ref<FlyoutBase> f) { flyout_ = std::move(f); }
  // A user's press of the drop-down part: nothing when the button is not
  // effectively enabled, not shown or has no flyout. Returns whether it opened.
  bool PerformOpenFlyout();

 protected:
  std::wstring ResourcePrefix() const override { return L"Button"; }
  Size MeasureOverride(Size available) override;
  Size ArrangeOverride(Size final) override;

 private:
  Ref<FlyoutBase> flyout_;
};

class HyperlinkButton final : public Button {
 public:
  std::wstring TypeName() const override { return L"HyperlinkButton"; }
  std::wstring NavigateUri() const { return uri_; }
  void NavigateUri(std::wstring u) { uri_ = std::move(u); }

 protected:
  void OnClick() override;
  std::wstring ResourcePrefix() const override { return L"HyperlinkButton"; }

 private:
  std::wstring uri_;
};

class ToggleButton : public ButtonBase {
 public:
  std::wstring TypeName() const override { return L"ToggleButton"; }
  // Checked state; nothing is the indeterminate state.
  std::optional<bool> IsChecked() const { return checked_; }
  void IsChecked(std::optional<bool> v);
  bool IsThreeState = false;
  RoutedHandler Checked, Unchecked, Indeterminate;

 protected:
  void OnClick() override;
  virtual void OnToggle();
  virtual void OnBecameChecked() {}
  std::optional<bool> checked_ = false;
};

class CheckBox : public ToggleButton {
 public:
  CheckBox() { MinWidth(120); }
  std::wstring TypeName() const override { return L"CheckBox"; }
  // The check glyph's box in a state: "CheckBoxCheckBackgroundFill"/"Stroke"
  // with "Checked" or "Unchecked" and the state's suffix.
  Ref<Brush> CheckFill(VisualState s) const;
  Ref<Brush> CheckStroke(VisualState s) const;

 protected:
  Size MeasureOverride(Size available) override;
  Size ArrangeOverride(Size final) override;
};

class RadioButton final : public ToggleButton {
 public:
  RadioButton() { MinWidth(120); }
  std::wstring TypeName() const override { return L"RadioButton"; }
  std::wstring GroupName() const { return group_; }
  void GroupName(std::wstring g) { group_ = std::move(g); }
  // The outer ellipse in a state: "RadioButtonOuterEllipse" with "Checked"
  // when checked, then "Stroke"/"Fill" and the state's suffix.
  Ref<Brush> OuterEllipseStroke(VisualState s) const;
  Ref<Brush> OuterEllipseFill(VisualState s) const;

 protected:
  void OnToggle() override;
  void OnBecameChecked() override { UncheckOthers(); }
  Size MeasureOverride(Size available) override;
  Size ArrangeOverride(Size final) override;

 private:
  void UncheckOthers();
  std::wstring group_;
};

class ToggleSwitch final : public Control {
 public:
  ToggleSwitch() {
    MinWidth(154);
    HorizontalAlignment(xaml::HorizontalAlignment::Left);
    VerticalAlignment(xaml::VerticalAlignment::Center);
  }
  xaml::HorizontalAlignment DefaultHorizontalAlignment() const override { return xaml::HorizontalAlignment::Left; }
  xaml::VerticalAlignment DefaultVerticalAlignment() const override { return xaml::VerticalAlignment::Center; }
  std::wstring TypeName() const override { return L"ToggleSwitch"; }
  bool IsOn() const { return on_; }
  void IsOn(bool v);
  Ref<Object> Header() const { return header_; }
  void Header(Ref<Object> h) { header_ = std::move(h); }
  Ref<Object> OnContent, OffContent;
  RoutedHandler Toggled;
  // A user's toggle: nothing when not effectively enabled.
  bool PerformToggle();
  // The switch's track in a state ("ToggleSwitchFillOn"/"Off" + suffix).
  Ref<Brush> Fill(VisualState s) const;
  // A header sits above the switch: its line, then this much space.
  static constexpr double kHeaderHeight = 20, kHeaderGap = 8;

 protected:
  Size MeasureOverride(Size available) override;

 private:
  bool on_ = false;
  Ref<Object> header_;
};

struct SelectionChangedEventArgs {
  std::vector<Ref<Object>> AddedItems, RemovedItems;
};
class ComboBox final : public Control {
 public:
  // The platform's style puts a combo box at the top left of its slot.
  ComboBox() {
    MinWidth(64);
    HorizontalAlignment(xaml::HorizontalAlignment::Left);
    VerticalAlignment(xaml::VerticalAlignment::Top);
  }
  xaml::HorizontalAlignment DefaultHorizontalAlignment() const override { return xaml::HorizontalAlignment::Left; }
  xaml::VerticalAlignment DefaultVerticalAlignment() const override { return xaml::VerticalAlignment::Top; }
  std::wstring TypeName() const override { return L"ComboBox"; }
  std::vector<Ref<Object>>& Items() { return items_; }
  const std::vector<Ref<Object>>& Items() const { return items_; }
  int32_t SelectedIndex() const { return selected_; }
  void SelectedIndex(int32_t i);
  Ref<Object> SelectedItem() const;
  std::wstring PlaceholderText() const { return placeholder_; }
  void PlaceholderText(std::wstring p) { placeholder_ = std::move(p); }
  Ref<Object> Header() const { return header_; }
  void Header(Ref<Object> h) { header_ = std::move(h); }
  Event<const Ref<Object>&, const SelectionChangedEventArgs&> SelectionChanged;
  // A user's choice of an item: nothing when not effectively enabled.
  bool PerformSelect(int32_t index);

 protected:
  Size MeasureOverride(Size available) override;

 private:
  std::vector<Ref<Object>> items_;
  int32_t selected_ = -1;
  std::wstring placeholder_;
  Ref<Object> header_;
};

struct TextChangedEventArgs {};
// The common part of TextBox and PasswordBox: the field colours of their
// "TextControl..." theme resources.
class TextControl : public Control {
 public:
  // The platform's TextControlThemePadding: text and placeholder sit inside
  // the border, not on it.
  TextControl() { Padding({10, 5, 6, 6}); }
  std::wstring PlaceholderText() const { return placeholder_; }
  void PlaceholderText(std::wstring p) { placeholder_ = std::move(p); }
  int32_t MaxLength() const { return maxLength_; }
  void MaxLength(int32_t v) { maxLength_ = v; }
  Ref<Object> Header() const { return header_; }
  void Header(Ref<Object> h) { header_ = std::move(h); }
  VisualState CurrentState() const override;
  // A user's typing: replaces the text (cut to MaxLength); refused (false)
  // when the field is read-only or not effectively enabled.
  virtual bool PerformType(const std::wstring& text) = 0;

 protected:
  std::wstring ResourcePrefix() const override { return L"TextControl"; }
  Size MeasureOverride(Size available) override;
  std::wstring Clip(const std::wstring& t) const;
  virtual std::wstring ShownText() const = 0;

 private:
  std::wstring placeholder_;
  int32_t maxLength_ = 0;
  Ref<Object> header_;
};

class TextBox final : public TextControl {
 public:
  std::wstring TypeName() const override { return L"TextBox"; }
  std::wstring Text() const { return text_; }
  void Text(std::wstring t);
  bool IsReadOnly() const { return readOnly_; }
  void IsReadOnly(bool v) { readOnly_ = v; }
  bool IsSpellCheckEnabled() const { return spell_; }
  void IsSpellCheckEnabled(bool v) { spell_ = v; }
  bool IsTextPredictionEnabled() const { return prediction_; }
  void IsTextPredictionEnabled(bool v) { prediction_ = v; }
  bool AcceptsReturn() const { return acceptsReturn_; }
  void AcceptsReturn(bool v) { acceptsReturn_ = v; }
  xaml::TextWrapping TextWrapping() const { return wrapping_; }
  void TextWrapping(xaml::TextWrapping w) { wrapping_ = w; }
  void SelectAll() {}
  Event<const Ref<Object>&, const TextChangedEventArgs&> TextChanged;
  bool PerformType(const std::wstring& text) override;

 protected:
  std::wstring ShownText() const override { return text_; }

 private:
  std::wstring text_;
  bool readOnly_ = false, spell_ = true, prediction_ = true, acceptsReturn_ = false;
  xaml::TextWrapping wrapping_ = xaml::TextWrapping::NoWrap;
};

class PasswordBox final : public TextControl {
 public:
  std::wstring TypeName() const override { return L"PasswordBox"; }
  std::wstring Password() const { return password_; }
  void Password(std::wstring p);
  RoutedHandler PasswordChanged;
  bool PerformType(const std::wstring& text) override;

 protected:
  std::wstring ShownText() const override { return std::wstring(password_.size(), L'\x25CF'); }

 private:
  std::wstring password_;
};

class PersonPicture final : public Control {
 public:
  std::wstring TypeName() const override { return L"PersonPicture"; }
  std::wstring DisplayName() const { return displayName_; }
  void DisplayName(std::wstring n) { displayName_ = std::move(n); }
  Ref<ImageSource> ProfilePicture() const { return picture_; }
  void ProfilePicture(Ref<ImageSource> p) { picture_ = std::move(p); }
  std::wstring Initials() const { return initials_; }
  void Initials(std::wstring i) { initials_ = std::move(i); }
  // The initials the control shows: the set ones, else the first letters of
  // the first and last words of the display name.
  std::wstring ShownInitials() const;

 protected:
  Size MeasureOverride(Size) override { return {96, 96}; }

 private:
  std::wstring displayName_, initials_;
  Ref<ImageSource> picture_;
};

class ProgressRing final : public Control {
 public:
  std::wstring TypeName() const override { return L"ProgressRing"; }
  bool IsActive() const { return active_; }
  void IsActive(bool v) { active_ = v; }
  bool IsIndeterminate() const { return indeterminate_; }
  void IsIndeterminate(bool v) { indeterminate_ = v; }
  double Value = 0;

 protected:
  Size MeasureOverride(Size) override { return {32, 32}; }

 private:
  bool active_ = true, indeterminate_ = true;
};

class ProgressBar final : public Control {
 public:
  std::wstring TypeName() const override { return L"ProgressBar"; }
  double Value() const { return value_; }
  void Value(double v) { value_ = v; }
  double Minimum() const { return min_; }
  void Minimum(double v) { min_ = v; }
  double Maximum() const { return max_; }
  void Maximum(double v) { max_ = v; }
  bool IsIndeterminate() const { return indeterminate_; }
  void IsIndeterminate(bool v) { indeterminate_ = v; }

 protected:
  Size MeasureOverride(Size) override { return {0, 4}; }

 private:
  double value_ = 0, min_ = 0, max_ = 100;
  bool indeterminate_ = false;
};

class ScrollViewer final : public ContentControl {
 public:
  std::wstring TypeName() const override { return L"ScrollViewer"; }
  ScrollBarVisibility HorizontalScrollBarVisibility() const { return hbar_; }
  void HorizontalScrollBarVisibility(ScrollBarVisibility v) { hbar_ = v; }
  ScrollBarVisibility VerticalScrollBarVisibility() const { return vbar_; }
  void VerticalScrollBarVisibility(ScrollBarVisibility v) { vbar_ = v; }
  double HorizontalOffset() const { return hoff_; }
  double VerticalOffset() const { return voff_; }
  double ExtentWidth() const { return extent_.Width; }
  double ExtentHeight() const { return extent_.Height; }
  double ViewportWidth() const { return ActualWidth(); }
  double ViewportHeight() const { return ActualHeight(); }
  double ScrollableHeight() const { return std::max(0.0, extent_.Height - ActualHeight()); }
  double ScrollableWidth() const { return std::max(0.0, extent_.Width - ActualWidth()); }
  // Scrolls to the offsets (null keeps one), limited to the scrollable range.
  bool ChangeView(std::optional<double> h, std::optional<double> v, std::optional<float> zoom = {});

 protected:
  Size MeasureOverride(Size available) override;
  Size ArrangeOverride(Size final) override;

 private:
  ScrollBarVisibility hbar_ = ScrollBarVisibility::Disabled, vbar_ = ScrollBarVisibility::Visible;
  double hoff_ = 0, voff_ = 0;
  Size extent_{};
  double measuredWidth_ = 0;  // the width the content was last measured at
};

// Tooltips are kept on the element.
struct ToolTipService {
  static void SetToolTip(const Ref<UIElement>& e, Ref<Object> tip);
  static void SetToolTip(const Ref<UIElement>& e, std::wstring text) { SetToolTip(e, box_value(std::move(text))); }
  static Ref<Object> GetToolTip(const Ref<UIElement>& e);
  // The tooltip's text when it is a boxed text or a text block; empty otherwise.
  static std::wstring GetToolTipText(const Ref<UIElement>& e);
};

// The platform's values of the theme resources the controls' templates use,
// for a theme (the kit overrides them per control).
Ref<Brush> PlatformThemeBrush(const std::wstring& key, ElementTheme theme);
// The theme the application runs in (Application::RequestedTheme).
ElementTheme ApplicationActualTheme();
// Text shown for a content object: a boxed text, a number, or the texts of an element.
std::wstring ContentToText(const Ref<Object>& content);

}  // namespace pelora::platform::xaml
