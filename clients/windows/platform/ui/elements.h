// The element tree: routed events, the root of a window's content, elements,
// panels and shapes. Text, images and controls build on it (text.h, images.h,
// controls.h); see core.h for the object model.
#pragma once

#include <set>

#include "platform/ui/core.h"

namespace pelora::platform::dxgi {
class IDXGISwapChain1;  // platform/video/dxgi.h
}

namespace pelora::platform::xaml {

class UIElement;
class FrameworkElement;
class XamlRoot;
class FlyoutBase;
class ContentDialog;

struct RoutedEventArgs {
  Ref<Object> OriginalSource;
};
struct SizeChangedEventArgs {
  Size PreviousSize, NewSize;
};
struct PointerRoutedEventArgs {
  Point Position;  // relative to the element that raised the event
  bool LeftButton = false;
  bool RightButton = false;
  int32_t WheelDelta = 0;
  mutable bool Handled = false;
  uint32_t PointerId = 1;
  bool MiddleButton = false;
  bool XButton1 = false;
  bool XButton2 = false;
  bool IsHorizontalMouseWheel = false;
  // The points the pointer passed since the last event, newest first, the
  // current one included (GetIntermediatePoints); relative to the element.
  std::vector<Point> IntermediatePoints;
};
struct KeyRoutedEventArgs {
  int32_t Key = 0;  // virtual-key code
  bool IsRepeat = false;
  mutable bool Handled = false;
};

using RoutedHandler = Event<const Ref<Object>&, const RoutedEventArgs&>;
using PointerHandler = Event<const Ref<Object>&, const PointerRoutedEventArgs&>;
using KeyHandler = Event<const Ref<Object>&, const KeyRoutedEventArgs&>;

// The visual states whose colours the controls take from theme resources.
enum class VisualState { Normal, PointerOver, Pressed, Disabled, Focused };
std::wstring VisualStateSuffix(VisualState s);

// ---- XamlRoot -----------------------------------------------------------------

// The root of one window's content (or of a popup shown over it): its size in
// effective pixels, its scale, the focused element, the open dialog and the
// open flyouts.
class TextMeasurer;
class XamlRoot final : public Object {
 public:
  std::wstring TypeName() const override { return L"XamlRoot"; }
  xaml::Size Size() const { return size_; }
  double RasterizationScale() const { return scale_; }
  Ref<UIElement> Content() const { return content_.lock(); }
  bool IsHostVisible() const { return visible_; }
  Event<const Ref<XamlRoot>&, const RoutedEventArgs&> Changed;

  // Host side (the window): size, scale, content.
  void SetSize(xaml::Size s);
  void SetScale(double s);
  void SetContent(const Ref<UIElement>& c) { content_ = c; }
  void SetHostVisible(bool v) { visible_ = v; }

  // Runs measure and arrange over the content, the open dialog and the open
  // flyouts with the root's size; text is measured by `measurer` (the fixed
  // one without). Open flyouts are placed next to their target.
  void UpdateLayout();
  void UpdateLayout(const TextMeasurer& measurer);

  // Focus.
  Ref<UIElement> FocusedElement() const { return focused_.lock(); }
  void SetFocused(const Ref<UIElement>& e);

  // The content dialog open on this root, if any.
  Ref<ContentDialog> OpenDialog() const { return dialog_.lock(); }
  void SetOpenDialog(const Ref<ContentDialog>& d);
  // Raised after a dialog opens or closes on this root.
  Event<const Ref<XamlRoot>&> OpenDialogChanged;
  // Flyouts open on this root, oldest first.
  std::vector<Ref<FlyoutBase>> OpenFlyouts() const;
  void AddOpenFlyout(const Ref<FlyoutBase>& f);
  void RemoveOpenFlyout(const FlyoutBase* f);
  // The element whose tooltip is open (the pointer rests on it), if any.
  Ref<UIElement> ToolTipOwner() const { return tooltip_.lock(); }
  void SetToolTipOwner(const Ref<UIElement>& e) { tooltip_ = e; }

 private:
  xaml::Size size_{};
  double scale_ = 1.0;
  bool visible_ = false;
  Weak<UIElement> content_;
  Weak<UIElement> focused_;
  Weak<ContentDialog> dialog_;
  Weak<UIElement> tooltip_;
  std::vector<Ref<FlyoutBase>> flyouts_;
};

// ---- transforms and cursors ----------------------------------------------------

class Transform : public Object {};
class TranslateTransform final : public Transform {
 public:
  std::wstring TypeName() const override { return L"TranslateTransform"; }
  double X() const { return x_; }
  void X(double v) { x_ = v; }
  double Y() const { return y_; }
  void Y(double v) { y_ = v; }

