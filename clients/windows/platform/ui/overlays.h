// Overlays: flyouts, menu flyouts and content dialogs.
#pragma once

#include "platform/async.h"
#include "platform/ui/controls.h"

namespace pelora::platform::xaml {

enum class FlyoutPlacementMode { Auto, Top, Bottom, Left, Right, BottomEdgeAlignedLeft, BottomEdgeAlignedRight, Full };

struct FlyoutBaseClosingEventArgs {
  mutable bool Cancel = false;
};

// A light-dismiss popup shown next to a target element. Opening one closes
// the flyouts already open on the same root (a click elsewhere dismisses them).
class FlyoutBase : public Object {
 public:
  FlyoutPlacementMode Placement() const { return placement_; }
  void Placement(FlyoutPlacementMode p) { placement_ = p; }
  void ShowAt(const Ref<UIElement>& target);
  void Hide();
  bool IsOpen() const { return open_; }
  Ref<UIElement> Target() const { return target_.lock(); }
  Event<const Ref<Object>&, const RoutedEventArgs&> Opening, Opened, Closed;
  Event<const Ref<Object>&, const FlyoutBaseClosingEventArgs&> Closing;
  // The element tree the flyout presents while open.
  virtual Ref<UIElement> Presenter() const = 0;
  // Space between the popup's frame and what it presents.
  virtual Thickness PresenterPadding() const { return {}; }
  // After layout: the popup's frame in the root's coordinates, placed next to
  // the target as Placement says and kept inside the root.
  Rect FrameRect() const { return frame_; }
  void SetFrameRect_(Rect r) { frame_ = r; }

 private:
  Rect frame_{};
  FlyoutPlacementMode placement_ = FlyoutPlacementMode::Auto;
  bool open_ = false;
  Weak<UIElement> target_;
};

class Flyout final : public FlyoutBase {
 public:
  std::wstring TypeName() const override { return L"Flyout"; }
  Ref<UIElement> Content() const { return content_; }
  void Content(Ref<UIElement> c) { content_ = std::move(c); }
  Ref<UIElement> Presenter() const override { return content_; }
  Thickness PresenterPadding() const override { return {16, 15, 16, 17}; }

 private:
  Ref<UIElement> content_;
};

class MenuFlyoutItemBase : public Control {};
class MenuFlyoutItem final : public MenuFlyoutItemBase {
 public:
  std::wstring TypeName() const override { return L"MenuFlyoutItem"; }
  std::wstring Text() const { return text_; }
  void Text(std::wstring t) { text_ = std::move(t); }
  Ref<IconElement> Icon() const { return icon_; }
  void Icon(Ref<IconElement> i);
  RoutedHandler Click;
  // A user's choice of the item: closes the menu, then raises Click; nothing
  // when the item is disabled.
  bool PerformClick();
  std::vector<Ref<UIElement>> Children_() const override;
  // Where the label starts: past the icon column when an item of the same
  // menu has an icon, so the labels line up.
  double LabelLeft() const;

  static constexpr double kIconSize = 16, kIconLeft = 12, kIconGap = 12;

 protected:
  Size MeasureOverride(Size) override;
  Size ArrangeOverride(Size final) override;

 private:
  std::wstring text_;
  Ref<IconElement> icon_;
};
class MenuFlyoutSeparator final : public MenuFlyoutItemBase {
 public:
  std::wstring TypeName() const override { return L"MenuFlyoutSeparator"; }

 protected:
  Size MeasureOverride(Size) override { return {0, 1}; }
};

class MenuFlyout;
// The element that shows a menu's items while it is open.
class MenuFlyoutPresenter final : public StackPanel {
 public:
  std::wstring TypeName() const override { return L"MenuFlyoutPresenter"; }
  Weak<MenuFlyout> owner_;
};

class MenuFlyout final : public FlyoutBase {
 public:
  MenuFlyout();
  std::wstring TypeName() const override { return L"MenuFlyout"; }
  // Items are held by the menu's presenter (a vertical stack).
  UIElementCollection& Items() {
    panel_->owner_ = std::static_pointer_cast<MenuFlyout>(shared_from_this());
    return panel_->Children();
  }
  Ref<UIElement> Presenter() const override { return panel_; }
  Thickness PresenterPadding() const override { return {0, 4, 0, 4}; }

 private:
  Ref<MenuFlyoutPresenter> panel_;
};

// ---- content dialog --------------------------------------------------------------

enum class ContentDialogResult { None, Primary, Secondary };
enum class ContentDialogButton { None, Primary, Secondary, Close };
std::wstring ContentDialogResultText(ContentDialogResult r);

// A deferral: the dialog waits for Complete before it acts on the click.
class Deferral final : public Object {
 public:
  explicit Deferral(std::function<void()> done) : done_(std::move(done)) {}
  std::wstring TypeName() const override { return L"Deferral"; }
  void Complete();

 private:
  std::function<void()> done_;
};

class ContentDialogButtonClickEventArgs final : public Object {
 public:
  std::wstring TypeName() const override { return L"ContentDialogButtonClickEventArgs"; }
  bool Cancel() const { return cancel_; }
  void Cancel(bool v) { cancel_ = v; }
  Ref<Deferral> GetDeferral();
  bool deferred_ = false, completed_ = false;
  std::function<void()> onComplete_;

 private:
  bool cancel_ = false;
};
class ContentDialogClosingEventArgs final : public Object {
 public:
  explicit ContentDialogClosingEventArgs(ContentDialogResult r) : result_(r) {}
  std::wstring TypeName() const override { return L"ContentDialogClosingEventArgs"; }
  ContentDialogResult Result() const { return result_; }
  bool Cancel() const { return cancel_; }
  void Cancel(bool v) { cancel_ = v; }

