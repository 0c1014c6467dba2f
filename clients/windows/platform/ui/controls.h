// The element tree: panels, shapes, text, input controls and their state
// resources. See core.h for the object model.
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

// ---- text ---------------------------------------------------------------------

// The font values a text is measured with.
struct TextStyle {
  std::wstring Family;
  double Size = 14;
  xaml::FontWeight Weight = FontWeights::Normal;
};

class Inline : public Object {
 public:
  Ref<Brush> Foreground() const { return foreground_; }
  void Foreground(Ref<Brush> b) { foreground_ = std::move(b); }
  std::optional<FontWeight> FontWeight_;
  virtual std::wstring PlainText() const = 0;

 private:
  Ref<Brush> foreground_;
};
class Run final : public Inline {
 public:
  Run() = default;
  explicit Run(std::wstring t) : text_(std::move(t)) {}
  std::wstring TypeName() const override { return L"Run"; }
  std::wstring Text() const { return text_; }
  void Text(std::wstring t) { text_ = std::move(t); }
  std::wstring PlainText() const override { return text_; }

 private:
  std::wstring text_;
};
class LineBreak final : public Inline {
 public:
  std::wstring TypeName() const override { return L"LineBreak"; }
  std::wstring PlainText() const override { return L"\n"; }
};
// A link inside text. The platform opens NavigateUri in the browser when it is
// set; the program's own opener is asked for it (see SetUriLauncher).
class Hyperlink final : public Inline {
 public:
  std::wstring TypeName() const override { return L"Hyperlink"; }
  std::vector<Ref<Inline>>& Inlines() { return inlines_; }
  const std::vector<Ref<Inline>>& Inlines() const { return inlines_; }
  std::wstring NavigateUri() const { return uri_; }
  void NavigateUri(std::wstring u) { uri_ = std::move(u); }
  xaml::UnderlineStyle UnderlineStyle() const { return underline_; }
  void UnderlineStyle(xaml::UnderlineStyle u) { underline_ = u; }
  std::wstring PlainText() const override;
  Event<const Ref<Object>&, const RoutedEventArgs&> Click;
  // What a click does: the Click event, then the link's address is opened.
  void Activate();

 private:
  std::vector<Ref<Inline>> inlines_;
  std::wstring uri_;
  xaml::UnderlineStyle underline_ = xaml::UnderlineStyle::Single;
};

// Where the layer hands the links it opens (hyperlinks, hyperlink buttons).
// Tests and the program set it; by default links are dropped.
void SetUriLauncher(std::function<void(const std::wstring&)> launcher);
void LaunchUri(const std::wstring& uri);

class TextBlock final : public FrameworkElement {
 public:
  std::wstring TypeName() const override { return L"TextBlock"; }
  // The text: the runs of the inlines joined. Setting it replaces the inlines.
  std::wstring Text() const;
  void Text(std::wstring t);
  std::vector<Ref<Inline>>& Inlines() { return inlines_; }
  const std::vector<Ref<Inline>>& Inlines() const { return inlines_; }
  double FontSize() const { return fontSize_; }
  void FontSize(double v) { fontSize_ = v; }
  xaml::FontWeight FontWeight() const { return weight_; }
  void FontWeight(xaml::FontWeight w) { weight_ = w; }
  std::wstring FontFamily() const { return family_; }
  void FontFamily(std::wstring f) { family_ = std::move(f); }
  Ref<Brush> Foreground() const { return foreground_; }
  void Foreground(Ref<Brush> b) { foreground_ = std::move(b); }
  xaml::TextWrapping TextWrapping() const { return wrapping_; }
  void TextWrapping(xaml::TextWrapping w) { wrapping_ = w; }
  xaml::TextTrimming TextTrimming() const { return trimming_; }
  void TextTrimming(xaml::TextTrimming t) { trimming_ = t; }
  xaml::TextAlignment TextAlignment() const { return alignment_; }
  void TextAlignment(xaml::TextAlignment a) { alignment_ = a; }
  bool IsTextSelectionEnabled() const { return selectable_; }
  void IsTextSelectionEnabled(bool v) { selectable_ = v; }
  int32_t MaxLines() const { return maxLines_; }
  void MaxLines(int32_t v) { maxLines_ = v; }
  Thickness Padding() const { return padding_; }
  void Padding(Thickness t) { padding_ = t; }
  // After layout: whether the text was cut to fit (trimming on, too wide).
  bool IsTextTrimmed() const { return trimmed_; }
  // After layout: the number of lines the text takes.
  int32_t LineCount() const { return lines_; }
  // The font values the layout pass measures the text with.
  TextStyle MeasureStyle() const;

 protected:
  Size MeasureOverride(Size available) override;
  Size ArrangeOverride(Size final) override;

 private:
  std::vector<Ref<Inline>> inlines_;
  double fontSize_ = 14;
  xaml::FontWeight weight_ = FontWeights::Normal;
  std::wstring family_;
  Ref<Brush> foreground_;
  xaml::TextWrapping wrapping_ = xaml::TextWrapping::NoWrap;
  xaml::TextTrimming trimming_ = xaml::TextTrimming::None;
  xaml::TextAlignment alignment_ = xaml::TextAlignment::Left;
  bool selectable_ = false;
  int32_t maxLines_ = 0;
  Thickness padding_{};
  bool trimmed_ = false;
  int32_t lines_ = 0;
};