 private:
  double x_ = 0, y_ = 0;
};

// The pointer's look over an element, made from a system cursor handle
// (the input-cursor interop).
class InputCursor final : public Object {
 public:
  explicit InputCursor(uint64_t handle) : handle_(handle) {}
  std::wstring TypeName() const override { return L"InputCursor"; }
  uint64_t Handle() const { return handle_; }

 private:
  uint64_t handle_;
};
// A null handle raises E_INVALIDARG, as the interop refuses it.
Ref<InputCursor> CreateInputCursorFromHCursor(uint64_t cursor);

// ---- elements -------------------------------------------------------------------

class UIElement : public Object {
 public:
  ~UIElement() override;

  // Tree.
  Ref<UIElement> Parent() const { return parent_.lock(); }
  // The children that this element holds (panel children, a child, content).
  virtual std::vector<Ref<UIElement>> Children_() const { return {}; }
  Ref<xaml::XamlRoot> XamlRoot() const;
  void XamlRoot(const Ref<xaml::XamlRoot>& r) { xamlRoot_ = r; }

  xaml::Visibility Visibility() const { return visibility_; }
  void Visibility(xaml::Visibility v) { visibility_ = v; }
  bool IsVisible() const { return visibility_ == xaml::Visibility::Visible; }
  double Opacity() const { return opacity_; }
  void Opacity(double v) { opacity_ = v; }
  bool IsHitTestVisible() const { return hitTest_; }
  void IsHitTestVisible(bool v) { hitTest_ = v; }
  bool IsTabStop() const { return tabStop_; }
  void IsTabStop(bool v) { tabStop_ = v; }
  // Visible in the tree: this element and every ancestor visible.
  bool IsShownInTree() const;

  // Focus (the platform's Focus on UIElement / Control).
  virtual bool Focus(xaml::FocusState s);
  xaml::FocusState FocusState() const;

  PointerHandler PointerEntered, PointerExited, PointerMoved, PointerPressed, PointerReleased, PointerWheelChanged;
  KeyHandler KeyDown, KeyUp;
  RoutedHandler GotFocus, LostFocus;

  // Pointer capture: a captured pointer's events keep coming to this element.
  bool CapturePointer(uint32_t pointerId);
  void ReleasePointerCapture(uint32_t pointerId);
  void ReleasePointerCaptures();
  const std::vector<uint32_t>& PointerCaptures() const { return captures_; }
  // The cursor shown while the pointer is over the element; null: the default.
  Ref<InputCursor> ProtectedCursor() const { return protectedCursor_; }
  void ProtectedCursor(Ref<InputCursor> c) { protectedCursor_ = std::move(c); }
  Ref<Transform> RenderTransform() const { return renderTransform_; }
  void RenderTransform(Ref<Transform> t) { renderTransform_ = std::move(t); }

  // Layout.
  void Measure(Size available);
  void Arrange(Rect slot);
  Size DesiredSize() const { return desired_; }
  Rect LayoutSlot() const { return slot_; }  // arranged rectangle, relative to the parent
  // Offset of this element from the top-left of its root.
  Point OffsetInRoot() const;

  // Attaches a child to this element (sets its parent). An element already
  // held by another parent raises E_INVALIDARG, as on the platform.
  void AttachChild_(const Ref<UIElement>& child);
  void DetachChild_(const Ref<UIElement>& child);

 protected:
  virtual Size MeasureCore(Size available) = 0;
  virtual Size ArrangeCore(Rect slot) = 0;  // returns the arranged size
  Size desired_{};
  Rect slot_{};
  Size arranged_{};