 private:
  ContentDialogResult result_;
  bool cancel_ = false;
};
struct ContentDialogClosedEventArgs {
  ContentDialogResult Result = ContentDialogResult::None;
};

// A modal dialog over a XamlRoot. Only one dialog can be open on a root at a
// time: showing a second while one is open raises (code E_DIALOG_OPEN).
// As on the platform, a click on a command button is the dialog's press of it
// (click event, deferral, Cancel), and a change of a button's text or enabled
// state reaches the button at once, not at the next layout pass.
class ContentDialog final : public ContentControl {
 public:
  static constexpr int32_t E_DIALOG_OPEN = static_cast<int32_t>(0x80000019u);

  ContentDialog();
  std::wstring TypeName() const override { return L"ContentDialog"; }
  Ref<Object> Title() const { return title_; }
  void Title(Ref<Object> t);
  void Title(std::wstring t) { Title(box_value(std::move(t))); }
  std::wstring PrimaryButtonText() const { return primaryText_; }
  void PrimaryButtonText(std::wstring t) {
    primaryText_ = std::move(t);
    SyncButtonsIfMade_();
  }
  std::wstring SecondaryButtonText() const { return secondaryText_; }
  void SecondaryButtonText(std::wstring t) {
    secondaryText_ = std::move(t);
    SyncButtonsIfMade_();
  }
  std::wstring CloseButtonText() const { return closeText_; }
  void CloseButtonText(std::wstring t) {
    closeText_ = std::move(t);
    SyncButtonsIfMade_();
  }
  ContentDialogButton DefaultButton() const { return default_; }
  void DefaultButton(ContentDialogButton b) {
    default_ = b;
    SyncButtonsIfMade_();
  }
  // The style of the primary button whether it is the default button or not.
  Ref<::pelora::platform::xaml::Style> PrimaryButtonStyle() const { return primaryStyle_; }
  void PrimaryButtonStyle(Ref<::pelora::platform::xaml::Style> s) {
    primaryStyle_ = std::move(s);
    SyncButtonsIfMade_();
  }
  bool IsPrimaryButtonEnabled() const { return primaryEnabled_; }
  void IsPrimaryButtonEnabled(bool v) {
    primaryEnabled_ = v;
    SyncButtonsIfMade_();
  }
  bool IsSecondaryButtonEnabled() const { return secondaryEnabled_; }
  void IsSecondaryButtonEnabled(bool v) {
    secondaryEnabled_ = v;
    SyncButtonsIfMade_();
  }

  using ClickEvent = Event<const Ref<ContentDialog>&, const Ref<ContentDialogButtonClickEventArgs>&>;
  ClickEvent PrimaryButtonClick, SecondaryButtonClick, CloseButtonClick;
  Event<const Ref<ContentDialog>&, const RoutedEventArgs&> Opened;
  Event<const Ref<ContentDialog>&, const Ref<ContentDialogClosingEventArgs>&> Closing;
  Event<const Ref<ContentDialog>&, const ContentDialogClosedEventArgs&> Closed;

  // Opens the dialog on its XamlRoot; `done` is called with the result when it
  // closes. Raises when no XamlRoot is set, when this dialog is already open,
  // or when another dialog is open on the root.
  void Show(std::function<void(ContentDialogResult)> done);
  // The same as an operation that completes with the result when the dialog
  // closes; it fails with the error Show raises.
  IAsyncOperation<ContentDialogResult> ShowAsync();
  // Closes an open dialog with the result None.
  void Hide();
  bool IsOpen() const { return open_; }

  // What the user does: press one of the dialog's buttons (false when that
  // button is not shown or is disabled) or Escape (closes with None).
  bool PressButton(ContentDialogButton b);
  void PressEscape();

  // The template's buttons, children of the dialog, so that theme resources
  // set on the dialog reach them. Shown only while their text is not empty;
  // the default button has the accent style.
  Ref<Button> TemplateButton(ContentDialogButton b) const;
  Ref<UIElement> TitleElement_() const { return as<UIElement>(title_); }
  // The template's scroller that presents an element given as content: it
  // scrolls the content when the dialog does not fit the window, so no field
  // ends up under the command row. Null while the content is no element.
  Ref<ScrollViewer> ContentScroller_() const { return as<UIElement>(Content()) ? scroller_ : nullptr; }
  // Synchronises the template buttons with the texts, flags and default. The
  // setters call it too, so a button shows a change at once, as the
  // platform's template bindings do, not at the next layout pass.
  void SyncButtons_();
  std::vector<Ref<UIElement>> Children_() const override;

 protected:
  Size MeasureOverride(Size available) override;
  Size ArrangeOverride(Size final) override;
  void PresentContent_(const Ref<UIElement>& added, const Ref<UIElement>& removed) override;

 private:
  void Close(ContentDialogResult r);
  void SyncButtonsIfMade_() {
    if (primary_) SyncButtons_();
  }
  Ref<Object> title_;
  std::wstring primaryText_, secondaryText_, closeText_;
  ContentDialogButton default_ = ContentDialogButton::None;
  Ref<::pelora::platform::xaml::Style> primaryStyle_;
  bool primaryEnabled_ = true, secondaryEnabled_ = true;
  bool open_ = false, busy_ = false;
  std::function<void(ContentDialogResult)> done_;
  mutable Ref<Button> primary_, secondary_, close_;
  Ref<ScrollViewer> scroller_;
};

}  // namespace pelora::platform::xaml
