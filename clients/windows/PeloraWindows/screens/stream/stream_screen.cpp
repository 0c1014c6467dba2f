// The stream screen in the main window (a toolbar over a status area the
// connect road writes into) and the stream view it puts into the stream
// window: the video surface, the host's cursor, the statistics and the
// actions the stream's keyboard shortcuts trigger.
#include <memory>
#include <utility>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/stream/clipboard_bridge.h"
#include "PeloraWindows/stream/cursor_overlay.h"
#include "PeloraWindows/stream/stream_controller.h"
#include "PeloraWindows/stream/stream_preferences.h"
#include "PeloraWindows/stream/stream_stats.h"
#include "platform/async.h"
#include "platform/clipboard.h"
#include "platform/debug.h"
#include "platform/strings.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

namespace {

constexpr wchar_t kSettingsGlyph[] = L"\uE713";

void Centre(const Ref<xaml::FrameworkElement>& e) {
  e->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  e->VerticalAlignment(xaml::VerticalAlignment::Center);
}

Ref<xaml::SolidColorBrush> Black() { return Brush(Rgba(0, 0, 0, 255)); }

// A handler the stream's shortcuts, the controller or the statistics timer
// call: what it raises stays here, and the stream screen keeps what it shows.
template <class F>
auto Caught(F fn) {
  return [fn = std::move(fn)](auto&&... args) {
    try {
      fn(std::forward<decltype(args)>(args)...);
    } catch (...) {
      pelora::platform::log_current_exception(L"stream: screen event");
    }
  };
}

}  // namespace

void App::ShowStreamScreen() {
  LastScreen.clear();
  ClearWatchers();
  ShellState = 2;
  RootGrid->Children().Clear();

  auto grid = make<xaml::Grid>();
  grid->AddRow(xaml::GridLengthAuto());
  grid->AddRow(xaml::GridLengthStar(1));

  auto toolbar = make<xaml::StackPanel>();
  toolbar->Orientation(xaml::Orientation::Horizontal);
  toolbar->Spacing(8);
  toolbar->Margin({32, 20, 32, 8});  // the panel's padding: a stack panel has none of its own

  auto disconnect = SecondaryButton(L"Disconnect");
  std::weak_ptr<App> weak = get_weak();
  disconnect->Click([weak](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    auto self = weak.lock();
    if (!self) return;
    try {
      self->EndStream();
      if (!self->MainWindowClosed) self->ShowSection(Page::Workspace);
    } catch (...) {
      pelora::platform::log_current_exception(L"stream: leave stream");
      // Returned to the platform; nothing is shown.
    }
  });
  toolbar->Children().Append(disconnect);

  auto settings = SecondaryButton(L"", kSettingsGlyph);
  settings->Flyout(BuildStreamSettingsFlyout());
  toolbar->Children().Append(settings);

  xaml::Grid::SetRow(toolbar, 0);
  grid->Children().Append(toolbar);
  StreamToolbar = toolbar;

  auto status = make<xaml::StackPanel>();
  status->Spacing(16);
  Centre(status);
  xaml::Grid::SetRow(status, 1);
  grid->Children().Append(status);
  StreamStatusArea = status;

  RootGrid->Children().Append(grid);
}

Ref<xaml::StackPanel> App::BuildBusyIndicator(const std::wstring& text) {
  auto panel = make<xaml::StackPanel>();
  panel->Spacing(16);
  Centre(panel);
  auto ring = make<xaml::ProgressRing>();
  ring->IsActive(true);
  ring->Width(44);
  ring->Height(44);
  ring->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  ring->Foreground(Brush(Hex(0xD7263D)));
  panel->Children().Append(ring);
  auto caption = Text(text, 14, TextColor());
  caption->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  caption->Opacity(0.8);
  panel->Children().Append(caption);
  return panel;
}

void App::ShowStreamStatus(const std::wstring& text) {
  // The relaunch tests follow the move wait by these records.
  Trace.calls.push_back(L"ShowStreamStatus " + text);
  if (!StreamStatusArea) return;
  if (StreamToolbar) StreamToolbar->Visibility(xaml::Visibility::Collapsed);
  Centre(StreamStatusArea);
  StreamStatusArea->Children().Clear();
  StreamStatusArea->Children().Append(BuildBusyIndicator(text));
}

