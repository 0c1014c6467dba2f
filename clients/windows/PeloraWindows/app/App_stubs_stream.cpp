// STAND-IN for the stream: the connecting screen, pairing, the launch and
// the stream screen. Replace this file when they land.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/stream/clipboard_bridge.h"
#include "PeloraWindows/stream/cursor_overlay.h"
#include "PeloraWindows/stream/stream_stats.h"

namespace PeloraWindows::implementation {

void App::ShowPairing(const std::wstring& workspaceId, const std::wstring& machine) {
  Stubs.calls.push_back(L"ShowPairing " + workspaceId + L" " + machine);
}

fire_and_forget App::ConnectToMachine(std::wstring workspaceId, std::wstring machine) {
  Stubs.calls.push_back(L"ConnectToMachine " + workspaceId + L" " + machine);
  StreamWorkspaceId = workspaceId;
  StreamMachineId = machine;
  co_return;
}

IAsyncAction App::DoLaunch(int32_t appId, bool relaunch) {
  Stubs.calls.push_back(L"DoLaunch " + std::to_wstring(appId) + (relaunch ? L" relaunch" : L""));
  co_return;
}

fire_and_forget App::SendPairingPin(std::wstring workspaceId, std::wstring pin, std::wstring machine,
                                    std::wstring fingerprint) {
  Stubs.calls.push_back(L"SendPairingPin " + workspaceId + L" " + pin + L" " + machine + L" " + fingerprint);
  co_return;
}

// Records the call and does the screen's share of the end: the stream
// window closes first, then the view's overlays and bridge go.
void App::EndStream() {
  Stubs.calls.push_back(L"EndStream");
  CloseStreamWindow();
  StreamStatsOverlay.reset();
  if (StreamCursorOverlay) StreamCursorOverlay->ClearShape();
  StreamCursorOverlay.reset();
  StreamClipboard.reset();
}

}  // namespace PeloraWindows::implementation
