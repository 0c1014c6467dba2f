// Tree, layout and the non-interactive elements.
#include <algorithm>

#include "platform/ui/detail/geometry.h"
#include "platform/ui/window.h"

namespace pelora::platform::xaml {

namespace {
// The lower bound wins when the bounds cross, because the outer max is applied last: Clamp(5, 10,
// 8) gives 10. std::clamp requires ordered bounds, which a MinWidth above a MaxWidth would break.
double Clamp(double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); }
using detail::Add;
using detail::Deflate;
// The handler sits in a function-local static, so it is constructed on first use and does not
// depend on the initialisation order of other globals. SetUriLauncher assigns through the returned
// reference and LaunchUri reads through it.
std::function<void(const std::wstring&)>& Launcher() {
  static std::function<void(const std::wstring&)> l;
  return l;
}
}  // namespace

// Normal maps to an empty suffix. The return after the switch covers a value outside the listed
// states, which also yields an empty string.
std::wstring VisualStateSuffix(VisualState s) {
  switch (s) {
    case VisualState::Normal:
      return L"";
    case VisualState::PointerOver:
      return L"PointerOver";
    case VisualState::Pressed:
      return L"Pressed";
    case VisualState::Disabled:
      return L"Disabled";
    case VisualState::Focused:
      return L"Focused";
  }
  return L"";
}

// ---- XamlRoot ---------------------------------------------------------------------

void XamlRoot::SetSize(xaml::Size s) {
  // An unchanged size raises nothing, so a handler that sets the same size again does not loop.
  // The setter records the size and notifies; the new size reaches the elements when UpdateLayout
  // runs.
  if (s == size_) return;
  size_ = s;
  Changed.Raise(self(this), {});
}
void XamlRoot::SetScale(double s) {
  if (s == scale_) return;
  scale_ = s;
  Changed.Raise(self(this), {});
}
// The new element is stored before the events are raised, so a LostFocus handler that asks for the
// focused element already sees the new one. LostFocus on the old element comes before GotFocus on
// the new one. Passing null clears the focus and raises LostFocus alone.
void XamlRoot::SetFocused(const Ref<UIElement>& e) {
  auto old = focused_.lock();
  if (old == e) return;
  focused_ = e;
  if (old) old->LostFocus.Raise(old, {old});
  if (e) e->GotFocus.Raise(e, {e});
}
// The dialog is held weakly, so its owner must keep it alive while it is open. Once it is
// destroyed the root reads as having no open dialog, and setting null then raises no change event.
void XamlRoot::SetOpenDialog(const Ref<ContentDialog>& d) {
  if (dialog_.lock() == d) return;
  dialog_ = d;
  OpenDialogChanged.Raise(self(this));
}
std::vector<Ref<FlyoutBase>> XamlRoot::OpenFlyouts() const { return flyouts_; }
void XamlRoot::AddOpenFlyout(const Ref<FlyoutBase>& f) { flyouts_.push_back(f); }
// Matches by identity through a raw pointer, so a flyout can be removed without the caller holding
// a Ref to it. A flyout that is not in the list leaves the list unchanged.
void XamlRoot::RemoveOpenFlyout(const FlyoutBase* f) {
  std::erase_if(flyouts_, [&](const Ref<FlyoutBase>& x) { return x.get() == f; });
}
void XamlRoot::UpdateLayout() { UpdateLayout(FixedTextMeasurer::Instance()); }

namespace {
// A popup of size `s` next to `target` (root coordinates) inside a root of
// size `root`: on the side Placement names, flipped to the other side when it
// does not fit there, then moved inside the root.
Rect PlacePopup(FlyoutPlacementMode mode, Rect target, Size s, Size root) {
  constexpr double kGap = 4;
  // Both candidate rows are worked out up front so that the cases below can compare them. A target
  // at Y 50 with height 30 and a popup 100 high give below = 84 and above = -54, so Top falls back
  // to below if the root is at least 184 high.
  double below = target.Y + target.Height + kGap, above = target.Y - kGap - s.Height;
  double centreX = target.X + (target.Width - s.Width) / 2, centreY = target.Y + (target.Height - s.Height) / 2;
  // A centred popup that would cross an edge of the root lines up with the
  // target's near edge instead, as the platform's placement does, so it stays
  // under (or over) its target rather than being pushed to the root's edge.
  if (centreX < 0 && target.X + s.Width <= root.Width)
    centreX = target.X;
  else if (centreX + s.Width > root.Width && target.X + target.Width - s.Width >= 0)
    centreX = target.X + target.Width - s.Width;
  Point p{};
  switch (mode) {
    case FlyoutPlacementMode::Top:
      // Stays above when neither side fits; the final clamp then pulls the popup back inside the
      // root.
      p = {centreX, above >= 0 || below + s.Height > root.Height ? above : below};
      break;
    case FlyoutPlacementMode::Left:
      p = {target.X - kGap - s.Width, centreY};
      if (p.X < 0) p.X = target.X + target.Width + kGap;
      break;
    case FlyoutPlacementMode::Right:
      p = {target.X + target.Width + kGap, centreY};
      if (p.X + s.Width > root.Width) p.X = target.X - kGap - s.Width;
      break;
    case FlyoutPlacementMode::Full:
      // Centres in the root and ignores the target.
      p = {(root.Width - s.Width) / 2, (root.Height - s.Height) / 2};
      break;
    default: {
      double x = mode == FlyoutPlacementMode::BottomEdgeAlignedLeft    ? target.X
                 : mode == FlyoutPlacementMode::BottomEdgeAlignedRight ? target.X + target.Width - s.Width
                                                                       : centreX;
      // The mirror of Top: below is preferred, above is used when below overflows and above fits,
      // and below is kept when neither does.
      p = {x, below + s.Height <= root.Height || above < 0 ? below : above};
      break;
    }
  }
  // The max with zero comes last, so a popup larger than the root starts at the root's top or left
  // edge and overflows on the far side.
  p.X = std::max(0.0, std::min(p.X, root.Width - s.Width));
  p.Y = std::max(0.0, std::min(p.Y, root.Height - s.Height));
  return {p.X, p.Y, s.Width, s.Height};
}
}  // namespace

