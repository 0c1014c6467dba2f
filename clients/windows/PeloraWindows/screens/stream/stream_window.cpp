// The stream window: a window of its own, full screen at first. Closing it by
// hand ends the stream; the program closing it (at the end of a stream or
// before a reconnection) does not, which the closing flag tells apart.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/stream/cursor_overlay.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

namespace {

bool Deactivated(const xaml::WindowActivatedEventArgs& e) {
  return e.WindowActivationState == xaml::WindowActivationState::Deactivated;
}

}  // namespace

void App::EnsureStreamWindow() {
  if (StreamWindow) return;
  StreamWindowClosing = false;
  auto window = make<xaml::Window>();
  StreamWindow = window;
  window->Title(L"Pelora");
  std::weak_ptr<App> weak = get_weak();
  window->Activated([weak](const Ref<xaml::Object>&, const xaml::WindowActivatedEventArgs& e) {
    auto self = weak.lock();
    if (!self) return;
    try {
      const bool active = !Deactivated(e);
      // A text copied while another program was in front goes to the host.
      if (active) self->PushClipboardToHost();
      if (self->StreamCursorOverlay) self->StreamCursorOverlay->SetActive(active);
      if (active && self->StreamFocusTarget) self->StreamFocusTarget->Focus(xaml::FocusState::Programmatic);
    } catch (...) {
      pelora::platform::log_current_exception(L"stream: window activated");
      // Returned to the platform; nothing is shown.
    }
  });
  window->Closed([weak](const Ref<xaml::Object>&, const xaml::WindowEventArgs&) {
    auto self = weak.lock();
    if (!self) return;
    try {
      self->StreamWindow = nullptr;
      if (self->StreamCursorOverlay) self->StreamCursorOverlay->SetActive(false);
      // The program closed it, or no stream runs: nothing more.
      if (self->StreamWindowClosing || !self->Stream) return;
      // The user closed it: the stream ends.
      self->EndStream();
      if (!self->MainWindowClosed) self->ShowSection(Page::Workspace);
      self->ActivateMainWindow();
    } catch (...) {
      pelora::platform::log_current_exception(L"stream: window closed");
      // Returned to the platform; nothing is shown.
    }
  });
  if (auto appWindow = window->AppWindow()) appWindow->SetPresenter(xaml::AppWindowPresenterKind::FullScreen);
}

void App::CloseStreamWindow() {
  if (!StreamWindow) return;
  StreamWindowClosing = true;
  StreamFocusTarget = nullptr;
  auto window = std::exchange(StreamWindow, nullptr);
  window->Close();
  ActivateMainWindow();
}

namespace {

Ref<xaml::Window> TargetWindow(const Ref<xaml::Window>& stream, const Ref<xaml::Window>& main) {
  return stream ? stream : main;
}

}  // namespace

void App::ToggleStreamFullScreen() {
  auto target = TargetWindow(StreamWindow, MainWindow);
  if (!target) return;
  auto appWindow = target->AppWindow();
  if (!appWindow) return;
  auto presenter = appWindow->Presenter();
  const bool full = presenter && presenter->Kind() == xaml::AppWindowPresenterKind::FullScreen;
  appWindow->SetPresenter(full ? xaml::AppWindowPresenterKind::Overlapped : xaml::AppWindowPresenterKind::FullScreen);
}

void App::MinimizeStreamWindow() {
  auto target = TargetWindow(StreamWindow, MainWindow);
  if (!target) return;
  if (StreamCursorOverlay) StreamCursorOverlay->SetActive(false);
  auto appWindow = target->AppWindow();
  if (!appWindow) return;
  // In full screen there is nothing to minimise to.
  if (auto overlapped = xaml::as<xaml::OverlappedPresenter>(appWindow->Presenter())) overlapped->Minimize();
}

}  // namespace PeloraWindows::implementation
