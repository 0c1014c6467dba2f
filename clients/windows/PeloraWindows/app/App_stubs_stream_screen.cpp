// STAND-IN for the stream screen, the stream window and the connection
// details: each records its call in Stubs and does the least the connect
// road's screens need (the connecting screen's back bar). Replace this file
// when they land.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/stream/stream_controller.h"

namespace PeloraWindows::implementation {

void App::ShowConnectingStatus(const std::wstring& text) {
  Stubs.calls.push_back(L"ShowConnectingStatus " + text);
  if (ConnectingBackBar) ConnectingBackBar->Visibility(xaml::Visibility::Collapsed);
}

void App::ShowConnectionDetails(const Ref<xaml::Panel>& target, const std::wstring& title, const std::wstring& step,
                                const std::wstring& reason) {
  if (!target) return;
  const bool connecting = target == ConnectingStatusArea;
  Stubs.calls.push_back(L"ShowConnectionDetails " + std::wstring(connecting ? L"connecting" : L"stream") + L" " +
                        title + L" | " + step + L" | " + reason);
  if (connecting && ConnectingBackBar) ConnectingBackBar->Visibility(xaml::Visibility::Visible);
  if (!connecting && StreamToolbar) StreamToolbar->Visibility(xaml::Visibility::Collapsed);
}

void App::ShowStreamScreen() {
  Stubs.calls.push_back(L"ShowStreamScreen");
  ShellState = 2;
  StreamToolbar = xaml::make<xaml::StackPanel>();
  StreamStatusArea = xaml::make<xaml::StackPanel>();
}

void App::ShowStreamStatus(const std::wstring& text) { Stubs.calls.push_back(L"ShowStreamStatus " + text); }

void App::ShowStreamMessage(const std::wstring& text, bool showToolbar) {
  Stubs.calls.push_back(L"ShowStreamMessage " + text + (showToolbar ? L" | toolbar" : L""));
}

void App::ShowStreamConnected() {
  if (!Stream) return;
  Stubs.calls.push_back(L"ShowStreamConnected");
}

void App::CloseStreamWindow() { Stubs.calls.push_back(L"CloseStreamWindow"); }

}  // namespace PeloraWindows::implementation
