// The session heartbeat while a stream runs, and the end of a stream: what it
// holds is released in a fixed order, the service session is ended and the
// host is asked to cancel its session.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/orchestrator/device_identity.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/stream/clipboard_bridge.h"
#include "PeloraWindows/stream/cursor_overlay.h"
#include "PeloraWindows/stream/stream_controller.h"
#include "PeloraWindows/stream/stream_stats.h"
#include "core/client/host_transport.h"
#include "core/client/identity.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

namespace orch = pelora::orchestrator;

void App::StartSessionHeartbeat() {
  StopSessionHeartbeat();
  if (!SessionActive || StreamWorkspaceId.empty() || !UiDispatcher) return;
  HeartbeatTimer = UiDispatcher.CreateTimer();
  HeartbeatTimer.Interval(std::chrono::seconds(10));
  HeartbeatTimer.IsRepeating(true);
  // The App holds the timer, so its tick holds the App weakly.
  std::weak_ptr<App> weak = get_weak();
  HeartbeatTimer.Tick([weak](const DispatcherQueueTimer&) {
    try {
      if (auto app = weak.lock()) app->SendSessionHeartbeat();
    } catch (...) {
      pelora::platform::log_current_exception(L"stream: heartbeat tick");
      // Returned to the platform; the next tick tries again.
    }
  });
  HeartbeatTimer.Start();
}

void App::StopSessionHeartbeat() {
  if (!HeartbeatTimer) return;
  HeartbeatTimer.Stop();
  HeartbeatTimer = nullptr;
}

fire_and_forget App::SendSessionHeartbeat() {
  auto self = get_strong();
  try {
    if (!SessionActive || StreamWorkspaceId.empty()) co_return;
    orch::OrchestratorClient client(orch::ApiBaseForRegion(StreamRegion), ApiTokenSource());
    const bool ok = co_await client.SessionHeartbeatAsync(StreamWorkspaceId, orch::GetDeviceId(), StreamMachineId);
    const int32_t status = client.last_status;
    co_await ResumeOnUi();
    // Only the service's refusal means another device holds the session; a
    // failing service, a lost network or a missing token keeps the stream,
    // and the next tick asks again.
    if (ok || !SessionActive || (status != 409 && status != 410)) co_return;
    TrackStreamEnd(L"taken_over");
    EndStream();
    if (!MainWindowClosed) ShowSection(pelora::ui::Page::Workspace);
  } catch (...) {
    pelora::platform::log_current_exception(L"stream: heartbeat");
    // Returned to the platform; the next tick tries again.
  }
}

void App::EndStream() {
  // The screens' tests count the ends they cause.
  Trace.calls.push_back(L"EndStream");
  // A road task still under way must not start a stream after this.
  ++ConnectGeneration;
  TrackStreamEnd(L"user");
  CloseStreamWindow();
  if (RelaunchTimer) {
    RelaunchTimer.Stop();
    RelaunchTimer = nullptr;
  }
  if (MoveTimer) {
    MoveTimer.Stop();
    MoveTimer = nullptr;
  }
  StreamAppId = 0;
  StopSessionHeartbeat();
  EndServiceSession();
  StreamStatsOverlay.reset();
  if (StreamCursorOverlay) StreamCursorOverlay->ClearShape();
  StreamCursorOverlay.reset();
  StreamClipboard.reset();
  if (auto* controller = Stream) {
    Stream = nullptr;
    controller->Stop();
    delete controller;
  }
  if (HostTransport) CancelHostSession(HostTransport, StreamIdentity);
  HostTransport.reset();
  StreamIdentity.reset();
}

fire_and_forget App::EndServiceSession() {
  auto self = get_strong();
  try {
    StopSessionHeartbeat();
    if (!SessionActive) co_return;
    SessionActive = false;
    if (StreamWorkspaceId.empty()) co_return;
    orch::OrchestratorClient client(orch::ApiBaseForRegion(StreamRegion), ApiTokenSource());
    co_await client.EndSessionAsync(StreamWorkspaceId, orch::GetDeviceId(), StreamMachineId);
  } catch (...) {
    pelora::platform::log_current_exception(L"stream: end session");
    // Not reported.
  }
}

fire_and_forget App::CancelHostSession(std::shared_ptr<pelora::linux_client::AsioHostTransport> transport,
                                       std::shared_ptr<pelora::client::ClientIdentity> identity) {
  if (!transport) co_return;
  try {
    co_await pelora::platform::resume_background();
    // The identity stays with the request: the transport signs with it.
    transport->get("/cancel", {}, true, [](bool, const std::string&) {});
  } catch (...) {
    pelora::platform::log_current_exception(L"stream: cancel host session");
    // Not reported.
  }
  (void)identity;
}

}  // namespace PeloraWindows::implementation