// The content is laid out first because flyouts are placed from their targets' offsets and actual
// sizes, which the content's Arrange sets. The scoped measurer makes the text measurements in this
// pass use the given measurer, and the previous one returns when the function ends.
void XamlRoot::UpdateLayout(const TextMeasurer& measurer) {
  ScopedTextMeasurer scoped(measurer);
  if (auto c = content_.lock()) {
    c->Measure(size_);
    c->Arrange({0, 0, size_.Width, size_.Height});
  }
  for (auto& f : flyouts_) {
    auto p = f->Presenter();
    if (!p) continue;
    Thickness pad = f->PresenterPadding();
    double padW = pad.Left + pad.Right, padH = pad.Top + pad.Bottom;
    // The padding lies between the popup's frame and its presenter, so it is taken off before
    // measuring and added back for the frame. With a padding of 8 on each side, a presenter
    // wanting 200 by 100 gets a frame of 216 by 116 and is arranged 8 in from the frame's corner.
    p->Measure({std::max(0.0, std::min(size_.Width, 600.0) - padW), std::max(0.0, size_.Height - padH)});
    auto d = p->DesiredSize();
    // A flyout without a target is placed against an empty rectangle at the root's origin.
    Rect target{};
    if (auto t = f->Target()) {
      auto o = t->OffsetInRoot();
      auto fe = as<FrameworkElement>(t);
      target = {o.X, o.Y, fe ? fe->ActualWidth() : t->DesiredSize().Width,
                fe ? fe->ActualHeight() : t->DesiredSize().Height};
    }
    Rect frame = PlacePopup(f->Placement(), target, {d.Width + padW, d.Height + padH}, size_);
    f->SetFrameRect_(frame);
    p->Arrange({frame.X + pad.Left, frame.Y + pad.Top, d.Width, d.Height});
  }
  if (auto d = dialog_.lock()) {
    // A dialog is at most 548 wide and leaves room around it.
    xaml::Size avail{std::min(548.0, size_.Width), std::max(0.0, size_.Height - 48)};
    d->Measure(avail);
    auto ds = d->DesiredSize();
    // Centred from the desired size: a dialog wanting 400 by 200 in a root of 1000 by 700 is
    // placed at (300, 250).
    d->Arrange({(size_.Width - ds.Width) / 2, (size_.Height - ds.Height) / 2, ds.Width, ds.Height});
  }
}

// ---- UIElement ---------------------------------------------------------------------

UIElement::~UIElement() = default;

// A root set on the element itself wins; otherwise the parents are asked in turn. Elements below
// the top therefore need no root of their own, and a detached subtree gives null.
Ref<xaml::XamlRoot> UIElement::XamlRoot() const {
  if (auto r = xamlRoot_.lock()) return r;
  if (auto p = parent_.lock()) return p->XamlRoot();
  return nullptr;
}

// An element counts as shown when it and its ancestors are visible. It needs no root, so a
// detached tree can also be shown in this sense.
bool UIElement::IsShownInTree() const {
  for (const UIElement* e = this; e; e = e->parent_.lock().get())
    if (!e->IsVisible()) return false;
  return true;
}

// Fails without changing the focus when the element has no root, is hidden by itself or an
// ancestor, or is not a tab stop. The requested focus state is not stored, which is why
// FocusState() reports Programmatic for a focused element however it got the focus.
bool UIElement::Focus(xaml::FocusState) {
  auto root = XamlRoot();
  if (!root || !IsShownInTree() || !IsTabStop()) return false;
  root->SetFocused(self(this));
  return true;
}
bool UIElement::CapturePointer(uint32_t pointerId) {
  // Capturing the same pointer twice keeps one entry, so a single release ends the capture.
  if (std::find(captures_.begin(), captures_.end(), pointerId) == captures_.end()) captures_.push_back(pointerId);
  return true;
}
void UIElement::ReleasePointerCapture(uint32_t pointerId) { std::erase(captures_, pointerId); }
void UIElement::ReleasePointerCaptures() { captures_.clear(); }

Ref<InputCursor> CreateInputCursorFromHCursor(uint64_t cursor) {
  if (cursor == 0) throw hresult_invalid_argument(L"The cursor handle is null.");
  return make<InputCursor>(cursor);
}

WriteableBitmap::WriteableBitmap(int32_t pixelWidth, int32_t pixelHeight) : width_(pixelWidth), height_(pixelHeight) {
  if (pixelWidth < 1 || pixelHeight < 1) throw hresult_invalid_argument(L"A bitmap needs at least one pixel.");
  // The width is widened to size_t before multiplying, so the product is not computed in 32-bit
  // int. There are four entries a pixel, so a 3 by 2 bitmap holds 24, starting at zero.
  pixels_.assign(static_cast<size_t>(pixelWidth) * pixelHeight * 4, 0);
}

xaml::FocusState UIElement::FocusState() const {
  auto root = XamlRoot();
  if (root && root->FocusedElement().get() == this) return xaml::FocusState::Programmatic;
  return xaml::FocusState::Unfocused;
}

// An element has at most one living parent. Attaching again to the same parent passes, so
// collections must look for duplicates themselves. The link to the parent is weak: it does not
// keep the parent alive, and a child whose parent is gone can be attached elsewhere.
void UIElement::AttachChild_(const Ref<UIElement>& child) {
  if (!child) return;
  auto p = child->parent_.lock();
  if (p && p.get() != this) throw hresult_invalid_argument(L"Element is already the child of another element.");
  child->parent_ = std::static_pointer_cast<UIElement>(shared_from_this());
}
void UIElement::DetachChild_(const Ref<UIElement>& child) {
  // The link is cleared only when this element is the parent, so a late detach cannot cut a child
  // off from a parent it has since moved to.
  if (child && child->parent_.lock().get() == this) child->parent_.reset();
}

