#include "PeloraWindows/app/App.h"

#include <algorithm>
#include <cmath>

#include "PeloraWindows/app/opener.h"
#include "PeloraWindows/app/theme.h"
#include "PeloraWindows/files/provider.h"
#include "PeloraWindows/stream/clipboard_bridge.h"
#include "PeloraWindows/stream/cursor_overlay.h"
#include "PeloraWindows/stream/stream_stats.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

App::App() { StartCrashReporting(); }
App::~App() = default;

void App::OnLaunched() {
  CreateAuthSession();
  UiDispatcher = DispatcherQueue::GetForCurrentThread();
  AttachAnalytics();
  TrackEvent(L"app_open");
  RegisterToasts();
  // Links inside text (the sign-in screen's footer) open through the checked opener.
  xaml::SetUriLauncher([](const std::wstring& address) { pelora::util::OpenHttpsAddress(address); });

  MainWindow = make<xaml::Window>();
  MainWindow->Title(L"Pelora");
  std::weak_ptr<App> weak = get_weak();
  MainWindow->Closed([weak](const Ref<xaml::Object>&, const xaml::WindowEventArgs&) {
    auto app = weak.lock();
    if (!app) return;
    try {
      app->MainWindowClosed = true;
      app->CloseAllTunnels();
    } catch (...) {
      // Returned to the platform; nothing is shown.
      pelora::platform::log_current_exception(L"main window closed");
    }
  });
  WatchAppTunnels();

  ThemePreference = ReadAppearance();
  g_light = ResolveLightTheme(ThemePreference);
  WatchSystemTheme();

  RootGrid = make<xaml::Grid>();
  RootGrid->RequestedTheme(g_light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
  RootGrid->Background(Brush(PageBackground()));
  MainWindow->Content(RootGrid);
  pelora::shell::SetWindowIcon(MainWindow);

  if (auto appWindow = MainWindow->AppWindow()) {
    ApplyTitleBarColors(appWindow);
    appWindow->Resize(InitialWindowSize(MainWindow));
  }

  if (SignedIn()) {
    if (!MainWindowClosed) ShowSection(Page::Workspace);
    auto setup = RunSshSetup();
    (void)setup;  // runs on its own
  } else {
    ShowSignIn();
  }
  MainWindow->Activate();
  ApplyWindowPresenter();
  InstallDeepLinkDelivery();
}

xaml::SizeInt32 App::InitialWindowSize(const Ref<xaml::Window>& window) {
  double s = pelora::shell::WindowScale(window);
  auto w = static_cast<int32_t>(std::lround(s * 1440));
  auto h = static_cast<int32_t>(std::lround(s * 900));
  if (window && window->AppWindow())
    if (auto area = window->AppWindow()->DisplayArea()) {
      w = std::min(w, area->WorkArea.Width);
      h = std::min(h, area->WorkArea.Height);
    }
  return {w, h};
}

const pelora::orchestrator::Workstation* App::SelectedWorkspace() const {
  if (SelectedWorkspaceId.empty()) return nullptr;
  return FindWorkstation(SelectedWorkspaceId);
}

std::wstring App::WorkspaceRegion(const std::wstring& workspaceId) const {
  auto it = WorkspaceRegions.find(workspaceId);
  return it == WorkspaceRegions.end() ? std::wstring() : it->second;
}

void App::ApplyWindowPresenter() {
  if (!MainWindow || !MainWindow->AppWindow()) return;
  auto presenter = xaml::as<xaml::OverlappedPresenter>(MainWindow->AppWindow()->Presenter());
  if (!presenter) return;
  double s = 1.0;
  if (RootGrid)
    if (auto root = RootGrid->XamlRoot()) s = root->RasterizationScale();
  presenter->PreferredMinimumWidth(static_cast<int32_t>(std::lround(s * 880)));
  presenter->PreferredMinimumHeight(static_cast<int32_t>(std::lround(s * 540)));
}

void App::ScheduleRelaunch(int32_t /*attempt*/, int32_t delayMs) {
  // Called on a session thread, which must neither see an exception nor
  // drop the last reference of the App (a refused task is destroyed here):
  // the task holds the App weakly and takes it on the UI thread.
  try {
    if (!UiDispatcher) return;
    std::weak_ptr<App> weak = get_weak();
    // What the task raises ends at the queue, which logs it.
    UiDispatcher.TryEnqueue([weak, delayMs] {
      if (auto self = weak.lock()) self->StartRelaunchTimer(delayMs);
    });
  } catch (...) {
    // No relaunch: the stream screen keeps "Reconnecting\u2026".
    pelora::platform::log_current_exception(L"relaunch not scheduled");
  }
}

void App::StartRelaunchTimer(int32_t delayMs) {
  if (!Stream || !HostTransport) return;
  auto timer = UiDispatcher.CreateTimer();
  if (RelaunchTimer) RelaunchTimer.Stop();
  RelaunchTimer = timer;
  timer.Interval(std::chrono::milliseconds(delayMs));
  timer.IsRepeating(false);
  // The App holds the timer, so its handler holds the App weakly.
  std::weak_ptr<App> weak = get_weak();
  // What the tick raises ends at the timer, which logs it.
  timer.Tick([weak](const DispatcherQueueTimer& t) {
    t.Stop();
    auto self = weak.lock();
    if (!self) return;
    self->RelaunchTimer = nullptr;
    if (self->Stream && self->HostTransport) {
      auto op = self->Relaunch();
      (void)op;
    }
  });
  timer.Start();
}

void App::OnDeepLink(const std::wstring& /*link*/) {
  if (MainWindow && !MainWindow->IsClosed()) {
    MainWindow->Activate();
    pelora::shell::BringToFront(MainWindow);
  }
  if (SignedIn() && (CurrentPage == Page::Workspace || CurrentPage == Page::Snapshots))
    BuildWorkstationPage(CurrentPage == Page::Snapshots);
}

}  // namespace PeloraWindows::implementation
