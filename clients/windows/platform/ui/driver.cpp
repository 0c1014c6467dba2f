/*
 * Searches element trees, acts on them as a user would, and writes them out as text. Searches and
 * text collection run over the flat list from Walk, while the dump recurses by itself to keep the
 * depth. Simulated input either calls an element's Perform methods or raises its events directly.
 * Pointer buttons and position live in one state shared by the whole process, and key state lives
 * in the keyboard module, so both carry over from one call to the next until they are changed or
 * reset.
 */
#include "platform/ui/driver.h"

#include <cstdio>
#include <sstream>

#include "platform/keyboard_hook.h"

namespace pelora::platform::xaml::testing {

namespace {

// Visits parents before children, in child order. With shownOnly, a hidden element drops its whole
// subtree, so its descendants are not asked about their own visibility. Ancestors of the starting
// element are not checked.
void WalkInto(const Ref<UIElement>& e, bool shownOnly, std::vector<Ref<UIElement>>& out) {
  if (!e) return;
  if (shownOnly && !e->IsVisible()) return;
  out.push_back(e);
  for (auto& c : e->Children_()) WalkInto(c, shownOnly, out);
}

// Climbs to the element without a parent. For a button inside an open flyout Click expects this to
// be the flyout's presenter. The argument must not be null.
Ref<UIElement> TopOf(const Ref<UIElement>& e) {
  auto t = e;
  while (auto p = t->Parent()) t = p;
  return t;
}

// %g keeps six significant digits and drops trailing zeros: 12.0 gives 12 and 0.5 stays 0.5, but
// 1234567 gives 1.23457e+06. Values that differ only beyond the sixth digit look the same in a
// dump.
std::wstring Num(double v) {
  wchar_t buf[64];
  std::swprintf(buf, 64, L"%g", v);
  return buf;
}
// Four equal sides shrink to one number; otherwise the order is left, top, right, bottom, so {8,
// 4, 8, 4} gives 8,4,8,4.
std::wstring Thick(Thickness t) {
  if (t.Left == t.Top && t.Top == t.Right && t.Right == t.Bottom) return Num(t.Left);
  return Num(t.Left) + L"," + Num(t.Top) + L"," + Num(t.Right) + L"," + Num(t.Bottom);
}
bool Zero(Thickness t) { return t == Thickness{}; }
// Shortened like Thick; four differing corners run clockwise from the top left.
std::wstring Radius(CornerRadius r) {
  if (r.TopLeft == r.TopRight && r.TopRight == r.BottomRight && r.BottomRight == r.BottomLeft) return Num(r.TopLeft);
  return Num(r.TopLeft) + L"," + Num(r.TopRight) + L"," + Num(r.BottomRight) + L"," + Num(r.BottomLeft);
}
// Only solid brushes have a single colour to print, so other kinds show their type name.
std::wstring BrushText(const Ref<Brush>& b) {
  if (!b) return L"null";
  if (auto c = BrushColor(b)) return ColorText(*c);
  return b->TypeName();
}
// Keeps each element on one dump line by escaping newlines. Characters of the Unicode private use
// area, where icon fonts place their glyphs, are written as code points because they have no
// readable form: 0xE001 becomes U+E001.
std::wstring Quote(const std::wstring& s) {
  std::wstring out = L"\"";
  for (wchar_t c : s) {
    if (c == L'\n')
      out += L"\\n";
    else if (c == L'"')
      out += L"\\\"";
    else if (c >= 0xE000 && c <= 0xF8FF) {
      wchar_t buf[16];
      std::swprintf(buf, 16, L"U+%04X", static_cast<unsigned>(c));
      out += buf;
    } else
      out += c;
  }
  return out + L"\"";
}
// A star length of 1 prints as * and one of 2 as 2*. The value of an auto length carries no
// meaning and is not printed.
std::wstring Length(GridLength g) {
  switch (g.GridUnitType) {
    case GridUnitType::Auto:
      return L"auto";
    case GridUnitType::Pixel:
      return Num(g.Value);
    default:
      return g.Value == 1 ? L"*" : Num(g.Value) + L"*";
  }
}
const wchar_t* HText(HorizontalAlignment a) {
  switch (a) {
    case HorizontalAlignment::Left:
      return L"Left";
    case HorizontalAlignment::Center:
      return L"Center";
    case HorizontalAlignment::Right:
      return L"Right";
    default:
      return L"Stretch";
  }
}
const wchar_t* VText(VerticalAlignment a) {
  switch (a) {
    case VerticalAlignment::Top:
      return L"Top";
    case VerticalAlignment::Center:
      return L"Center";
    case VerticalAlignment::Bottom:
      return L"Bottom";
    default:
      return L"Stretch";
  }
}

// Writes a property only when it differs from null or zero, so a missing mark in the dump means
// the default, not an unknown value.
void PanelProps(const Panel& p, std::wostringstream& o) {
  if (p.Background()) o << L" bg=" << BrushText(p.Background());
  if (p.BorderBrush()) o << L" border=" << BrushText(p.BorderBrush());
  if (!Zero(p.BorderThickness())) o << L" bt=" << Thick(p.BorderThickness());
  if (!(p.CornerRadius() == CornerRadius{})) o << L" radius=" << Radius(p.CornerRadius());
  if (!Zero(p.Padding())) o << L" padding=" << Thick(p.Padding());
}

// Follows the same rule as PanelProps, with 14 and Normal taken as the font defaults. If the
// defaults of Control change, these comparisons must change too, or every control line gains a
// mark.
void ControlProps(const Control& c, std::wostringstream& o) {
  if (!c.IsEnabled()) o << L" disabled";
  if (!Zero(c.Padding())) o << L" padding=" << Thick(c.Padding());
  if (!Zero(c.BorderThickness())) o << L" bt=" << Thick(c.BorderThickness());
  if (!(c.CornerRadius() == CornerRadius{})) o << L" radius=" << Radius(c.CornerRadius());
  if (c.Background()) o << L" bg=" << BrushText(c.Background());
  if (c.Foreground()) o << L" fg=" << BrushText(c.Foreground());
  if (c.BorderBrush()) o << L" border=" << BrushText(c.BorderBrush());
  if (c.FontSize() != 14) o << L" size=" << Num(c.FontSize());
  if (!(c.FontWeight() == FontWeights::Normal)) o << L" weight=" << FontWeightText(c.FontWeight());
  if (!c.FontFamily().empty()) o << L" font=" << Quote(c.FontFamily());
  // Buttons centre their content by default, other controls put it left.
  auto defaultContent = dynamic_cast<const Button*>(&c) ? HorizontalAlignment::Center : HorizontalAlignment::Left;
  if (c.HorizontalContentAlignment() != defaultContent) o << L" hcontent=" << HText(c.HorizontalContentAlignment());
}

// Builds the text for one element without its children: type and name, then what is particular to
// the type, then layout, then state. The type tests form one else-if chain, so the first match
// wins and a derived type has to come before its base.
std::wstring Line(const Ref<UIElement>& e) {
  std::wostringstream o;
  o << e->TypeName();
  auto fe = as<FrameworkElement>(e);
  if (fe) {
    if (!fe->Name().empty()) o << L" #" << fe->Name();
  }
  // Type-specific properties first: they say what the element is.
  if (auto t = as<TextBlock>(e)) {
    o << L" " << Quote(t->Text());
    o << L" size=" << Num(t->FontSize());
    if (!(t->FontWeight() == FontWeights::Normal)) o << L" weight=" << FontWeightText(t->FontWeight());
    if (!t->FontFamily().empty()) o << L" font=" << Quote(t->FontFamily());
    if (t->Foreground()) o << L" fg=" << BrushText(t->Foreground());
    if (t->TextWrapping() != TextWrapping::NoWrap) o << L" wrap";
    if (t->TextTrimming() != TextTrimming::None) o << L" trim";
    if (t->IsTextSelectionEnabled()) o << L" selectable";
    if (t->TextAlignment() == TextAlignment::Center) o << L" align=Center";
    if (t->TextAlignment() == TextAlignment::Right) o << L" align=Right";
    // Only hyperlinks are listed separately, each as its text and target.
    for (auto& i : t->Inlines())
      if (auto h = as<Hyperlink>(i)) o << L" link=" << Quote(h->PlainText()) << L"->" << Quote(h->NavigateUri());
  } else if (auto i = as<FontIcon>(e)) {
    o << L" " << Quote(i->Glyph()) << L" size=" << Num(i->FontSize());
    // Grid and StackPanel are tested before Panel because they are panels themselves; the plain
    // Panel branch would otherwise take them and lose their own properties.
    if (i->Foreground()) o << L" fg=" << BrushText(i->Foreground());
  } else if (auto g = as<Grid>(e)) {
    if (!g->ColumnDefinitions().empty()) {
      o << L" cols=";
      // The separator is written before each entry but the first, giving for example
      // cols=auto,*,120.
      for (size_t k = 0; k < g->ColumnDefinitions().size(); ++k)
        o << (k ? L"," : L"") << Length(g->ColumnDefinitions()[k]->Width());
    }
    if (!g->RowDefinitions().empty()) {
      o << L" rows=";
      for (size_t k = 0; k < g->RowDefinitions().size(); ++k)
        o << (k ? L"," : L"") << Length(g->RowDefinitions()[k]->Height());
    }
    if (g->ColumnSpacing() != 0) o << L" colspacing=" << Num(g->ColumnSpacing());
    if (g->RowSpacing() != 0) o << L" rowspacing=" << Num(g->RowSpacing());
    PanelProps(*g, o);
  } else if (auto s = as<StackPanel>(e)) {
    if (s->Orientation() == Orientation::Horizontal) o << L" horizontal";
    if (s->Spacing() != 0) o << L" spacing=" << Num(s->Spacing());
    PanelProps(*s, o);
  } else if (auto p = as<Panel>(e)) {
    PanelProps(*p, o);
  } else if (auto b = as<Border>(e)) {
    if (b->Background()) o << L" bg=" << BrushText(b->Background());
    if (b->BorderBrush()) o << L" border=" << BrushText(b->BorderBrush());
    if (!Zero(b->BorderThickness())) o << L" bt=" << Thick(b->BorderThickness());
    if (!(b->CornerRadius() == CornerRadius{})) o << L" radius=" << Radius(b->CornerRadius());
    if (!Zero(b->Padding())) o << L" padding=" << Thick(b->Padding());
  } else if (auto sh = as<Shape>(e)) {
    if (sh->Fill()) o << L" fill=" << BrushText(sh->Fill());
    if (sh->Stroke()) o << L" stroke=" << BrushText(sh->Stroke());
  } else if (auto img = as<Image>(e)) {
    if (img->Source()) o << L" source=" << img->Source()->TypeName() << L":" << Quote(img->Source()->UriSource());
  } else if (auto c = as<Control>(e)) {
    // A dialog is described by its title, buttons and theme. Other content controls show their
    // content here only when it is a boxed text.
    if (auto d = as<ContentDialog>(e)) {
      o << L" title=" << Quote(ContentToText(d->Title()));
      if (!d->PrimaryButtonText().empty()) o << L" primary=" << Quote(d->PrimaryButtonText());
      if (!d->SecondaryButtonText().empty()) o << L" secondary=" << Quote(d->SecondaryButtonText());
      if (!d->CloseButtonText().empty()) o << L" close=" << Quote(d->CloseButtonText());
      if (d->DefaultButton() == ContentDialogButton::Primary) o << L" default=primary";
      if (d->RequestedTheme() != ElementTheme::Default)
        o << L" theme=" << (d->RequestedTheme() == ElementTheme::Light ? L"Light" : L"Dark");
    } else if (auto cc = as<ContentControl>(e); cc && unbox_string(cc->Content())) {
      o << L" " << Quote(cc->ContentText());
    }
    // From here the tests are independent, not a chain, so a control that matches several types
    // gets the marks of each. IsChecked is optional, and its empty state is printed as null.
    if (auto tb = as<ToggleButton>(e))
      o << L" checked=" << (tb->IsChecked() ? (*tb->IsChecked() ? L"true" : L"false") : L"null");
    if (auto r = as<RadioButton>(e); r && !r->GroupName().empty()) o << L" group=" << Quote(r->GroupName());
    if (auto ts = as<ToggleSwitch>(e)) o << L" on=" << (ts->IsOn() ? L"true" : L"false");
    if (auto tx = as<TextBox>(e)) {
      o << L" text=" << Quote(tx->Text());
      if (tx->IsReadOnly()) o << L" readonly";
    }
    // Prints only the number of characters, so the password itself does not end up in a dump.
    if (auto pw = as<PasswordBox>(e)) o << L" password=" << pw->Password().size();
    if (auto tc = as<TextControl>(e); tc && !tc->PlaceholderText().empty())
      o << L" placeholder=" << Quote(tc->PlaceholderText());
    if (auto cb = as<ComboBox>(e)) {
      o << L" items=[";
      for (size_t k = 0; k < cb->Items().size(); ++k) o << (k ? L"," : L"") << Quote(ContentToText(cb->Items()[k]));
      o << L"] selected=" << cb->SelectedIndex();
    }
    if (auto pp = as<PersonPicture>(e))
      o << L" name=" << Quote(pp->DisplayName()) << L" initials=" << Quote(pp->ShownInitials());
    if (auto pr = as<ProgressRing>(e)) o << (pr->IsActive() ? L" active" : L" inactive");
    if (auto mi = as<MenuFlyoutItem>(e)) o << L" " << Quote(mi->Text());
    if (auto sv = as<ScrollViewer>(e)) {
      // The two directions have opposite unmarked states: horizontal scrolling is noted when it is
      // on, vertical scrolling when it is off.
      if (sv->HorizontalScrollBarVisibility() != ScrollBarVisibility::Disabled) o << L" hscroll";
      if (sv->VerticalScrollBarVisibility() == ScrollBarVisibility::Disabled) o << L" novscroll";
    }
    if (auto btn = as<Button>(e); btn && btn->Flyout()) o << L" flyout=" << btn->Flyout()->TypeName();
    if (auto st = c->Style(); st && !st->Key().empty()) o << L" style=" << st->Key();
    // Dialogs leave out the general control properties; their own branch above has already written
    // what the dump shows of them.
    if (!as<ContentDialog>(e)) ControlProps(*c, o);
  }
  if (fe) {
    // NaN stands for a size that was not set, and a limit that is not finite for no limit. NaN
    // compares unequal to everything, itself included, hence isnan instead of a comparison.
    if (!std::isnan(fe->Width())) o << L" w=" << Num(fe->Width());
    if (!std::isnan(fe->Height())) o << L" h=" << Num(fe->Height());
    if (fe->MinWidth() != 0) o << L" minw=" << Num(fe->MinWidth());
    if (fe->MinHeight() != 0) o << L" minh=" << Num(fe->MinHeight());
    if (std::isfinite(fe->MaxWidth())) o << L" maxw=" << Num(fe->MaxWidth());
    if (std::isfinite(fe->MaxHeight())) o << L" maxh=" << Num(fe->MaxHeight());
    if (!Zero(fe->Margin())) o << L" margin=" << Thick(fe->Margin());
    // The default alignment is asked of the element because it can differ by type. Dialogs are
    // left out here and for the vertical alignment.
    if (fe->HorizontalAlignment() != fe->DefaultHorizontalAlignment() && !as<ContentDialog>(e))
      o << L" h-align=" << HText(fe->HorizontalAlignment());
    if (fe->VerticalAlignment() != fe->DefaultVerticalAlignment() && !as<ContentDialog>(e))
      o << L" v-align=" << VText(fe->VerticalAlignment());
    if (fe->GridRow_ != 0) o << L" row=" << fe->GridRow_;
    if (fe->GridColumn_ != 0) o << L" col=" << fe->GridColumn_;
    if (fe->GridRowSpan_ != 1) o << L" rowspan=" << fe->GridRowSpan_;
    if (fe->GridColumnSpan_ != 1) o << L" colspan=" << fe->GridColumnSpan_;
    // The dialog branch has already written the theme, so repeating it here would print it twice.
    if (fe->RequestedTheme() != ElementTheme::Default && !as<ContentDialog>(e))
      o << L" theme=" << (fe->RequestedTheme() == ElementTheme::Light ? L"Light" : L"Dark");
    if (auto tip = ToolTipService::GetToolTipText(e); !tip.empty()) o << L" tooltip=" << Quote(tip);
    if (fe->HasResources() && fe->Resources()->Size() > 0) o << L" res=" << fe->Resources()->Size();
  }
  if (e->Opacity() != 1) o << L" opacity=" << Num(e->Opacity());
  if (!e->IsHitTestVisible()) o << L" nohit";
  // Appears only in dumps of the full tree, as DumpInto skips hidden elements when shownOnly is
  // set.
  if (!e->IsVisible()) o << L" collapsed";
  return o.str();
}

// Each level indents by two spaces. A button's flyout is not reached through the child loop, so it
// gets a label line one level below the button and its presenter one level below that. It is
// listed whether or not it is open, as long as it has a presenter.
void DumpInto(const Ref<UIElement>& e, int depth, bool shownOnly, std::wostringstream& o) {
  if (!e || (shownOnly && !e->IsVisible())) return;
  o << std::wstring(depth * 2, L' ') << Line(e) << L"\n";
  for (auto& c : e->Children_()) DumpInto(c, depth + 1, shownOnly, o);
  if (auto b = as<Button>(e); b && b->Flyout() && b->Flyout()->Presenter()) {
    o << std::wstring((depth + 1) * 2, L' ') << L"(flyout " << b->Flyout()->TypeName() << L")\n";
    DumpInto(b->Flyout()->Presenter(), depth + 2, shownOnly, o);
  }
}

}  // namespace

// The result is a snapshot that holds references, so callers may run code that changes the tree
// while they go through it.
std::vector<Ref<UIElement>> Walk(const Ref<UIElement>& root, bool shownOnly) {
  std::vector<Ref<UIElement>> out;
  WalkInto(root, shownOnly, out);
  return out;
}

// Content comes first, then open flyouts, then the dialog. A flyout without a presenter is
// skipped, and a null root gives an empty list.
std::vector<Ref<UIElement>> ShownRoots(const Ref<XamlRoot>& root) {
  std::vector<Ref<UIElement>> out;
  if (!root) return out;
  if (auto c = root->Content()) out.push_back(c);
  for (auto& f : root->OpenFlyouts())
    if (auto p = f->Presenter()) out.push_back(p);
  if (auto d = root->OpenDialog()) out.push_back(d);
  return out;
}

// An empty predicate matches every element.
std::vector<Ref<UIElement>> FindAll(const Ref<UIElement>& root, const Predicate& p, bool shownOnly) {
  std::vector<Ref<UIElement>> out;
  for (auto& e : Walk(root, shownOnly))
    if (!p || p(e)) out.push_back(e);
  return out;
}
// Returns the first match in Walk order, so a parent wins over its descendants. An empty predicate
// gives the root itself, if Walk includes it.
Ref<UIElement> Find(const Ref<UIElement>& root, const Predicate& p, bool shownOnly) {
  for (auto& e : Walk(root, shownOnly))
    if (!p || p(e)) return e;
  return nullptr;
}

// Gives the text an element carries itself, without looking into its children. Dialogs are tested
// before content controls so that they answer with their title. A content control holding
// something other than a boxed text gives an empty text, and so does a password box, whose
// characters are not read here.
std::wstring OwnText(const Ref<UIElement>& e) {
  if (auto t = as<TextBlock>(e)) return t->Text();
  if (auto d = as<ContentDialog>(e)) return ContentToText(d->Title());
  if (auto c = as<ContentControl>(e)) return unbox_string(c->Content()).value_or(L"");
  if (auto m = as<MenuFlyoutItem>(e)) return m->Text();
  if (auto t = as<TextBox>(e)) return t->Text();
  return {};
}

std::wstring AllText(const Ref<UIElement>& e, const std::wstring& separator) {
  std::wstring out;
  for (auto& x : Walk(e, true)) {
    auto t = OwnText(x);
    if (t.empty()) continue;
    // Testing the collected text, not the position, keeps elements without text from leaving stray
    // separators.
    if (!out.empty()) out += separator;
    out += t;
  }
  return out;
}

// The comparison is exact and covers shown elements only.
Ref<UIElement> FindByText(const Ref<UIElement>& root, const std::wstring& text) {
  return Find(
      root, [&](const Ref<UIElement>& e) { return OwnText(e) == text; }, true);
}

// A button matches by its own text or by that of any shown element inside it, so one with an icon
// and a TextBlock is found by the TextBlock's label. The first button in Walk order wins. Whether
// it is enabled is not considered.
Ref<ButtonBase> FindButton(const Ref<UIElement>& root, const std::wstring& label) {
  for (auto& e : Walk(root, true)) {
    auto b = as<ButtonBase>(e);
    if (!b) continue;
    if (OwnText(b) == label) return b;
    for (auto& x : Walk(b, true))
      if (x != b && OwnText(x) == label) return b;
  }
  return nullptr;
}

bool Click(const Ref<ButtonBase>& b) {
  if (!b) throw hresult_invalid_argument(L"No button to click.");
  // Clicking outside an open flyout closes it, so every flyout except the one holding the button
  // is hidden. This comes before the click, so that a flyout opened by the click's own handler
  // stays open.
  if (auto root = b->XamlRoot()) {
    auto top = TopOf(b);
    for (auto& f : root->OpenFlyouts())
      if (f->Presenter() != top) f->Hide();
  }
  return b->PerformClick();
}

// A missing button raises instead of returning false, which keeps it apart from a click that
// PerformClick reports as not done.
bool ClickButton(const Ref<UIElement>& root, const std::wstring& label) {
  auto b = FindButton(root, label);
  if (!b) throw hresult_error(E_NOT_FOUND, L"No shown button \"" + label + L"\".");
  return Click(b);
}

// Looks through the open flyouts only. False means either that no shown item has this label or
// that PerformClick returned false; unlike ClickButton, a missing label does not raise. The root
// must not be null.
bool ClickMenuItem(const Ref<XamlRoot>& root, const std::wstring& label) {
  for (auto& f : root->OpenFlyouts()) {
    for (auto& e : Walk(f->Presenter(), true)) {
      if (auto m = as<MenuFlyoutItem>(e); m && m->Text() == label) return m->PerformClick();
    }
  }
  return false;
}

bool Type(const Ref<TextControl>& field, const std::wstring& text) {
  if (!field) throw hresult_invalid_argument(L"No field to type into.");
  return field->PerformType(text);
}

// A toggle button goes through Click, so it also closes other flyouts; a switch is toggled
// directly.
bool Toggle(const Ref<UIElement>& e) {
  if (auto s = as<ToggleSwitch>(e)) return s->PerformToggle();
  if (auto t = as<ToggleButton>(e)) return Click(t);
  throw hresult_invalid_argument(L"Not a toggle.");
}

namespace {
// The pointer can rest only on what shows: each scroller the element sits in
// scrolls it into view first, as a user would before pointing at it (the
// next layout moves it there).
void BringIntoView(const Ref<UIElement>& e) {
  auto fe = as<FrameworkElement>(e);
  if (!fe) return;
  for (auto p = e->Parent(); p; p = p->Parent()) {
    auto sv = as<ScrollViewer>(p);
    // Ancestors that are not scrollers, or have nothing to scroll, are passed over, but the climb
    // goes on because an outer one may still need to move.
    if (!sv || sv->ScrollableHeight() <= 0) continue;
    // Converts to the scroller's content coordinates. An element at 700 in a scroller at 100 that
    // is scrolled by 50 has its top at 650.
    const double top = e->OffsetInRoot().Y - sv->OffsetInRoot().Y + sv->VerticalOffset();
    const double bottom = top + fe->ActualHeight(), view = sv->ViewportHeight();
    // Scrolls only as far as needed. With top 650, height 40, offset 50 and a view of 400, the
    // bottom at 690 lies past 450, so the new offset is 290. For an element of height 500 the
    // bottom rule would give 750 and cut off its top, so min picks 650.
    if (top < sv->VerticalOffset())
      sv->ChangeView(std::nullopt, top);
    else if (bottom > sv->VerticalOffset() + view)
      sv->ChangeView(std::nullopt, std::min(top, bottom - view));
  }
}
}  // namespace

bool Hover(const Ref<UIElement>& e) {
  if (!e || !e->IsShownInTree()) return false;
  BringIntoView(e);
  e->PointerEntered.Raise(e, {});
  auto root = e->XamlRoot();
  if (!root) return false;
  // Read after PointerEntered, so a tooltip that a handler sets on entry counts. Without a tooltip
  // the owner is cleared, which ends the one shown for an earlier element.
  bool tip = ToolTipService::GetToolTip(e) != nullptr;
  root->SetToolTipOwner(tip ? e : nullptr);
  return tip;
}

namespace {
// The array is indexed by the numeric value of MouseButton, and PointerArgs reads the slots as
// left, middle, right, X1, X2. The enumerators have to keep that order.
struct PointerState {
  bool buttons[5] = {};
  Point last{};
};
PointerState& pointer() {
  static PointerState p;
  return p;
}
// Copies the buttons held at the moment of the call, so callers update the state first. The list
// of intermediate points always holds at least the current position.
PointerRoutedEventArgs PointerArgs(Point at) {
  auto& p = pointer();
  PointerRoutedEventArgs a;
  a.Position = at;
  a.LeftButton = p.buttons[0];
  a.MiddleButton = p.buttons[1];
  a.RightButton = p.buttons[2];
  a.XButton1 = p.buttons[3];
  a.XButton2 = p.buttons[4];
  a.IntermediatePoints = {at};
  return a;
}
// The hook chain runs first, and a key it takes changes neither the key state nor the focused
// element. True means that an element received the event; with no focus the result is false
// although the key state was updated.
bool Key(const Ref<XamlRoot>& root, int32_t vk, bool down, bool injected) {
  if (keyboard::RunHookChain_(vk, down, injected)) return false;
  // Must be read before SetKeyDown_ overwrites it. A second press without a release in between is
  // a repeat; a release never is.
  const bool wasDown = keyboard::GetKeyStateForCurrentThread(vk) == keyboard::CoreVirtualKeyStates::Down;
  keyboard::SetKeyDown_(vk, down);
  auto target = root ? root->FocusedElement() : nullptr;
  if (!target) return false;
  KeyRoutedEventArgs args;
  args.Key = vk;
  args.IsRepeat = down && wasDown;
  (down ? target->KeyDown : target->KeyUp).Raise(target, args);
  return true;
}
}  // namespace

bool KeyDown(const Ref<XamlRoot>& root, int32_t virtualKey, bool injected) {
  return Key(root, virtualKey, true, injected);
}
bool KeyUp(const Ref<XamlRoot>& root, int32_t virtualKey, bool injected) {
  return Key(root, virtualKey, false, injected);
}
// Reads the state that Key writes, so a press taken by the hook chain is not recorded by it.
bool IsKeyDown(int32_t virtualKey) {
  return keyboard::GetKeyStateForCurrentThread(virtualKey) == keyboard::CoreVirtualKeyStates::Down;
}

void MovePointer(const Ref<UIElement>& e, Point to, const std::vector<Point>& passed) {
  if (!e) return;
  auto args = PointerArgs(to);
  if (!passed.empty()) {
    args.IntermediatePoints = {to};
    // Intermediate points run from newest to oldest: passed points a, b and target c give c, b, a.
    for (auto it = passed.rbegin(); it != passed.rend(); ++it) args.IntermediatePoints.push_back(*it);
  }
  // Stored before the event, so a press or release made from a handler already uses the new
  // position.
  pointer().last = to;
  e->PointerMoved.Raise(e, args);
}

void PressPointer(const Ref<UIElement>& e, MouseButton button) {
  if (!e) return;
  // Set before the arguments are built, so the event shows the button as held. A null element
  // returns earlier and leaves the state unchanged.
  pointer().buttons[static_cast<int>(button)] = true;
  e->PointerPressed.Raise(e, PointerArgs(pointer().last));
}

void ReleasePointer(const Ref<UIElement>& e, MouseButton button) {
  if (!e) return;
  // Cleared first, so the event no longer lists the released button, while others still held
  // remain listed.
  pointer().buttons[static_cast<int>(button)] = false;
  e->PointerReleased.Raise(e, PointerArgs(pointer().last));
}

// Uses the last moved-to position and the buttons held, and changes neither.
void Wheel(const Ref<UIElement>& e, int32_t delta, bool horizontal) {
  if (!e) return;
  auto args = PointerArgs(pointer().last);
  args.WheelDelta = delta;
  args.IsHorizontalMouseWheel = horizontal;
  e->PointerWheelChanged.Raise(e, args);
}

void LoseFocus(const Ref<XamlRoot>& root) {
  if (root) root->SetFocused(nullptr);
}

// Releases all buttons and puts the position back to 0, 0 without raising events. Key state is
// kept elsewhere and is not touched.
void ResetPointer() { pointer() = PointerState{}; }

Ref<ContentDialog> OpenDialog(const Ref<XamlRoot>& root) { return root ? root->OpenDialog() : nullptr; }

bool AnswerDialog(const Ref<XamlRoot>& root, ContentDialogButton b) {
  auto d = OpenDialog(root);
  return d && d->PressButton(b);
}
// An unused button has an empty text, so without the empty checks an empty label would press it.
// If two buttons share a label, the order primary, secondary, close decides.
bool AnswerDialog(const Ref<XamlRoot>& root, const std::wstring& label) {
  auto d = OpenDialog(root);
  if (!d) return false;
  if (!label.empty() && label == d->PrimaryButtonText()) return d->PressButton(ContentDialogButton::Primary);
  if (!label.empty() && label == d->SecondaryButtonText()) return d->PressButton(ContentDialogButton::Secondary);
  if (!label.empty() && label == d->CloseButtonText()) return d->PressButton(ContentDialogButton::Close);
  return false;
}

// Keeps duplicates and tree order, with one entry for each element that has a text.
std::vector<std::wstring> VisibleTexts(const Ref<UIElement>& root) {
  std::vector<std::wstring> out;
  for (auto& e : Walk(root, true))
    if (auto t = OwnText(e); !t.empty()) out.push_back(t);
  return out;
}
std::vector<std::wstring> VisibleTexts(const Ref<XamlRoot>& root) {
  std::vector<std::wstring> out;
  for (auto& r : ShownRoots(root))
    for (auto& t : VisibleTexts(r)) out.push_back(t);
  return out;
}

std::wstring Dump(const Ref<UIElement>& root, bool shownOnly) {
  std::wostringstream o;
  DumpInto(root, 0, shownOnly, o);
  return o.str();
}
// Content starts at depth 0; flyouts and the dialog sit one level below a label line. An open
// flyout that belongs to a button can appear twice, under its button and again here.
std::wstring Dump(const Ref<XamlRoot>& root, bool shownOnly) {
  std::wostringstream o;
  if (!root) return {};
  if (auto c = root->Content()) DumpInto(c, 0, shownOnly, o);
  for (auto& f : root->OpenFlyouts()) {
    o << L"(open " << f->TypeName() << L")\n";
    DumpInto(f->Presenter(), 1, shownOnly, o);
  }
  if (auto d = root->OpenDialog()) {
    o << L"(open dialog)\n";
    DumpInto(d, 1, shownOnly, o);
  }
  return o.str();
}

}  // namespace pelora::platform::xaml::testing