// A collapsed element wants no space and its MeasureCore is not run, so its descendants keep the
// sizes of their last measure. Measure must come before Arrange, which reads the desired size
// stored here.
void UIElement::Measure(Size available) {
  if (!IsVisible()) {
    desired_ = {};
    return;
  }
  desired_ = MeasureCore(available);
}
void UIElement::Arrange(Rect slot) {
  slot_ = slot;
  if (!IsVisible()) {
    // Resetting the size here raises no SizeChanged. When the element is shown again, ArrangeCore
    // compares against zero and raises the event for the size it then gets.
    arranged_ = {};
    return;
  }
  arranged_ = ArrangeCore(slot);
}
// Adds up the slots from the element to the top of its tree. ArrangeCore has replaced each
// FrameworkElement's slot by its own rectangle inside the parent, so margins and alignment are
// included. The result is as current as the last Arrange.
Point UIElement::OffsetInRoot() const {
  Point p{};
  for (const UIElement* e = this; e; e = e->parent_.lock().get()) {
    p.X += e->slot_.X;
    p.Y += e->slot_.Y;
  }
  return p;
}

// ---- FrameworkElement -------------------------------------------------------------

ElementTheme FrameworkElement::ActualTheme() const {
  // The nearest explicitly set theme wins. The last element visited is kept in top, because the
  // flyout and dialog rules below depend on what the tree hangs from. Comparing the root's content
  // with top stops the window content from asking itself for ever.
  const UIElement* top = this;
  for (const UIElement* e = this; e;) {
    if (auto fe = dynamic_cast<const FrameworkElement*>(e); fe && fe->theme_ != ElementTheme::Default)
      return fe->theme_;
    top = e;
    auto p = e->Parent();
    e = p.get();
  }
  // A flyout shows in the theme of the window content it opens over; a
  // dialog does not (it takes its own requested theme, else the application's).
  if (auto root = top->XamlRoot(); root && !dynamic_cast<const ContentDialog*>(top))
    if (auto content = as<FrameworkElement>(root->Content()); content && content.get() != top)
      return content->ActualTheme();
  return ApplicationActualTheme();
}

// The dictionary is created on first use, so elements without resources carry none. FindResource
// tests the field instead of calling this, which keeps a lookup from creating dictionaries along
// the way.
Ref<ResourceDictionary> FrameworkElement::Resources() {
  if (!resources_) resources_ = make<ResourceDictionary>();
  return resources_;
}

// The innermost dictionary holding the key wins, so an element can override a resource for its
// subtree. After the ancestors come the application's resources and finally the platform brush for
// this element's actual theme, so the same key can give different brushes in light and dark parts.
Ref<Object> FrameworkElement::FindResource(const std::wstring& key) const {
  for (const UIElement* e = this; e;) {
    if (auto fe = dynamic_cast<const FrameworkElement*>(e); fe && fe->resources_)
      if (auto v = fe->resources_->TryLookup(key)) return v;
    auto p = e->Parent();
    e = p.get();
  }
  if (auto v = Application::Current()->Resources()->TryLookup(key)) return v;
  return PlatformThemeBrush(key, ActualTheme());
}

// NaN stands for an automatic width or height. The content is offered the space inside the margin,
// and the margin is added back to the result: with 200 available and a margin of 10 on both sides,
// content wanting 50 is offered 180 and the element desires 70. The desired size is capped at what
// was available, even when an explicit Width asks for more.
Size FrameworkElement::MeasureCore(Size available) {
  Size avail = Deflate(available, margin_);
  double w = std::isnan(width_) ? avail.Width : width_;
  double h = std::isnan(height_) ? avail.Height : height_;
  w = Clamp(w, minWidth_, maxWidth_);
  h = Clamp(h, minHeight_, maxHeight_);
  Size s = MeasureOverride({w, h});
  double dw = std::isnan(width_) ? s.Width : width_;
  double dh = std::isnan(height_) ? s.Height : height_;
  dw = Clamp(dw, minWidth_, maxWidth_) + margin_.Left + margin_.Right;
  dh = Clamp(dh, minHeight_, maxHeight_) + margin_.Top + margin_.Bottom;
  return {std::min(dw, available.Width), std::min(dh, available.Height)};
}

Size FrameworkElement::ArrangeCore(Rect slot) {
  double aw = std::max(0.0, slot.Width - margin_.Left - margin_.Right);
  double ah = std::max(0.0, slot.Height - margin_.Top - margin_.Bottom);
  // The desired size includes the margin, which is taken off again to get the element's natural
  // size. Other alignments than Stretch use that size, limited to the slot; an explicit Width or
  // Height overrides both.
  double natW = std::max(0.0, desired_.Width - margin_.Left - margin_.Right);
  double natH = std::max(0.0, desired_.Height - margin_.Top - margin_.Bottom);
  double w = !std::isnan(width_) ? width_ : (halign_ == xaml::HorizontalAlignment::Stretch ? aw : std::min(natW, aw));
  double h = !std::isnan(height_) ? height_ : (valign_ == xaml::VerticalAlignment::Stretch ? ah : std::min(natH, ah));
  w = Clamp(w, minWidth_, maxWidth_);
  h = Clamp(h, minHeight_, maxHeight_);
  double x = margin_.Left, y = margin_.Top;
  switch (halign_) {
    case xaml::HorizontalAlignment::Left:
      break;
    case xaml::HorizontalAlignment::Right:
      // The offset goes negative when an explicit or minimum size is larger than the slot, so a
      // right-aligned element then overflows to the left.
      x += aw - w;
      break;
    default:
      x += (aw - w) / 2;
      break;  // centre, and stretch limited by a maximum
  }
  switch (valign_) {
    case xaml::VerticalAlignment::Top:
      break;
    case xaml::VerticalAlignment::Bottom:
      y += ah - h;
      break;
    default:
      y += (ah - h) / 2;
      break;
  }
  // The slot becomes the element's own rectangle inside its parent.
  slot_ = {slot.X + x, slot.Y + y, w, h};
  Size before = arranged_;
  Size s = ArrangeOverride({w, h});
  // The new size is stored before the event, so a handler reading the actual size gets the new
  // value. A move without a change of size raises nothing.
  if (!(before == s)) {
    arranged_ = s;
    SizeChanged.Raise(self(this), {before, s});
  }
  return s;
}