 private:
  Weak<UIElement> parent_;
  Weak<xaml::XamlRoot> xamlRoot_;
  xaml::Visibility visibility_ = xaml::Visibility::Visible;
  double opacity_ = 1.0;
  bool hitTest_ = true;
  bool tabStop_ = false;
  std::vector<uint32_t> captures_;
  Ref<InputCursor> protectedCursor_;
  Ref<Transform> renderTransform_;
};

class FrameworkElement : public UIElement {
 public:
  double Width() const { return width_; }
  void Width(double v) { width_ = v; }
  double Height() const { return height_; }
  void Height(double v) { height_ = v; }
  double MinWidth() const { return minWidth_; }
  void MinWidth(double v) { minWidth_ = v; }
  double MinHeight() const { return minHeight_; }
  void MinHeight(double v) { minHeight_ = v; }
  double MaxWidth() const { return maxWidth_; }
  void MaxWidth(double v) { maxWidth_ = v; }
  double MaxHeight() const { return maxHeight_; }
  void MaxHeight(double v) { maxHeight_ = v; }
  Thickness Margin() const { return margin_; }
  void Margin(Thickness v) { margin_ = v; }
  xaml::HorizontalAlignment HorizontalAlignment() const { return halign_; }
  void HorizontalAlignment(xaml::HorizontalAlignment v) { halign_ = v; }
  xaml::VerticalAlignment VerticalAlignment() const { return valign_; }
  void VerticalAlignment(xaml::VerticalAlignment v) { valign_ = v; }
  Ref<Object> Tag() const { return tag_; }
  void Tag(Ref<Object> v) { tag_ = std::move(v); }
  std::wstring Name() const { return name_; }
  void Name(std::wstring v) { name_ = std::move(v); }
  ElementTheme RequestedTheme() const { return theme_; }
  void RequestedTheme(ElementTheme v) { theme_ = v; }
  // Light or Dark: the nearest requested theme up the tree; for the top of a
  // flyout's presenter the theme of its root's content; else the
  // application's.
  ElementTheme ActualTheme() const;
  Ref<xaml::Style> Style() const { return style_; }
  void Style(Ref<xaml::Style> s) { style_ = std::move(s); }
  // The element's own resources (created on first use).
  Ref<ResourceDictionary> Resources();
  bool HasResources() const { return resources_ != nullptr; }

  // Theme-resource lookup as templates resolve it: this element's resources,
  // then each ancestor's, then the application's, then the platform's theme
  // values for this element's actual theme. Null when no one defines the key.
  Ref<Object> FindResource(const std::wstring& key) const;
  Ref<Brush> FindBrush(const std::wstring& key) const { return as<Brush>(FindResource(key)); }

  double ActualWidth() const { return arranged_.Width; }
  double ActualHeight() const { return arranged_.Height; }
  Event<const Ref<Object>&, const SizeChangedEventArgs&> SizeChanged;
  RoutedHandler Loaded;

  // The alignments the platform's default style gives this kind of element.
  virtual xaml::HorizontalAlignment DefaultHorizontalAlignment() const { return xaml::HorizontalAlignment::Stretch; }
  virtual xaml::VerticalAlignment DefaultVerticalAlignment() const { return xaml::VerticalAlignment::Stretch; }

  // Attached properties, stored on the element.
  int32_t GridRow_ = 0, GridColumn_ = 0, GridRowSpan_ = 1, GridColumnSpan_ = 1;
  double CanvasLeft_ = 0, CanvasTop_ = 0;
  Ref<Object> ToolTip_;

 protected:
  Size MeasureCore(Size available) final;
  Size ArrangeCore(Rect slot) final;
  virtual Size MeasureOverride(Size available) = 0;
  virtual Size ArrangeOverride(Size final) { return final; }

