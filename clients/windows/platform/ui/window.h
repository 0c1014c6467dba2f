// Windows, their app-window (size, presenter, title bar) and the application.
#pragma once

#include "platform/ui/overlays.h"

namespace pelora::platform::xaml {

enum class AppWindowPresenterKind { Default, CompactOverlay, FullScreen, Overlapped };
enum class OverlappedPresenterState { Maximized, Minimized, Restored };

class AppWindowPresenter : public Object {
 public:
  virtual AppWindowPresenterKind Kind() const = 0;
};
class OverlappedPresenter final : public AppWindowPresenter {
 public:
  std::wstring TypeName() const override { return L"OverlappedPresenter"; }
  AppWindowPresenterKind Kind() const override { return AppWindowPresenterKind::Overlapped; }
  std::optional<int32_t> PreferredMinimumWidth() const { return minW_; }
  void PreferredMinimumWidth(std::optional<int32_t> v) { minW_ = v; }
  std::optional<int32_t> PreferredMinimumHeight() const { return minH_; }
  void PreferredMinimumHeight(std::optional<int32_t> v) { minH_ = v; }
  OverlappedPresenterState State() const { return state_; }
  void Minimize() { state_ = OverlappedPresenterState::Minimized; }
  void Maximize() { state_ = OverlappedPresenterState::Maximized; }
  void Restore() { state_ = OverlappedPresenterState::Restored; }
  bool IsResizable = true, IsMaximizable = true, IsMinimizable = true;

 private:
  std::optional<int32_t> minW_, minH_;
  OverlappedPresenterState state_ = OverlappedPresenterState::Restored;
};
class FullScreenPresenter final : public AppWindowPresenter {
 public:
  std::wstring TypeName() const override { return L"FullScreenPresenter"; }
  AppWindowPresenterKind Kind() const override { return AppWindowPresenterKind::FullScreen; }
};

// Title-bar colours; unset ones are the system's.
class AppWindowTitleBar final : public Object {
 public:
  std::wstring TypeName() const override { return L"AppWindowTitleBar"; }
  static bool IsCustomizationSupported();
  static void SetCustomizationSupported_(bool v);  // for tests
  std::optional<Color> BackgroundColor, InactiveBackgroundColor, ForegroundColor, InactiveForegroundColor,
      ButtonBackgroundColor, ButtonInactiveBackgroundColor, ButtonForegroundColor, ButtonInactiveForegroundColor,
      ButtonHoverBackgroundColor, ButtonHoverForegroundColor, ButtonPressedBackgroundColor,
      ButtonPressedForegroundColor;
};

// The display area a window is on: its work area in physical pixels.
struct DisplayArea {
  RectInt32 WorkArea{0, 0, 1920, 1040};
};

class Window;
class AppWindow final : public Object {
 public:
  explicit AppWindow(Window* owner);
  std::wstring TypeName() const override { return L"AppWindow"; }
  SizeInt32 Size() const { return size_; }
  void Resize(SizeInt32 s);
  Ref<AppWindowPresenter> Presenter() const { return presenter_; }
  void SetPresenter(AppWindowPresenterKind kind);
  Ref<AppWindowTitleBar> TitleBar() const { return titleBar_; }
  // The display area nearest the window; null when unknown.
  std::optional<xaml::DisplayArea> DisplayArea() const { return display_; }
  void SetDisplayArea_(std::optional<xaml::DisplayArea> d) { display_ = d; }  // for tests
  bool IsVisible() const { return visible_; }
  void Show() { visible_ = true; }
  void Hide() { visible_ = false; }
  std::wstring Title;

 private:
  Window* owner_;
  SizeInt32 size_{1280, 800};
  Ref<AppWindowPresenter> presenter_;
  Ref<AppWindowTitleBar> titleBar_;
  std::optional<xaml::DisplayArea> display_ = xaml::DisplayArea{};
  bool visible_ = false;
};

enum class WindowActivationState { CodeActivated, Deactivated, PointerActivated };
struct WindowActivatedEventArgs {
  xaml::WindowActivationState WindowActivationState = xaml::WindowActivationState::CodeActivated;
};
struct WindowEventArgs {
  mutable bool Handled = false;
};

// A top-level window. Its content's XamlRoot takes the window's client size
// divided by its scale (DPI / 96).
class Window final : public Object {
 public:
  Window();
  ~Window() override;
  std::wstring TypeName() const override { return L"Window"; }
  std::wstring Title() const { return title_; }
  void Title(std::wstring t) { title_ = std::move(t); }
  Ref<UIElement> Content() const { return content_; }
  void Content(Ref<UIElement> c);
  Ref<xaml::AppWindow> AppWindow() const { return appWindow_; }
  Ref<xaml::XamlRoot> XamlRoot() const { return root_; }
  void Activate();
  void Close();
  bool IsActive() const { return active_; }
  bool IsClosed() const { return closed_; }
  int32_t ActivationCount() const { return activations_; }
  Event<const Ref<Object>&, const WindowEventArgs&> Closed;
  Event<const Ref<Object>&, const WindowActivatedEventArgs&> Activated;

  // Native side, as the shell functions use it: a handle (0 once closed), the
  // DPI, the icons set on it, and minimised / foreground state.
  uint64_t NativeHandle() const { return closed_ ? 0 : handle_; }
  uint32_t Dpi() const { return dpi_; }
  void SetDpi_(uint32_t dpi);  // for tests
  bool IsMinimized() const;
  // In front of every other window (the platform's foreground window).
  bool IsForeground() const;
  void BringToForeground_();
  int32_t BigIcon = 0, SmallIcon = 0;  // resource numbers set with WM_SETICON

  // Keeps the XamlRoot's size and scale in step with the app-window.
  void SyncRoot_();

 private:
  std::wstring title_;
  Ref<UIElement> content_;
  Ref<xaml::AppWindow> appWindow_;
  Ref<xaml::XamlRoot> root_;
  bool active_ = false, closed_ = false;
  int32_t activations_ = 0;
  uint64_t handle_;
  uint32_t dpi_ = 96;
};

// The XAML application: its resources (with the platform's named styles),
// its theme, its open windows.
class Application final : public Object {
 public:
  std::wstring TypeName() const override { return L"Application"; }
  // The application of this process (created on first use).
  static Ref<Application> Current();
  Ref<ResourceDictionary> Resources() const { return resources_; }
  ApplicationTheme RequestedTheme() const { return theme_; }
  void RequestedTheme(ApplicationTheme t) { theme_ = t; }
  // Windows that are open (created and not closed).
  std::vector<Ref<Window>> OpenWindows() const;
  void WindowOpened_(const Ref<Window>& w);
  void WindowClosed_(const Window* w);
  // Called once the last open window has closed.
  std::function<void()> OnLastWindowClosed;
  // Replaces the process's application by a fresh one (for tests).
  static void Reset_();

  Application();

 private:
  Ref<ResourceDictionary> resources_;
  ApplicationTheme theme_ = ApplicationTheme::Light;
  std::vector<Weak<Window>> windows_;
};

}  // namespace pelora::platform::xaml