// ---- collections and panels ------------------------------------------------------

void UIElementCollection::Append(const Ref<UIElement>& e) {
  if (!e) throw hresult_invalid_argument(L"A null element cannot be added.");
  owner_->AttachChild_(e);
  // AttachChild_ accepts an element that already belongs to this owner, so the same element added
  // twice is caught here. The list is unchanged when this throws.
  if (std::find(items_.begin(), items_.end(), e) != items_.end())
    throw hresult_invalid_argument(L"Element is already the child of another element.");
  items_.push_back(e);
}
void UIElementCollection::InsertAt(uint32_t index, const Ref<UIElement>& e) {
  if (index > items_.size()) throw hresult_out_of_bounds();
  if (!e) throw hresult_invalid_argument(L"A null element cannot be added.");
  owner_->AttachChild_(e);
  if (std::find(items_.begin(), items_.end(), e) != items_.end())
    throw hresult_invalid_argument(L"Element is already the child of another element.");
  items_.insert(items_.begin() + index, e);
}
void UIElementCollection::RemoveAt(uint32_t index) {
  if (index >= items_.size()) throw hresult_out_of_bounds();
  // The parent link is cleared before the entry is erased, while the list still holds a reference
  // to the element.
  owner_->DetachChild_(items_[index]);
  items_.erase(items_.begin() + index);
}
void UIElementCollection::SetAt(uint32_t index, const Ref<UIElement>& e) {
  if (index >= items_.size()) throw hresult_out_of_bounds();
  owner_->DetachChild_(items_[index]);
  owner_->AttachChild_(e);
  items_[index] = e;
}
void UIElementCollection::Clear() {
  for (auto& e : items_) owner_->DetachChild_(e);
  items_.clear();
}
Ref<UIElement> UIElementCollection::GetAt(uint32_t index) const {
  if (index >= items_.size()) throw hresult_out_of_bounds();
  return items_[index];
}
// The index is written only when the element is found; on false the caller's value is left as it
// was.
bool UIElementCollection::IndexOf(const Ref<UIElement>& e, uint32_t& index) const {
  auto it = std::find(items_.begin(), items_.end(), e);
  if (it == items_.end()) return false;
  index = static_cast<uint32_t>(it - items_.begin());
  return true;
}

// StackPanel: collapsed children take no space and no spacing.
Size StackPanel::MeasureOverride(Size available) {
  Thickness pad = Add(Padding(), BorderThickness());
  Size inner = Deflate(available, pad);
  bool vertical = orientation_ == xaml::Orientation::Vertical;
  double along = 0, across = 0;
  int shown = 0;
  for (auto& c : Children()) {
    // Children are offered unlimited room along the stack and the panel's inner size across it, so
    // a star-sized Grid inside falls back to content sizes in that direction. Collapsed children
    // are measured too, which resets their desired size to zero.
    c->Measure(vertical ? Size{inner.Width, kInf} : Size{kInf, inner.Height});
    if (!c->IsVisible()) continue;
    auto d = c->DesiredSize();
    along += vertical ? d.Height : d.Width;
    across = std::max(across, vertical ? d.Width : d.Height);
    ++shown;
  }
  // Spacing goes between shown children: three shown and one collapsed with a spacing of 8 add 16.
  if (shown > 1) along += spacing_ * (shown - 1);
  Size s = vertical ? Size{across, along} : Size{along, across};
  return {s.Width + pad.Left + pad.Right, s.Height + pad.Top + pad.Bottom};
}
Size StackPanel::ArrangeOverride(Size final) {
  Thickness pad = Add(Padding(), BorderThickness());
  Size inner = Deflate(final, pad);
  bool vertical = orientation_ == xaml::Orientation::Vertical;
  double pos = 0;
  bool first = true;
  for (auto& c : Children()) {
    if (!c->IsVisible()) {
      // A collapsed child is still arranged, so the position and size of an earlier pass do not
      // linger.
      c->Arrange({0, 0, 0, 0});
      continue;
    }
    // The gap is added before each shown child but the first, which matches the total in
    // MeasureOverride even when collapsed children lead or trail.
    if (!first) pos += spacing_;
    first = false;
    auto d = c->DesiredSize();
    if (vertical) {
      c->Arrange({pad.Left, pad.Top + pos, inner.Width, d.Height});
      pos += d.Height;
    } else {
      c->Arrange({pad.Left + pos, pad.Top, d.Width, inner.Height});
      pos += d.Width;
    }
  }
  return final;
}

// Children get unlimited room, and the canvas itself wants none: its size comes from an explicit
// size or from stretching. Children placed beyond its edges do not enlarge it.
Size Canvas::MeasureOverride(Size) {
  for (auto& c : Children()) c->Measure({kInf, kInf});
  return {};
}
Size Canvas::ArrangeOverride(Size final) {
  for (auto& c : Children()) {
    auto fe = as<FrameworkElement>(c);
    auto d = c->DesiredSize();
    c->Arrange({fe ? fe->CanvasLeft_ : 0, fe ? fe->CanvasTop_ : 0, d.Width, d.Height});
  }
  return final;
}
void Canvas::SetLeft(const Ref<UIElement>& e, double v) {
  if (auto fe = as<FrameworkElement>(e)) fe->CanvasLeft_ = v;
}
void Canvas::SetTop(const Ref<UIElement>& e, double v) {
  if (auto fe = as<FrameworkElement>(e)) fe->CanvasTop_ = v;
}

