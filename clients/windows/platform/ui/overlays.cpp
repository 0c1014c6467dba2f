// Flyouts and content dialogs.
#include <algorithm>

#include "platform/ui/window.h"

namespace pelora::platform::xaml {

// ---- flyouts ----------------------------------------------------------------------

void FlyoutBase::ShowAt(const Ref<UIElement>& target) {
  if (!target) throw hresult_invalid_argument(L"A flyout needs a target.");
  auto root = target->XamlRoot();
  if (!root) throw hresult_invalid_argument(L"The target is not in a XamlRoot.");
  if (open_) return;
  auto me = self(this);
  Opening.Raise(me, {});
  open_ = true;
  target_ = target;
  if (auto p = Presenter()) p->XamlRoot(root);
  root->AddOpenFlyout(me);
  Opened.Raise(me, {});
}

void FlyoutBase::Hide() {
  if (!open_) return;
  auto me = self(this);
  FlyoutBaseClosingEventArgs args;
  Closing.Raise(me, args);
  if (args.Cancel) return;
  open_ = false;
  if (auto t = target_.lock())
    if (auto root = t->XamlRoot()) root->RemoveOpenFlyout(this);
  if (auto p = Presenter()) p->XamlRoot(nullptr);
  Closed.Raise(me, {});
}

MenuFlyout::MenuFlyout() : panel_(make<MenuFlyoutPresenter>()) {}

bool MenuFlyoutItem::PerformClick() {
  if (!IsEffectivelyEnabled() || !IsShownInTree()) return false;
  for (auto p = Parent(); p; p = p->Parent()) {
    if (auto presenter = as<MenuFlyoutPresenter>(p)) {
      if (auto menu = presenter->owner_.lock()) menu->Hide();
      break;
    }
  }
  auto me = self(this);
  Click.Raise(me, {me});
  return true;
}
void MenuFlyoutItem::Icon(Ref<IconElement> i) {
  if (i == icon_) return;
  if (i) AttachChild_(i);
  if (icon_) DetachChild_(icon_);
  icon_ = std::move(i);
}
std::vector<Ref<UIElement>> MenuFlyoutItem::Children_() const {
  if (icon_) return {icon_};
  return {};
}
double MenuFlyoutItem::LabelLeft() const {
  bool icons = icon_ != nullptr;
  if (auto p = Parent(); p && !icons)
    for (auto& c : p->Children_())
      if (auto m = as<MenuFlyoutItem>(c); m && m->Icon() && m->IsVisible()) icons = true;
  return icons ? kIconLeft + kIconSize + kIconGap : kIconLeft;
}
Size MenuFlyoutItem::MeasureOverride(Size) {
  if (icon_) icon_->Measure({kIconSize, kIconSize});
  return {TextMetrics::Width(text_, {FontFamily(), FontSize(), FontWeight()}) + LabelLeft() + 12, 32};
}
Size MenuFlyoutItem::ArrangeOverride(Size final) {
  // The platform's item draws its icon 16 square at the left, centred
  // vertically, in the item's foreground.
  if (icon_) icon_->Arrange({kIconLeft, (final.Height - kIconSize) / 2, kIconSize, kIconSize});
  return final;
}

// ---- dialogs ----------------------------------------------------------------------

std::wstring ContentDialogResultText(ContentDialogResult r) {
  switch (r) {
    case ContentDialogResult::Primary:
      return L"Primary";
    case ContentDialogResult::Secondary:
      return L"Secondary";
    default:
      return L"None";
  }
}

void Deferral::Complete() {
  if (auto d = std::move(done_)) {
    done_ = nullptr;
    d();
  }
}

Ref<Deferral> ContentDialogButtonClickEventArgs::GetDeferral() {
  deferred_ = true;
  auto me = std::static_pointer_cast<ContentDialogButtonClickEventArgs>(shared_from_this());
  return make<Deferral>([me] {
    me->completed_ = true;
    if (auto f = std::move(me->onComplete_)) {
      me->onComplete_ = nullptr;
      f();
    }
  });
}

ContentDialog::ContentDialog() {
  HorizontalAlignment(xaml::HorizontalAlignment::Center);
  VerticalAlignment(xaml::VerticalAlignment::Center);
}

void ContentDialog::Title(Ref<Object> t) {
  if (auto old = as<UIElement>(title_)) DetachChild_(old);
  if (auto e = as<UIElement>(t)) AttachChild_(e);
  title_ = std::move(t);
}

Ref<Button> ContentDialog::TemplateButton(ContentDialogButton b) const {
  const_cast<ContentDialog*>(this)->SyncButtons_();
  switch (b) {
    case ContentDialogButton::Primary:
      return primary_;
    case ContentDialogButton::Secondary:
      return secondary_;
    case ContentDialogButton::Close:
      return close_;
    default:
      return nullptr;
  }
}

void ContentDialog::SyncButtons_() {
  if (!primary_) {
    primary_ = make<Button>();
    secondary_ = make<Button>();
    close_ = make<Button>();
    // A click on a command button, by the user or by code, is the dialog's
    // press of that button: its click event with the deferral and Cancel,
    // then the closing. The dialog is held weakly: its buttons are its own.
    Weak<ContentDialog> weak = self(this);
    const std::pair<Ref<Button>, ContentDialogButton> which[] = {{primary_, ContentDialogButton::Primary},
                                                                 {secondary_, ContentDialogButton::Secondary},
                                                                 {close_, ContentDialogButton::Close}};
    for (const auto& [b, role] : which) {
      b->Click([weak, role](const Ref<Object>&, const RoutedEventArgs&) {
        if (auto d = weak.lock()) d->PressButton(role);
      });
    }
    for (auto& b : {primary_, secondary_, close_}) {
      AttachChild_(b);
      // The template's buttons fill their share of the command row.
      b->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
      b->VerticalAlignment(xaml::VerticalAlignment::Stretch);
      b->BorderThickness(ThicknessUniform(1));
      // The platform's ButtonPadding: a label never touches its edges.
      b->Padding({11, 5, 11, 6});
    }
  }
  auto accent = as<xaml::Style>(Application::Current()->Resources()->TryLookup(L"AccentButtonStyle"));
  auto sync = [&](const Ref<Button>& b, const std::wstring& text, bool enabled, ContentDialogButton which) {
    b->Content(text);
    b->Visibility(text.empty() ? xaml::Visibility::Collapsed : xaml::Visibility::Visible);
    b->IsEnabled(enabled);
    b->Style(which == ContentDialogButton::Primary && primaryStyle_ ? primaryStyle_
             : default_ == which                                    ? accent
                                                                    : nullptr);
  };
  sync(primary_, primaryText_, primaryEnabled_, ContentDialogButton::Primary);
  sync(secondary_, secondaryText_, secondaryEnabled_, ContentDialogButton::Secondary);
  sync(close_, closeText_, true, ContentDialogButton::Close);
}

void ContentDialog::PresentContent_(const Ref<UIElement>& added, const Ref<UIElement>& removed) {
  if (!scroller_) {
    scroller_ = make<ScrollViewer>();
    scroller_->HorizontalScrollBarVisibility(ScrollBarVisibility::Disabled);
    scroller_->VerticalScrollBarVisibility(ScrollBarVisibility::Auto);
    AttachChild_(scroller_);
  }
  (void)removed;  // the scroller lets go of it
  scroller_->Content(added);
}

std::vector<Ref<UIElement>> ContentDialog::Children_() const {
  std::vector<Ref<UIElement>> out;
  if (auto t = as<UIElement>(title_)) out.push_back(t);
  if (auto s = ContentScroller_()) out.push_back(s);
  const_cast<ContentDialog*>(this)->SyncButtons_();
  out.push_back(primary_);
  out.push_back(secondary_);
  out.push_back(close_);
  return out;
}

void ContentDialog::Show(std::function<void(ContentDialogResult)> done) {
  auto root = XamlRoot();
  if (!root) throw hresult_invalid_argument(L"A ContentDialog needs its XamlRoot set before it is shown.");
  if (open_ || root->OpenDialog())
    throw hresult_error(E_DIALOG_OPEN, L"Only a single ContentDialog can be open at any time.");
  open_ = true;
  busy_ = false;
  done_ = std::move(done);
  auto me = self(this);
  root->SetOpenDialog(me);
  SyncButtons_();
  Opened.Raise(me, {});
}

void ContentDialog::Close(ContentDialogResult r) {
  if (!open_) return;
  auto me = self(this);
  auto args = make<ContentDialogClosingEventArgs>(r);
  Closing.Raise(me, args);
  if (args->Cancel()) return;
  open_ = false;
  busy_ = false;
  if (auto root = XamlRoot(); root && root->OpenDialog() == me) root->SetOpenDialog(nullptr);
  Closed.Raise(me, {r});
  if (auto d = std::move(done_)) {
    done_ = nullptr;
    d(r);
  }
}

IAsyncOperation<ContentDialogResult> ContentDialog::ShowAsync() {
  struct State {
    std::optional<ContentDialogResult> result;
    std::coroutine_handle<> waiter;
  };
  auto st = std::make_shared<State>();
  auto me = self(this);  // the dialog lives while it is shown
  me->Show([st](ContentDialogResult r) {
    st->result = r;
    if (auto h = std::exchange(st->waiter, {})) h.resume();
  });
  struct Awaiter {
    std::shared_ptr<State> st;
    bool await_ready() const { return st->result.has_value(); }
    void await_suspend(std::coroutine_handle<> h) const { st->waiter = h; }
    ContentDialogResult await_resume() const { return *st->result; }
  };
  // A named awaiter: GCC 12 destroys an aggregate temporary inside a co_await
  // expression twice, which would drop a reference too many.
  Awaiter closed{st};
  auto result = co_await closed;
  co_return result;
}

void ContentDialog::Hide() { Close(ContentDialogResult::None); }
void ContentDialog::PressEscape() { Close(ContentDialogResult::None); }

bool ContentDialog::PressButton(ContentDialogButton which) {
  if (!open_ || busy_) return false;
  auto b = TemplateButton(which);
  if (!b || !b->IsVisible() || !b->IsEffectivelyEnabled()) return false;
  auto me = self(this);
  auto args = make<ContentDialogButtonClickEventArgs>();
  ContentDialogResult result = ContentDialogResult::None;
  switch (which) {
    case ContentDialogButton::Primary:
      result = ContentDialogResult::Primary;
      PrimaryButtonClick.Raise(me, args);
      break;
    case ContentDialogButton::Secondary:
      result = ContentDialogResult::Secondary;
      SecondaryButtonClick.Raise(me, args);
      break;
    default:
      CloseButtonClick.Raise(me, args);
      break;
  }
  Weak<ContentDialog> weak = me;
  auto proceed = [weak, args, result] {
    auto d = weak.lock();
    if (!d) return;
    d->busy_ = false;
    if (!args->Cancel() && d->open_) d->Close(result);
  };
  if (args->deferred_ && !args->completed_) {
    busy_ = true;
    args->onComplete_ = proceed;
  } else {
    proceed();
  }
  return true;
}

namespace {
// A boxed text as a dialog's content shows as wrapping body text.
double BoxedContentHeight(const Ref<Object>& content, double width) {
  auto text = ContentToText(content);
  if (text.empty()) return 0;
  TextStyle style{L"", 14, FontWeights::Normal};
  return TextMetrics::WrapRanges(text, style, width, true).size() * TextMetrics::Current().LineHeight(style);
}
}  // namespace

// The widest line of a boxed text wrapped at `width`.
static double BoxedWidth(const Ref<Object>& content, double size, FontWeight weight, double width) {
  auto text = ContentToText(content);
  if (text.empty()) return 0;
  TextStyle style{L"", size, weight};
  double w = 0;
  for (auto& l : TextMetrics::WrapRanges(text, style, width, true))
    w = std::max(w, TextMetrics::Current().Width(text.substr(l.Start, l.Length), style));
  return std::min(w, width);
}

// As on the platform, a dialog is as wide as its title, content and command
// row need, between ContentDialogMinWidth (320) and ContentDialogMaxWidth (548,
// or the room there is), so content narrower than that is not centred in a
// wider frame.
Size ContentDialog::MeasureOverride(Size available) {
  constexpr double kMinWidth = 320;
  double inner = std::max(0.0, available.Width - 48);
  double h = 24, need = 0;
  if (auto t = as<UIElement>(title_)) {
    t->Measure({inner, kInf});
    h += t->DesiredSize().Height + 12;
    need = std::max(need, t->DesiredSize().Width);
  } else if (title_) {
    h += TextMetrics::LineHeight(20) + 12;
    need = std::max(need, BoxedWidth(title_, 20, FontWeights::SemiBold, inner));
  }
  if (auto s = ContentScroller_()) {
    // What does not fit the window's height scrolls.
    s->Measure({inner, std::max(0.0, available.Height - h - 104)});
    h += s->DesiredSize().Height;
    need = std::max(need, s->DesiredSize().Width);
  } else {
    h += BoxedContentHeight(Content(), inner);
    need = std::max(need, BoxedWidth(Content(), 14, FontWeights::Normal, inner));
  }
  // The shown buttons share the command row in equal parts, 8 apart.
  int shown = 0;
  double widest = 0;
  for (auto& b : {primary_, secondary_, close_}) {
    if (!b) continue;
    b->Measure({kInf, 32});
    if (!b->IsVisible()) continue;
    ++shown;
    widest = std::max(widest, b->DesiredSize().Width);
  }
  if (shown) need = std::max(need, shown * widest + 8 * (shown - 1));
  // Room under the content, then the command row: a band with the buttons
  // 24 in from its edges.
  h += 24 + 24 + 32 + 24;
  double w = std::clamp(std::ceil(need) + 48, std::min(kMinWidth, available.Width), available.Width);
  return {w, h};
}
Size ContentDialog::ArrangeOverride(Size final) {
  double inner = std::max(0.0, final.Width - 48);
  double y = 24;
  if (auto t = as<UIElement>(title_)) {
    t->Arrange({24, y, inner, t->DesiredSize().Height});
    y += t->DesiredSize().Height + 12;
  } else if (title_) {
    y += TextMetrics::LineHeight(20) + 12;
  }
  if (auto s = ContentScroller_()) {
    // Content of a width of its own starts where the title starts, also in a
    // frame the title made wider; other content fills the frame's width.
    double w = inner;
    for (auto e = as<UIElement>(Content()); e;) {
      auto fe = as<FrameworkElement>(e);
      if (fe && !std::isnan(fe->Width())) {
        // The scroller's own width: the content's and, while it scrolls, the bar's beside it.
        w = std::min(inner, s->DesiredSize().Width);
        break;
      }
      auto sv = as<ScrollViewer>(e);
      e = sv ? as<UIElement>(sv->Content()) : nullptr;  // through a scroller of the caller's
    }
    s->Arrange({24, y, w, s->DesiredSize().Height});
    y += s->DesiredSize().Height;
  } else {
    y += BoxedContentHeight(Content(), inner);
  }
  // The shown buttons share the command row equally, 8 apart.
  int shown = 0;
  for (auto& b : {primary_, secondary_, close_})
    if (b && b->IsVisible()) ++shown;
  double each = shown ? (inner - 8 * (shown - 1)) / shown : 0;
  double x = 24;
  for (auto& b : {primary_, secondary_, close_}) {
    if (!b || !b->IsVisible()) continue;
    b->Arrange({x, y + 48, std::max(0.0, each), 32});
    x += each + 8;
  }
  return final;
}

}  // namespace pelora::platform::xaml