 private:
  double width_ = kNaN, height_ = kNaN;
  double minWidth_ = 0, minHeight_ = 0, maxWidth_ = kInf, maxHeight_ = kInf;
  Thickness margin_{};
  xaml::HorizontalAlignment halign_ = xaml::HorizontalAlignment::Stretch;
  xaml::VerticalAlignment valign_ = xaml::VerticalAlignment::Stretch;
  Ref<Object> tag_;
  std::wstring name_;
  ElementTheme theme_ = ElementTheme::Default;
  Ref<xaml::Style> style_;
  Ref<ResourceDictionary> resources_;
};

// Children of a panel. Appending an element that has a parent raises.
class UIElementCollection {
 public:
  explicit UIElementCollection(UIElement* owner) : owner_(owner) {}
  void Append(const Ref<UIElement>& e);
  void InsertAt(uint32_t index, const Ref<UIElement>& e);
  void RemoveAt(uint32_t index);
  void SetAt(uint32_t index, const Ref<UIElement>& e);
  void Clear();
  uint32_t Size() const { return static_cast<uint32_t>(items_.size()); }
  Ref<UIElement> GetAt(uint32_t index) const;
  bool IndexOf(const Ref<UIElement>& e, uint32_t& index) const;
  const std::vector<Ref<UIElement>>& items() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  UIElement* owner_;
  std::vector<Ref<UIElement>> items_;
};

class Panel : public FrameworkElement {
 public:
  Panel() : children_(this) {}
  UIElementCollection& Children() { return children_; }
  const UIElementCollection& Children() const { return children_; }
  std::vector<Ref<UIElement>> Children_() const override { return children_.items(); }
  Ref<Brush> Background() const { return background_; }
  void Background(Ref<Brush> b) { background_ = std::move(b); }
  // Border properties that Grid and StackPanel carry.
  Ref<Brush> BorderBrush() const { return borderBrush_; }
  void BorderBrush(Ref<Brush> b) { borderBrush_ = std::move(b); }
  Thickness BorderThickness() const { return borderThickness_; }
  void BorderThickness(Thickness t) { borderThickness_ = t; }
  xaml::CornerRadius CornerRadius() const { return cornerRadius_; }
  void CornerRadius(xaml::CornerRadius r) { cornerRadius_ = r; }
  Thickness Padding() const { return padding_; }
  void Padding(Thickness t) { padding_ = t; }

 private:
  UIElementCollection children_;
  Ref<Brush> background_, borderBrush_;
  Thickness borderThickness_{}, padding_{};
  xaml::CornerRadius cornerRadius_{};
};

class RowDefinition final : public Object {
 public:
  RowDefinition() = default;
  explicit RowDefinition(GridLength h) : height_(h) {}
  std::wstring TypeName() const override { return L"RowDefinition"; }
  GridLength Height() const { return height_; }
  void Height(GridLength v) { height_ = v; }
  double MinHeight = 0, MaxHeight = kInf;
  double ActualHeight() const { return actual_; }
  double actual_ = 0;

 private:
  GridLength height_{};
};
class ColumnDefinition final : public Object {
 public:
  ColumnDefinition() = default;
  explicit ColumnDefinition(GridLength w) : width_(w) {}
  std::wstring TypeName() const override { return L"ColumnDefinition"; }
  GridLength Width() const { return width_; }
  void Width(GridLength v) { width_ = v; }
  double MinWidth = 0, MaxWidth = kInf;
  double ActualWidth() const { return actual_; }
  double actual_ = 0;

 private:
  GridLength width_{};
};

class Grid : public Panel {
 public:
  std::wstring TypeName() const override { return L"Grid"; }
  std::vector<Ref<RowDefinition>>& RowDefinitions() { return rows_; }
  const std::vector<Ref<RowDefinition>>& RowDefinitions() const { return rows_; }
  std::vector<Ref<ColumnDefinition>>& ColumnDefinitions() { return cols_; }
  const std::vector<Ref<ColumnDefinition>>& ColumnDefinitions() const { return cols_; }
  // Shorthands for appending definitions.
  void AddRow(GridLength h) { rows_.push_back(make<RowDefinition>(h)); }
  void AddColumn(GridLength w) { cols_.push_back(make<ColumnDefinition>(w)); }
  double RowSpacing() const { return rowSpacing_; }
  void RowSpacing(double v) { rowSpacing_ = v; }
  double ColumnSpacing() const { return colSpacing_; }
  void ColumnSpacing(double v) { colSpacing_ = v; }

  static void SetRow(const Ref<UIElement>& e, int32_t v);
  static void SetColumn(const Ref<UIElement>& e, int32_t v);
  static void SetRowSpan(const Ref<UIElement>& e, int32_t v);
  static void SetColumnSpan(const Ref<UIElement>& e, int32_t v);
  static int32_t GetRow(const Ref<UIElement>& e);
  static int32_t GetColumn(const Ref<UIElement>& e);

 protected:
  Size MeasureOverride(Size available) override;
  Size ArrangeOverride(Size final) override;