void SwapChainPanel::SetCompositionScale(float x, float y) {
  if (x == scaleX_ && y == scaleY_) return;
  scaleX_ = x;
  scaleY_ = y;
  CompositionScaleChanged.Raise(self(this), {});
}

// Grid ---------------------------------------------------------------------------

void Grid::SetRow(const Ref<UIElement>& e, int32_t v) {
  if (auto fe = as<FrameworkElement>(e)) fe->GridRow_ = v;
}
void Grid::SetColumn(const Ref<UIElement>& e, int32_t v) {
  if (auto fe = as<FrameworkElement>(e)) fe->GridColumn_ = v;
}
void Grid::SetRowSpan(const Ref<UIElement>& e, int32_t v) {
  // A span is at least one track, so CellOf gives a range with at least one track in it. Row and
  // column are stored unchecked, because the number of tracks is known only at layout.
  if (auto fe = as<FrameworkElement>(e)) fe->GridRowSpan_ = std::max(1, v);
}
void Grid::SetColumnSpan(const Ref<UIElement>& e, int32_t v) {
  if (auto fe = as<FrameworkElement>(e)) fe->GridColumnSpan_ = std::max(1, v);
}
int32_t Grid::GetRow(const Ref<UIElement>& e) {
  auto fe = as<FrameworkElement>(e);
  return fe ? fe->GridRow_ : 0;
}
int32_t Grid::GetColumn(const Ref<UIElement>& e) {
  auto fe = as<FrameworkElement>(e);
  return fe ? fe->GridColumn_ : 0;
}

namespace {
struct Cell {
  int c0, c1, r0, r1;  // [c0, c1), [r0, r1)
};
// Fits a child's position into the tracks that exist. In a grid of three columns, column 5 with
// span 2 becomes [2, 3) and column 1 with span 5 becomes [1, 3). Both counts must be at least 1,
// or the clamp bounds would cross; callers supply an implicit track when none is defined.
Cell CellOf(const Ref<UIElement>& e, size_t ncols, size_t nrows) {
  auto fe = as<FrameworkElement>(e);
  int c = fe ? fe->GridColumn_ : 0, r = fe ? fe->GridRow_ : 0;
  int cs = fe ? fe->GridColumnSpan_ : 1, rs = fe ? fe->GridRowSpan_ : 1;
  c = std::clamp(c, 0, static_cast<int>(ncols) - 1);
  r = std::clamp(r, 0, static_cast<int>(nrows) - 1);
  return {c, std::min(static_cast<int>(ncols), c + cs), r, std::min(static_cast<int>(nrows), r + rs)};
}
double Span(const std::vector<double>& sizes, int a, int b, double spacing) {
  double s = 0;
  for (int i = a; i < b; ++i) s += sizes[i];
  // The total includes the gaps inside the range but not those at its ends: tracks of 100 and 50
  // with spacing 10 span 160. The max keeps an empty range at zero instead of a negative gap.
  return s + spacing * std::max(0, b - a - 1);
}
}  // namespace

// Track sizes: pixel tracks take their size, auto tracks the largest desired
// size of their single-span children, star tracks share what is left (with no
// finite space left they size like auto tracks).
void Grid::Solve(std::vector<Track>& tracks, double available, double spacing, bool columns, bool measuring) {
  (void)measuring;
  size_t n = tracks.size();
  std::vector<double> autoSize(n, 0.0);
  for (auto& c : Children()) {
    if (!c->IsVisible()) continue;
    Cell cell =
        CellOf(c, columns ? n : std::max<size_t>(1, cols_.size()), columns ? std::max<size_t>(1, rows_.size()) : n);
    int a = columns ? cell.c0 : cell.r0, b = columns ? cell.c1 : cell.r1;
    // Children spanning several tracks do not size an auto track, so such a child can be given
    // less than it wants.
    if (b - a != 1) continue;
    auto d = c->DesiredSize();
    autoSize[a] = std::max(autoSize[a], columns ? d.Width : d.Height);
  }
  // Gaps are taken off the space before the stars share it. The test on n keeps the unsigned n - 1
  // from wrapping when there are no tracks.
  double fixed = spacing * (n > 0 ? n - 1 : 0);
  double stars = 0;
  for (size_t i = 0; i < n; ++i) {
    auto& t = tracks[i];
    if (t.len.GridUnitType == GridUnitType::Pixel) {
      t.size = Clamp(t.len.Value, t.min, t.max);
      fixed += t.size;
    } else if (t.len.GridUnitType == GridUnitType::Auto || !std::isfinite(available)) {
      t.size = Clamp(autoSize[i], t.min, t.max);
      fixed += t.size;
    } else {
      stars += t.len.Value;
    }
  }
  if (std::isfinite(available) && stars > 0) {
    // As on the platform, a star track held at its MaxWidth (or MinWidth)
    // takes that size and the others share what is left after it.
    double left = std::max(0.0, available - fixed);
    std::vector<bool> held(n, false);
    // Each restart has put one more track on hold, so the loop ends after at most one round per
    // star track plus one. Tracks of 1* and 3* with a maximum of 200 on the second share 400: the
    // second would get 300, is held at 200, and the next round gives the first the remaining 200.
    for (bool again = true; again;) {
      again = false;
      double share = 0;
      for (size_t i = 0; i < n; ++i)
        if (tracks[i].len.GridUnitType == GridUnitType::Star && !held[i]) share += tracks[i].len.Value;
      // Reached when the star tracks are all held and nothing is left to share; leaving here also
      // avoids a division by zero.
      if (share <= 0) break;
      for (size_t i = 0; i < n; ++i) {
        auto& t = tracks[i];
        if (t.len.GridUnitType != GridUnitType::Star || held[i]) continue;
        const double want = left * t.len.Value / share;
        if (want > t.max || want < t.min) {
          t.size = Clamp(want, t.min, t.max);
          held[i] = true;
          left = std::max(0.0, left - t.size);
          again = true;
          break;
        }
      }
      if (!again)
        for (size_t i = 0; i < n; ++i)
          if (tracks[i].len.GridUnitType == GridUnitType::Star && !held[i])
            tracks[i].size = left * tracks[i].len.Value / share;
    }
  }
}