// How the layout pass measures text: the advance of a single line and the
// height of a line. XamlRoot::UpdateLayout() uses FixedTextMeasurer, whose
// results are the same on every machine (tests rely on them); the renderer
// lays out with a measurer over the fonts it draws with, so what it draws fits.
class TextMeasurer {
 public:
  virtual ~TextMeasurer();
  virtual double Width(const std::wstring& line, const TextStyle& style) const = 0;
  // The line advance; the same rule for every measurer keeps heights stable.
  virtual double LineHeight(const TextStyle& style) const { return std::ceil(style.Size * 1.33); }
};
// A fixed advance per character by font (no fonts are loaded).
class FixedTextMeasurer final : public TextMeasurer {
 public:
  double Width(const std::wstring& line, const TextStyle& style) const override;
  static const FixedTextMeasurer& Instance();
};

// Text metrics of the layout pass, through the measurer in force on this
// thread (FixedTextMeasurer outside XamlRoot::UpdateLayout(measurer)).
struct TextMetrics {
  // The fixed measurer's advance of one character.
  static double CharWidth(const std::wstring& family, double fontSize);
  static double LineHeight(double fontSize);
  static double Width(const std::wstring& line, const TextStyle& style);
  static const TextMeasurer& Current();
  // One wrapped line: `Length` characters of the text from `Start`.
  struct LineRange {
    size_t Start = 0, Length = 0;
  };
  // Lines of `text` when wrapped within `width` (infinite or `wrap` false: no
  // wrapping; line feeds always break). Greedy by words; a word longer than a
  // line is broken between characters.
  static std::vector<LineRange> WrapRanges(const std::wstring& text, const TextStyle& style, double width, bool wrap);
  static std::vector<std::wstring> Wrap(const std::wstring& text, const std::wstring& family, double fontSize,
                                        double width, bool wrap, xaml::FontWeight weight = FontWeights::Normal);
};
// Puts a measurer in force on this thread for the life of the object.
class ScopedTextMeasurer {
 public:
  explicit ScopedTextMeasurer(const TextMeasurer& m);
  ~ScopedTextMeasurer();
  ScopedTextMeasurer(const ScopedTextMeasurer&) = delete;
  ScopedTextMeasurer& operator=(const ScopedTextMeasurer&) = delete;

 private:
  const TextMeasurer* previous_;
};

class IconElement : public FrameworkElement {
 public:
  Ref<Brush> Foreground() const { return foreground_; }
  void Foreground(Ref<Brush> b) { foreground_ = std::move(b); }

 private:
  Ref<Brush> foreground_;
};
class FontIcon final : public IconElement {
 public:
  std::wstring TypeName() const override { return L"FontIcon"; }
  std::wstring Glyph() const { return glyph_; }
  void Glyph(std::wstring g) { glyph_ = std::move(g); }
  double FontSize() const { return fontSize_; }
  void FontSize(double v) { fontSize_ = v; }
  std::wstring FontFamily() const { return family_; }
  void FontFamily(std::wstring f) { family_ = std::move(f); }

 protected:
  Size MeasureOverride(Size) override { return {fontSize_, fontSize_}; }

 private:
  std::wstring glyph_;
  double fontSize_ = 20;
  std::wstring family_;
};

// ---- images -----------------------------------------------------------------

class ImageSource : public Object {
 public:
  std::wstring UriSource() const { return uri_; }
  void UriSource(std::wstring u) { uri_ = std::move(u); }
  Event<const Ref<Object>&, const RoutedEventArgs&> Opened;
  Event<const Ref<Object>&, const RoutedEventArgs&> OpenFailed;
  // Nothing is downloaded here: the host (or a test) reports the outcome.
  void ReportOpened();
  void ReportFailed();
  enum class LoadState { Pending, Opened, Failed };
  LoadState State() const { return state_; }

 private:
  std::wstring uri_;
  LoadState state_ = LoadState::Pending;
};
class BitmapImage final : public ImageSource {
 public:
  std::wstring TypeName() const override { return L"BitmapImage"; }
  int32_t DecodePixelWidth = 0, DecodePixelHeight = 0;
  // A bitmap set from memory (for example a downloaded photo).
  std::vector<uint8_t> Bytes;
};
// A bitmap written from code: PixelWidth x PixelHeight pixels of four bytes
// (blue, green, red, alpha, premultiplied), rows from the top.
class WriteableBitmap final : public ImageSource {
 public:
  // A size below 1 raises E_INVALIDARG.
  WriteableBitmap(int32_t pixelWidth, int32_t pixelHeight);
  std::wstring TypeName() const override { return L"WriteableBitmap"; }
  int32_t PixelWidth() const { return width_; }
  int32_t PixelHeight() const { return height_; }
  std::vector<uint8_t>& PixelBuffer() { return pixels_; }
  const std::vector<uint8_t>& PixelBuffer() const { return pixels_; }

 private:
  int32_t width_, height_;
  std::vector<uint8_t> pixels_;
};
class SvgImageSource final : public ImageSource {
 public:
  std::wstring TypeName() const override { return L"SvgImageSource"; }
  double RasterizePixelWidth = 0, RasterizePixelHeight = 0;
};

class Image final : public FrameworkElement {
 public:
  std::wstring TypeName() const override { return L"Image"; }
  Ref<ImageSource> Source() const { return source_; }
  void Source(Ref<ImageSource> s) { source_ = std::move(s); }
  xaml::Stretch Stretch() const { return stretch_; }
  void Stretch(xaml::Stretch s) { stretch_ = s; }

 protected:
  Size MeasureOverride(Size) override { return {}; }

 private:
  Ref<ImageSource> source_;
  xaml::Stretch stretch_ = xaml::Stretch::Uniform;
};

// ---- controls -----------------------------------------------------------------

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