 private:
  struct Track {
    GridLength len;
    double min = 0, max = kInf, size = 0;
  };
  void Solve(std::vector<Track>& tracks, double available, double spacing, bool columns, bool measuring);
  std::vector<Ref<RowDefinition>> rows_;
  std::vector<Ref<ColumnDefinition>> cols_;
  double rowSpacing_ = 0, colSpacing_ = 0;
  std::vector<double> colSizes_, rowSizes_;
};

class StackPanel : public Panel {
 public:
  std::wstring TypeName() const override { return L"StackPanel"; }
  xaml::Orientation Orientation() const { return orientation_; }
  void Orientation(xaml::Orientation o) { orientation_ = o; }
  double Spacing() const { return spacing_; }
  void Spacing(double v) { spacing_ = v; }

 protected:
  Size MeasureOverride(Size available) override;
  Size ArrangeOverride(Size final) override;

 private:
  xaml::Orientation orientation_ = xaml::Orientation::Vertical;
  double spacing_ = 0;
};

class Canvas : public Panel {
 public:
  std::wstring TypeName() const override { return L"Canvas"; }
  static void SetLeft(const Ref<UIElement>& e, double v);
  static void SetTop(const Ref<UIElement>& e, double v);

 protected:
  Size MeasureOverride(Size available) override;
  Size ArrangeOverride(Size final) override;
};

// The video surface of the stream view: a grid with a composition scale.
class SwapChainPanel : public Grid {
 public:
  std::wstring TypeName() const override { return L"SwapChainPanel"; }
  float CompositionScaleX() const { return scaleX_; }
  float CompositionScaleY() const { return scaleY_; }
  void SetCompositionScale(float x, float y);  // host side
  Event<const Ref<Object>&, const RoutedEventArgs&> CompositionScaleChanged;
  // The native side: the swap chain the panel shows (null detaches it).
  void SetSwapChain(std::shared_ptr<dxgi::IDXGISwapChain1> swapChain) { swapChain_ = std::move(swapChain); }
  const std::shared_ptr<dxgi::IDXGISwapChain1>& SwapChain() const { return swapChain_; }

 private:
  float scaleX_ = 1, scaleY_ = 1;
  std::shared_ptr<dxgi::IDXGISwapChain1> swapChain_;
};

class Border : public FrameworkElement {
 public:
  std::wstring TypeName() const override { return L"Border"; }
  Ref<UIElement> Child() const { return child_; }
  void Child(const Ref<UIElement>& c);
  std::vector<Ref<UIElement>> Children_() const override;
  Ref<Brush> Background() const { return background_; }
  void Background(Ref<Brush> b) { background_ = std::move(b); }
  Ref<Brush> BorderBrush() const { return borderBrush_; }
  void BorderBrush(Ref<Brush> b) { borderBrush_ = std::move(b); }
  Thickness BorderThickness() const { return borderThickness_; }
  void BorderThickness(Thickness t) { borderThickness_ = t; }
  xaml::CornerRadius CornerRadius() const { return cornerRadius_; }
  void CornerRadius(xaml::CornerRadius r) { cornerRadius_ = r; }
  Thickness Padding() const { return padding_; }
  void Padding(Thickness t) { padding_ = t; }

 protected:
  Size MeasureOverride(Size available) override;
  Size ArrangeOverride(Size final) override;

 private:
  Ref<UIElement> child_;
  Ref<Brush> background_, borderBrush_;
  Thickness borderThickness_{}, padding_{};
  xaml::CornerRadius cornerRadius_{};
};

class Shape : public FrameworkElement {
 public:
  Ref<Brush> Fill() const { return fill_; }
  void Fill(Ref<Brush> b) { fill_ = std::move(b); }
  Ref<Brush> Stroke() const { return stroke_; }
  void Stroke(Ref<Brush> b) { stroke_ = std::move(b); }
  double StrokeThickness() const { return strokeThickness_; }
  void StrokeThickness(double v) { strokeThickness_ = v; }
  // Dash and gap lengths in units of the stroke thickness; empty: a solid line.
  const std::vector<double>& StrokeDashArray() const { return dashes_; }
  void StrokeDashArray(std::vector<double> d) { dashes_ = std::move(d); }

 protected:
  Size MeasureOverride(Size) override { return {}; }

 private:
  Ref<Brush> fill_, stroke_;
  double strokeThickness_ = 1;
  std::vector<double> dashes_;
};
class Rectangle final : public Shape {
 public:
  std::wstring TypeName() const override { return L"Rectangle"; }
  double RadiusX = 0, RadiusY = 0;
};
class Ellipse final : public Shape {
 public:
  std::wstring TypeName() const override { return L"Ellipse"; }
};

}  // namespace pelora::platform::xaml