Size Grid::MeasureOverride(Size available) {
  Thickness pad = Add(Padding(), BorderThickness());
  Size inner = Deflate(available, pad);
  std::vector<Track> cols, rows;
  for (auto& c : cols_) cols.push_back({c->Width(), c->MinWidth, c->MaxWidth});
  for (auto& r : rows_) rows.push_back({r->Height(), r->MinHeight, r->MaxHeight});
  // A grid without definitions acts as one star track on that axis. ArrangeOverride adds the same
  // implicit track, so both passes place children in the same cells.
  if (cols.empty()) cols.push_back({GridLengthStar(), 0, kInf});
  if (rows.empty()) rows.push_back({GridLengthStar(), 0, kInf});
  // First pass: children measured with infinite width for auto/infinite
  // columns, to size auto columns.
  auto measureChildren = [&](const std::vector<double>* colSizes) {
    for (auto& c : Children()) {
      Cell cell = CellOf(c, cols.size(), rows.size());
      double w = kInf;
      if (colSizes) {
        bool anyAuto = false;
        for (int i = cell.c0; i < cell.c1; ++i)
          if (cols[i].len.GridUnitType == GridUnitType::Auto) anyAuto = true;
        // A cell touching an auto column keeps unlimited width in the second pass as well, because
        // that column is sized from what the child wants.
        if (!anyAuto) w = Span(*colSizes, cell.c0, cell.c1, colSpacing_);
      }
      double h = kInf;
      bool pixelRows = true;
      for (int i = cell.r0; i < cell.r1; ++i)
        if (rows[i].len.GridUnitType != GridUnitType::Pixel) pixelRows = false;
      if (pixelRows) {
        h = 0;
        for (int i = cell.r0; i < cell.r1; ++i) h += rows[i].len.Value;
      }
      c->Measure({w, h});
    }
  };
  // The order matters. The first pass finds natural widths, from which the columns are solved; the
  // second measures children at those widths, so wrapped text reports its real height. Columns are
  // solved again since the desired sizes may have changed, and rows come last because they depend
  // on the heights of the second pass.
  measureChildren(nullptr);
  Solve(cols, inner.Width, colSpacing_, true, true);
  std::vector<double> colSizes;
  for (auto& t : cols) colSizes.push_back(t.size);
  measureChildren(&colSizes);
  Solve(cols, inner.Width, colSpacing_, true, true);
  Solve(rows, inner.Height, rowSpacing_, false, true);
  double w = colSpacing_ * (cols.size() - 1), h = rowSpacing_ * (rows.size() - 1);
  // A star track's desired size is its content's, not the space it was offered.
  std::vector<double> autoW(cols.size(), 0.0), autoH(rows.size(), 0.0);
  for (auto& c : Children()) {
    if (!c->IsVisible()) continue;
    Cell cell = CellOf(c, cols.size(), rows.size());
    if (cell.c1 - cell.c0 == 1) autoW[cell.c0] = std::max(autoW[cell.c0], c->DesiredSize().Width);
    if (cell.r1 - cell.r0 == 1) autoH[cell.r0] = std::max(autoH[cell.r0], c->DesiredSize().Height);
  }
  for (size_t i = 0; i < cols.size(); ++i)
    w += cols[i].len.GridUnitType == GridUnitType::Star ? std::max(autoW[i], cols[i].min) : cols[i].size;
  for (size_t i = 0; i < rows.size(); ++i)
    h += rows[i].len.GridUnitType == GridUnitType::Star ? std::max(autoH[i], rows[i].min) : rows[i].size;
  return {w + pad.Left + pad.Right, h + pad.Top + pad.Bottom};
}

Size Grid::ArrangeOverride(Size final) {
  Thickness pad = Add(Padding(), BorderThickness());
  Size inner = Deflate(final, pad);
  std::vector<Track> cols, rows;
  for (auto& c : cols_) cols.push_back({c->Width(), c->MinWidth, c->MaxWidth});
  for (auto& r : rows_) rows.push_back({r->Height(), r->MinHeight, r->MaxHeight});
  if (cols.empty()) cols.push_back({GridLengthStar(), 0, kInf});
  if (rows.empty()) rows.push_back({GridLengthStar(), 0, kInf});
  // Tracks are solved again because the final size can differ from the one measured with, which
  // changes the star shares. Auto tracks come from the children's desired sizes, so
  // MeasureOverride must have run first.
  Solve(cols, inner.Width, colSpacing_, true, false);
  Solve(rows, inner.Height, rowSpacing_, false, false);
  colSizes_.clear();
  rowSizes_.clear();
  for (size_t i = 0; i < cols.size(); ++i) {
    colSizes_.push_back(cols[i].size);
    // The implicit track has no definition object to report its size to, hence the bounds check.
    if (i < cols_.size()) cols_[i]->actual_ = cols[i].size;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    rowSizes_.push_back(rows[i].size);
    if (i < rows_.size()) rows_[i]->actual_ = rows[i].size;
  }
  for (auto& c : Children()) {
    Cell cell = CellOf(c, cols.size(), rows.size());
    // Span leaves out the gap between the preceding tracks and the cell, so it is added here. With
    // columns of 100 and 50 and spacing 10, a child in column 1 starts at 100 + 10 = 110 plus the
    // left padding.
    double x = pad.Left + Span(colSizes_, 0, cell.c0, colSpacing_) + (cell.c0 > 0 ? colSpacing_ : 0);
    double y = pad.Top + Span(rowSizes_, 0, cell.r0, rowSpacing_) + (cell.r0 > 0 ? rowSpacing_ : 0);
    c->Arrange({x, y, Span(colSizes_, cell.c0, cell.c1, colSpacing_), Span(rowSizes_, cell.r0, cell.r1, rowSpacing_)});
  }
  return final;
}

