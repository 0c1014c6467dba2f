// Windows, app-windows and the application object.
#include "platform/ui/window.h"

#include <atomic>

#include "platform/cursor.h"

namespace pelora::platform::xaml {

namespace {
// A function-local static is set up on first use, so code that runs during static initialisation
// elsewhere still finds it ready.
bool& TitleBarCustomization() {
  static bool supported = true;
  return supported;
}
Ref<Application>& CurrentApp() {
  static Ref<Application> app;
  return app;
}
// Counting up from a non-zero start gives each window its own handle and leaves 0 free, which
// NativeHandle returns for a closed window.
std::atomic<uint64_t> g_nextHandle{0x10000};
}  // namespace

bool AppWindowTitleBar::IsCustomizationSupported() { return TitleBarCustomization(); }
void AppWindowTitleBar::SetCustomizationSupported_(bool v) { TitleBarCustomization() = v; }

// Runs inside the Window constructor, before the owner's root and handle exist, so it may store
// the owner pointer but must not call through it.
AppWindow::AppWindow(Window* owner)
    : owner_(owner), presenter_(make<OverlappedPresenter>()), titleBar_(make<AppWindowTitleBar>()) {}

// Throws on a negative side before anything changes. Otherwise it raises the size to the
// presenter's minimum: with a preferred minimum width of 500, a request for 300 gives 500. A
// full-screen presenter fails the cast and sets no minimum.
void AppWindow::Resize(SizeInt32 s) {
  if (s.Width < 0 || s.Height < 0) throw hresult_invalid_argument(L"A window size cannot be negative.");
  if (auto p = as<OverlappedPresenter>(presenter_)) {
    // The preferred minimum size holds against programmatic sizes too.
    if (p->PreferredMinimumWidth()) s.Width = std::max(s.Width, *p->PreferredMinimumWidth());
    if (p->PreferredMinimumHeight()) s.Height = std::max(s.Height, *p->PreferredMinimumHeight());
  }
  // Stored before the sync, because SyncRoot_ reads the size back through Size().
  size_ = s;
  owner_->SyncRoot_();
}

void AppWindow::SetPresenter(AppWindowPresenterKind kind) {
  // Asking for the current kind keeps the presenter object, and with it the minimum sizes and
  // state set on it. A real switch starts with a fresh presenter, so those must be set again.
  if (presenter_ && presenter_->Kind() == kind) return;
  if (kind == AppWindowPresenterKind::FullScreen)
    presenter_ = make<FullScreenPresenter>();
  else
    presenter_ = make<OverlappedPresenter>();
}

// The sync waits for the constructor body because it uses the app-window, the root and the handle
// together.
Window::Window() : appWindow_(make<xaml::AppWindow>(this)), root_(make<xaml::XamlRoot>()), handle_(g_nextHandle++) {
  SyncRoot_();
}
// Covers a window released without Close. After a Close the same handle is removed a second time.
Window::~Window() { cursor::RemoveWindow_(handle_); }

bool Window::IsForeground() const { return !closed_ && cursor::GetForegroundWindow() == handle_; }
void Window::BringToForeground_() {
  if (!closed_) cursor::SetForegroundWindow(handle_);
}

// At 144 DPI the scale is 1.5, so 1280 x 800 pixels become about 853 x 533 for the root, while the
// pointer functions get the unscaled pixels. A DPI of 0 counts as scale 1, which avoids dividing
// by zero.
void Window::SyncRoot_() {
  double scale = dpi_ == 0 ? 1.0 : dpi_ / 96.0;
  root_->SetScale(scale);
  auto s = appWindow_->Size();
  root_->SetSize({s.Width / scale, s.Height / scale});
  // The client area the pointer functions see (clip, centre).
  cursor::SetWindowClientSize_(handle_, s.Width, s.Height);
}

void Window::SetDpi_(uint32_t dpi) {
  dpi_ = dpi;
  SyncRoot_();
}

void Window::Content(Ref<UIElement> c) {
  if (c == content_) return;
  // Checked before the old content is detached, so a refused element leaves the window as it was.
  if (c && c->Parent()) throw hresult_invalid_argument(L"Element is already the child of another element.");
  if (content_) content_->XamlRoot(nullptr);
  content_ = std::move(c);
  if (content_) content_->XamlRoot(root_);
  root_->SetContent(content_);
}

// Only an overlapped presenter has a minimised state; with another kind the cast gives null and
// the answer is false.
bool Window::IsMinimized() const {
  auto p = as<OverlappedPresenter>(appWindow_->Presenter());
  return p && p->State() == OverlappedPresenterState::Minimized;
}

// Other active windows hear Deactivated before this one hears CodeActivated. Calling it on a
// window that is already active counts and raises again.
void Window::Activate() {
  if (closed_) throw hresult_error(E_ILLEGAL_METHOD_CALL, L"The window has been closed.");
  auto me = self(this);
  auto app = Application::Current();
  // The loop walks a copy holding strong references, so a handler may open or close windows
  // without disturbing it.
  for (auto& w : app->OpenWindows()) {
    if (w.get() != this && w->active_) {
      w->active_ = false;
      w->Activated.Raise(w, {WindowActivationState::Deactivated});
    }
  }
  // A window joins the application's list here, not at construction.
  app->WindowOpened_(me);
  active_ = true;
  cursor::SetForegroundWindow(handle_);
  ++activations_;
  appWindow_->Show();
  root_->SetHostVisible(true);
  Activated.Raise(me, {WindowActivationState::CodeActivated});
}

// The closed flag is set before handlers run, so a nested Close returns at once and OpenWindows
// already leaves this window out. The reference in `me` keeps the window alive until the end.
void Window::Close() {
  if (closed_) return;
  auto me = self(this);
  closed_ = true;
  active_ = false;
  cursor::RemoveWindow_(handle_);
  appWindow_->Hide();
  root_->SetHostVisible(false);
  Closed.Raise(me, {});
  // Comes after Closed, so the window's own handlers finish before OnLastWindowClosed can run.
  Application::Current()->WindowClosed_(this);
}

Application::Application() : resources_(make<ResourceDictionary>()) {
  auto add = [&](const std::wstring& key, const std::wstring& target, double size, FontWeight weight) {
    auto s = make<xaml::Style>(key, target);
    if (size > 0) s->Set(L"FontSize", box_value(size));
    s->Set(L"FontWeight", box_value(static_cast<int64_t>(weight.Weight)));
    resources_->Insert(key, s);
  };
  resources_->Insert(L"AccentButtonStyle", make<xaml::Style>(L"AccentButtonStyle", L"Button"));
  resources_->Insert(L"DefaultButtonStyle", make<xaml::Style>(L"DefaultButtonStyle", L"Button"));
  add(L"CaptionTextBlockStyle", L"TextBlock", 12, FontWeights::Normal);
  add(L"BodyTextBlockStyle", L"TextBlock", 14, FontWeights::Normal);
  add(L"BodyStrongTextBlockStyle", L"TextBlock", 14, FontWeights::SemiBold);
  add(L"SubtitleTextBlockStyle", L"TextBlock", 20, FontWeights::SemiBold);
  add(L"TitleTextBlockStyle", L"TextBlock", 28, FontWeights::SemiBold);
  add(L"TitleLargeTextBlockStyle", L"TextBlock", 40, FontWeights::SemiBold);
  add(L"DisplayTextBlockStyle", L"TextBlock", 68, FontWeights::SemiBold);
}

Ref<Application> Application::Current() {
  auto& a = CurrentApp();
  if (!a) a = make<Application>();
  return a;
}
// Open windows are not carried over: the new application starts with an empty list and no
// OnLastWindowClosed callback.
void Application::Reset_() { CurrentApp() = make<Application>(); }

std::vector<Ref<Window>> Application::OpenWindows() const {
  std::vector<Ref<Window>> out;
  for (auto& w : windows_)
    if (auto s = w.lock(); s && !s->IsClosed()) out.push_back(s);
  return out;
}
// Activate calls this every time, so a window already listed is skipped.
void Application::WindowOpened_(const Ref<Window>& w) {
  for (auto& x : windows_)
    if (x.lock() == w) return;
  windows_.push_back(w);
}
// Also drops entries whose window has died without Close, since their weak references no longer
// lock.
void Application::WindowClosed_(const Window* w) {
  std::erase_if(windows_, [&](const Weak<Window>& x) {
    auto s = x.lock();
    return !s || s.get() == w;
  });
  if (OpenWindows().empty() && OnLastWindowClosed) OnLastWindowClosed();
}

}  // namespace pelora::platform::xaml