void App::ShowStreamMessage(const std::wstring& text, bool showToolbar) {
  if (!StreamStatusArea) return;
  if (StreamToolbar) StreamToolbar->Visibility(showToolbar ? xaml::Visibility::Visible : xaml::Visibility::Collapsed);
  Centre(StreamStatusArea);
  StreamStatusArea->Children().Clear();
  auto line = Text(text, 14, TextColor());
  line->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  line->Opacity(0.8);
  StreamStatusArea->Children().Append(line);
}

void App::ShowStreamConnected() {
  // The connect road's tests wait for its outcome by this record.
  Trace.calls.push_back(L"ShowStreamConnected");
  if (!Stream) return;
  auto* controller = Stream;

  // 1. The video surface. The handlers refer to the controller without owning
  // it: the window, and with it this view, closes before the controller goes.
  auto panel = make<xaml::SwapChainPanel>();
  panel->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  panel->VerticalAlignment(xaml::VerticalAlignment::Stretch);
  std::weak_ptr<xaml::SwapChainPanel> weakPanel = panel;
  panel->SizeChanged([controller, weakPanel](const Ref<xaml::Object>&, const xaml::SizeChangedEventArgs& e) {
    try {
      auto p = weakPanel.lock();
      if (!p) return;
      controller->SetRenderTransform(static_cast<float>(e.NewSize.Width), static_cast<float>(e.NewSize.Height),
                                     p->CompositionScaleX(), p->CompositionScaleY());
    } catch (...) {
      pelora::platform::log_current_exception(L"stream: panel size");
      // Returned to the platform; nothing is shown.
    }
  });
  panel->CompositionScaleChanged([controller, weakPanel](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    try {
      auto p = weakPanel.lock();
      if (!p) return;
      controller->SetRenderTransform(static_cast<float>(p->ActualWidth()), static_cast<float>(p->ActualHeight()),
                                     p->CompositionScaleX(), p->CompositionScaleY());
    } catch (...) {
      pelora::platform::log_current_exception(L"stream: panel scale");
      // Returned to the platform; nothing is shown.
    }
  });

  // 2. The grid over a black background.
  auto grid = make<xaml::Grid>();
  grid->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  grid->VerticalAlignment(xaml::VerticalAlignment::Stretch);
  grid->Background(Black());
  grid->Children().Append(panel);

  // 3. The host's cursor, drawn at the local pointer.
  if (StreamCursorOverlay) StreamCursorOverlay->ClearShape();
  auto cursor = std::make_shared<pelora::stream::CursorOverlay>();
  StreamCursorOverlay = cursor;
  grid->Children().Append(cursor->Element());

  // 4. The statistics, polled on the current controller.
  App* self = this;
  auto stats = std::make_unique<pelora::stream::StatsOverlay>(&controller->Stats(), UiDispatcher, Caught([self] {
    if (self->Stream) self->Stream->PollSessionStats();
  }));
  StreamStatsOverlay = std::move(stats);
  StreamStatsOverlay->SetVisible(pelora::stream::CurrentStreamPreferences().statsOverlayOnStart);
  grid->Children().Append(StreamStatsOverlay->Element());

  // 5. The focusable view.
  auto view = make<xaml::ContentControl>();
  view->HorizontalAlignment(xaml::HorizontalAlignment::Stretch);
  view->VerticalAlignment(xaml::VerticalAlignment::Stretch);
  view->HorizontalContentAlignment(xaml::HorizontalAlignment::Stretch);
  view->VerticalContentAlignment(xaml::VerticalAlignment::Stretch);
  view->IsTabStop(true);
  view->Background(Black());
  view->Content(grid);

  // 6. No system pointer over the view.
  pelora::stream::HideSystemCursor(panel);
  pelora::stream::HideSystemCursor(grid);
  pelora::stream::HideSystemCursor(view);

  // 7. The overlay follows the pointer.
  std::weak_ptr<xaml::ContentControl> weakView = view;
  view->PointerMoved([cursor](const Ref<xaml::Object>&, const xaml::PointerRoutedEventArgs& e) {
    try {
      cursor->SetPosition(e.Position.X, e.Position.Y);
    } catch (...) {
      pelora::platform::log_current_exception(L"stream: pointer moved");
      // Returned to the platform; nothing is shown.
    }
  });
  view->PointerEntered([cursor](const Ref<xaml::Object>&, const xaml::PointerRoutedEventArgs&) {
    try {
      cursor->SetActive(true);
    } catch (...) {
      pelora::platform::log_current_exception(L"stream: pointer entered");
      // Returned to the platform; nothing is shown.
    }
  });
  view->PointerExited([cursor](const Ref<xaml::Object>&, const xaml::PointerRoutedEventArgs&) {
    try {
      cursor->SetActive(false);
    } catch (...) {
      pelora::platform::log_current_exception(L"stream: pointer exited");
      // Returned to the platform; nothing is shown.
    }
  });

  // 8. Shapes from the host (the last one comes at once).
  controller->SetCursorShapeCallback(
      Caught([cursor](const pelora::stream::CursorImage& image) { cursor->SetShape(image); }));

  // 10 first for the bridge: it opens the clipboard with the stream window
  // as owner, so the window must exist before it is made.
  EnsureStreamWindow();

  // 9. The clipboard bridge of this view.
  auto bridge = std::make_shared<pelora::stream::ClipboardSync>(StreamWindow ? StreamWindow->NativeHandle() : 0);
  StreamClipboard = bridge;
  controller->SetClipboardTextCallback(Caught([bridge](const std::string& text) { bridge->SetText(text); }));

  // 10. Into the stream window.
  StreamFocusTarget = view;
  StreamWindow->Content(view);
  StreamWindow->Activate();

  // 11. The renderer binds its swap chain to the panel.
  controller->AttachSwapChainPanel(panel);

  // 12. The keyboard shortcuts' actions.
  pelora::stream::input::InputActions actions;
  auto strong = get_strong();
  // Ending the stream destroys the controller and with it the input router
  // whose key handler runs these: the end waits for the next turn of the UI
  // queue, after that handler has returned.
  auto later = [strong](std::function<void()> fn) {
    if (!strong->UiDispatcher || !strong->UiDispatcher.TryEnqueue([fn] {
          try {
            fn();
          } catch (...) {
            pelora::platform::log_current_exception(L"stream: queued session work");
            // The stream is ending; nothing more to show.
          }
        }))
      fn();
  };
  auto leave = [strong, later] {
    later([strong] {
      strong->EndStream();
      if (!strong->MainWindowClosed) strong->ShowSection(Page::Workspace);
    });
  };
  actions.OnDisconnect = Caught(leave);
  actions.OnQuit = Caught([strong, later] {
    later([strong] {
      strong->EndStream();
      if (strong->MainWindow && !strong->MainWindowClosed) strong->MainWindow->Close();
    });
  });
  actions.OnToggleFullScreen = Caught([strong] { strong->ToggleStreamFullScreen(); });
  actions.OnMinimize = Caught([strong] { strong->MinimizeStreamWindow(); });
  actions.OnToggleStats = Caught([strong] {
    if (strong->StreamStatsOverlay) strong->StreamStatsOverlay->Toggle();
  });
  actions.OnTypeClipboard = Caught([strong] { strong->TypeClipboardOnHost(); });
  actions.OnPushClipboard = Caught([strong] { strong->PushClipboardToHost(); });
  actions.OnEscHold = Caught(leave);
  actions.OnCaptureChanged = Caught([cursor](bool captured) { cursor->SetCaptured(captured); });
  controller->AttachInput(view, std::move(actions));

  // 13. Keys go to the view.
  view->Focus(xaml::FocusState::Programmatic);
}

void App::PushClipboardToHost() {
  if (!StreamClipboard || !Stream) return;
  auto* controller = Stream;
  StreamClipboard->PushChangedText(
      [controller](const std::string& text) { return controller->SendClipboardText(text); });
}

fire_and_forget App::TypeClipboardOnHost() {
  auto self = get_strong();
  try {
    // Read off the UI thread, as the platform's asynchronous text request is.
    co_await pelora::platform::resume_background();
    auto text = pelora::stream::ClipboardTextToType();
    co_await self->ResumeOnUi();
    if (self->Stream && text && !text->empty()) self->Stream->SendText(*text);
  } catch (...) {
    pelora::platform::log_current_exception(L"stream: type clipboard", pelora::platform::ErrorDetail::CodeOnly);
    // Nothing is typed; nothing is shown.
  }
}

}  // namespace PeloraWindows::implementation