// Border ---------------------------------------------------------------------------

void Border::Child(const Ref<UIElement>& c) {
  if (c == child_) return;
  // The new child is attached before the old one is released: if it already has another parent,
  // the throw leaves the border with its old child intact.
  if (c) AttachChild_(c);
  if (child_) DetachChild_(child_);
  child_ = c;
}
std::vector<Ref<UIElement>> Border::Children_() const {
  if (child_) return {child_};
  return {};
}
Size Border::MeasureOverride(Size available) {
  Thickness pad = Add(padding_, borderThickness_);
  Size s{};
  if (child_) {
    child_->Measure(Deflate(available, pad));
    s = child_->DesiredSize();
  }
  return {s.Width + pad.Left + pad.Right, s.Height + pad.Top + pad.Bottom};
}
Size Border::ArrangeOverride(Size final) {
  Thickness pad = Add(padding_, borderThickness_);
  if (child_) {
    Size inner = Deflate(final, pad);
    child_->Arrange({pad.Left, pad.Top, inner.Width, inner.Height});
  }
  return final;
}

// Text -----------------------------------------------------------------------------

std::wstring Hyperlink::PlainText() const {
  std::wstring s;
  for (auto& i : inlines_) s += i->PlainText();
  return s;
}
void Hyperlink::Activate() {
  // Click handlers run before the address is opened. A link without a URI raises Click and nothing
  // more.
  Click.Raise(self(this), {});
  if (!uri_.empty()) LaunchUri(uri_);
}
void SetUriLauncher(std::function<void(const std::wstring&)> launcher) { Launcher() = std::move(launcher); }
void LaunchUri(const std::wstring& uri) {
  // Without a launcher set, opening a URI does nothing.
  if (auto& l = Launcher()) l(uri);
}

std::wstring TextBlock::Text() const {
  std::wstring s;
  for (auto& i : inlines_) s += i->PlainText();
  return s;
}
// Replaces the inlines, including formatted runs and links, by a single run. An empty string still
// leaves one empty run.
void TextBlock::Text(std::wstring t) {
  inlines_.clear();
  inlines_.push_back(make<Run>(std::move(t)));
}

TextMeasurer::~TextMeasurer() = default;

namespace {
// Kept per thread, so a layout pass on one thread does not change how another measures text. Null
// means the fixed measurer.
thread_local const TextMeasurer* g_measurer = nullptr;
}  // namespace

double FixedTextMeasurer::Width(const std::wstring& line, const TextStyle& style) const {
  return line.size() * TextMetrics::CharWidth(style.Family, style.Size);
}
const FixedTextMeasurer& FixedTextMeasurer::Instance() {
  static const FixedTextMeasurer m;
  return m;
}
// Scopes may nest: each remembers the measurer it replaced and puts it back. The address is
// stored, not a copy, so the measurer must outlive the scope, and scopes must end in reverse order
// on the thread that opened them.
ScopedTextMeasurer::ScopedTextMeasurer(const TextMeasurer& m) : previous_(g_measurer) { g_measurer = &m; }
ScopedTextMeasurer::~ScopedTextMeasurer() { g_measurer = previous_; }

const TextMeasurer& TextMetrics::Current() { return g_measurer ? *g_measurer : FixedTextMeasurer::Instance(); }
// Widths are a fixed fraction of the font size for any character, which makes layout repeatable:
// ten characters at size 14 are 70 wide, or 77 in Consolas.
double TextMetrics::CharWidth(const std::wstring& family, double fontSize) {
  if (family == L"Consolas") return fontSize * 0.55;
  if (family == L"Segoe Fluent Icons") return fontSize;
  return fontSize * 0.5;
}
double TextMetrics::LineHeight(double fontSize) { return Current().LineHeight({L"", fontSize}); }
double TextMetrics::Width(const std::wstring& line, const TextStyle& style) { return Current().Width(line, style); }

// Returns offsets into the text, not copies, so callers can map a line back to its characters.
// With room for four equal characters, "aa bbb c" gives {0, 2}, {3, 3} and {7, 1}. Empty text
// gives one empty line, and a trailing newline adds one. An infinite width breaks at newlines
// only.
std::vector<TextMetrics::LineRange> TextMetrics::WrapRanges(const std::wstring& text, const TextStyle& style,
                                                            double width, bool wrap) {
  std::vector<LineRange> out;
  const TextMeasurer& m = Current();
  bool wrapping = wrap && std::isfinite(width);
  // The small tolerance keeps rounding from wrapping a line offered exactly the width it was
  // measured at.
  auto fits = [&](size_t start, size_t len) { return m.Width(text.substr(start, len), style) <= width + 0.01; };
  size_t start = 0;
  while (true) {
    size_t nl = text.find(L'\n', start);
    size_t end = nl == std::wstring::npos ? text.size() : nl;
    if (!wrapping) {
      out.push_back({start, end - start});
    } else {
      // Greedy word wrap: the line [lineStart, lineEnd) grows by whole words;
      // the space where a line breaks belongs to neither line.
      size_t lineStart = start, lineEnd = start;
      bool lineEmpty = true;
      size_t i = start;  // where the next word starts
      while (true) {
        size_t sp = text.find(L' ', i);
        // A space past the newline belongs to a later paragraph, so the word is cut off at this
        // paragraph's end.
        if (sp == std::wstring::npos || sp > end) sp = end;
        if (lineEmpty) {
          // The first word of a line; one longer than a line is cut where it
          // stops fitting (at least one character a line).
          size_t w = i;
          while (sp > w && !fits(w, sp - w)) {
            // Starting at one character guarantees progress even when not one fits. With room for
            // four, a word of ten becomes lines of 4 and 4, and the remaining 2 start a line that
            // following words can join.
            size_t n = 1;
            while (w + n < sp && fits(w, n + 1)) ++n;
            out.push_back({w, n});
            w += n;
          }
          lineStart = w;
          lineEnd = sp;
          lineEmpty = false;
        } else if (fits(lineStart, sp - lineStart)) {
          lineEnd = sp;
        } else {
          out.push_back({lineStart, lineEnd - lineStart});
          lineEmpty = true;
          // The position stays on the same word, so the next round takes it as the first word of a
          // line and cuts it if it is too long.
          continue;  // the word starts the next line
        }
        if (sp == end) break;
        i = sp + 1;
      }
      out.push_back({lineStart, lineEnd - lineStart});
    }
    if (nl == std::wstring::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::wstring> TextMetrics::Wrap(const std::wstring& text, const std::wstring& family, double fontSize,
                                            double width, bool wrap, xaml::FontWeight weight) {
  std::vector<std::wstring> out;
  for (auto& r : WrapRanges(text, {family, fontSize, weight}, width, wrap))
    out.push_back(text.substr(r.Start, r.Length));
  return out;
}

namespace {
// The style a text block is measured with: a bold run widens the text, so the
// heaviest weight among the inlines is taken (never narrower than drawn).
FontWeight HeaviestWeight(const std::vector<Ref<Inline>>& inlines, FontWeight base) {
  FontWeight w = base;
  for (auto& i : inlines) {
    if (i->FontWeight_ && i->FontWeight_->Weight > w.Weight) w = *i->FontWeight_;
    // Links hold inlines of their own, so the search goes into them with the heaviest weight found
    // so far.
    if (auto h = as<Hyperlink>(i)) w = HeaviestWeight(h->Inlines(), w);
  }
  return w;
}
}  // namespace

TextStyle TextBlock::MeasureStyle() const { return {family_, fontSize_, HeaviestWeight(inlines_, weight_)}; }

Size TextBlock::MeasureOverride(Size available) {
  Size inner = Deflate(available, padding_);
  bool wrap = wrapping_ != xaml::TextWrapping::NoWrap;
  TextStyle style = MeasureStyle();
  std::wstring text = Text();
  auto lines = TextMetrics::WrapRanges(text, style, inner.Width, wrap);
  // Lines beyond the limit count for neither height nor width; a limit of zero means no limit.
  // Five lines with MaxLines 2 make the block two lines high.
  if (maxLines_ > 0 && lines.size() > static_cast<size_t>(maxLines_)) lines.resize(maxLines_);
  double w = 0;
  for (auto& l : lines) w = std::max(w, TextMetrics::Width(text.substr(l.Start, l.Length), style));
  lines_ = static_cast<int32_t>(lines.size());
  return {w + padding_.Left + padding_.Right,
          lines.size() * TextMetrics::Current().LineHeight(style) + padding_.Top + padding_.Bottom};
}
Size TextBlock::ArrangeOverride(Size final) {
  double natural = 0;
  bool wrap = wrapping_ != xaml::TextWrapping::NoWrap;
  double width = std::max(0.0, final.Width - padding_.Left - padding_.Right);
  TextStyle style = MeasureStyle();
  std::wstring text = Text();
  // The text is wrapped again because the final width can differ from the measured one, which
  // changes the line count and whether the text is trimmed.
  auto lines = TextMetrics::WrapRanges(text, style, width, wrap);
  for (auto& l : lines) natural = std::max(natural, TextMetrics::Width(text.substr(l.Start, l.Length), style));
  // Lines past MaxLines are trimmed too: the last one shown ends in the ellipsis.
  const bool linesCut = maxLines_ > 0 && lines.size() > static_cast<size_t>(maxLines_);
  trimmed_ = trimming_ != xaml::TextTrimming::None && (natural > width + 0.01 || linesCut);
  lines_ = static_cast<int32_t>(linesCut ? static_cast<size_t>(maxLines_) : lines.size());
  return final;
}

// Tooltips and content text -------------------------------------------------------

void ToolTipService::SetToolTip(const Ref<UIElement>& e, Ref<Object> tip) {
  // The tip is stored on the element itself; an element that is not a FrameworkElement has no
  // place for one, so the call does nothing and GetToolTip returns null.
  if (auto fe = as<FrameworkElement>(e)) fe->ToolTip_ = std::move(tip);
}
Ref<Object> ToolTipService::GetToolTip(const Ref<UIElement>& e) {
  auto fe = as<FrameworkElement>(e);
  return fe ? fe->ToolTip_ : nullptr;
}
std::wstring ToolTipService::GetToolTipText(const Ref<UIElement>& e) { return ContentToText(GetToolTip(e)); }

// Tries a boxed string, then a boxed number, then a text block; other content gives an empty
// string. Numbers use %g, which drops trailing zeros and keeps six significant digits: 2.50 shows
// as 2.5 and 1234567 as 1.23457e+06.
std::wstring ContentToText(const Ref<Object>& content) {
  if (!content) return {};
  if (auto s = unbox_string(content)) return *s;
  if (auto d = unbox_double(content)) {
    wchar_t buf[64];
    std::swprintf(buf, 64, L"%g", *d);
    return buf;
  }
  if (auto t = as<TextBlock>(content)) return t->Text();
  return {};
}

}  // namespace pelora::platform::xaml
