// From a paired host to a running stream: the application list, the service
// session, the controller, the launch on the host; then the controller's
// events and the stream's usage events.
#include <chrono>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/analytics.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/orchestrator/device_identity.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/stream/connect_road.h"
#include "PeloraWindows/stream/stream_controller.h"
#include "core/client/host_api.h"
#include "core/client/host_transport.h"
#include "platform/clock.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

namespace orch = pelora::orchestrator;
namespace lc = pelora::linux_client;

namespace {
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             pelora::platform::current_clock()->now().time_since_epoch())
      .count();
}

std::wstring WidenBytes(const std::string& text) {
  std::wstring out;
  for (unsigned char c : text) out.push_back(static_cast<wchar_t>(c));
  return out;
}
}  // namespace

fire_and_forget App::LoadHostApps() {
  auto self = get_strong();
  try {
    const uint64_t generation = ConnectGeneration;
    auto transport = HostTransport;
    co_await ResumeOnUi();
    if (ConnectGeneration != generation) co_return;
    if (!Stream) ShowConnectingStatus(L"Connecting\u2026");
    co_await pelora::platform::resume_background();
    std::vector<lc::HostApp> apps;
    if (transport) apps = lc::HostClient(transport.get()).appList();
    co_await ResumeOnUi();
    if (ConnectGeneration != generation) co_return;
    if (apps.empty()) {
      ShowRoadFailure(L"Couldn't load the app list.", L"applist (HTTPS/mTLS)",
                      L"the host returned no apps (or the request failed)");
      co_return;
    }
    LaunchApp(pelora::stream::ChooseHostAppId(apps));
  } catch (...) {
    pelora::platform::log_current_exception(L"stream: load host apps");
    // A failing platform call ends the road where it is.
  }
}

fire_and_forget App::LaunchApp(int32_t appId) {
  auto self = get_strong();
  try {
    const uint64_t generation = ConnectGeneration;
    ShowStreamScreen();
    ShowStreamStatus(L"Connecting\u2026");
    StreamAppId = appId;
    if (!StreamWorkspaceId.empty()) {
      orch::OrchestratorClient client(orch::ApiBaseForRegion(StreamRegion), ApiTokenSource());
      orch::StreamProfile profile;
      const int32_t result =
          co_await client.StartSessionAsync(StreamWorkspaceId, orch::GetDeviceId(), &profile, StreamMachineId);
      co_await ResumeOnUi();
      if (ConnectGeneration != generation) co_return;
      if (result != 0) {
        // Nothing was launched on the host for this stream, and with the
        // workspace held elsewhere the host's session is another device's:
        // leaving this screen must not cancel it.
        HostTransport.reset();
        StreamIdentity.reset();
        // The toolbar stays: its Disconnect is the way back to the workspace page.
        ShowStreamMessage(
            result == 1
                ? (StreamMachineId.empty() ? std::wstring(L"This workspace is in use on another device. "
                                                          L"Disconnect there first.")
                                           : StreamMachineId + L" is in use on another device. Disconnect there first.")
                : std::wstring(L"Couldn't start the session. Try again."),
            true);
        co_return;
      }
      StreamResolution = std::to_wstring(profile.width) + L"x" + std::to_wstring(profile.height);
      StreamBitrateKbps = profile.bitrate_kbps;
      SessionActive = true;
      StartSessionHeartbeat();
    }
    // A new launch replaces the controller of an earlier one (a reconnect to
    // a moved host): its session's threads end before it goes.
    if (auto* previous = Stream) {
      Stream = nullptr;
      previous->Stop();
      delete previous;
    }
    CreateStreamController([self](const pelora::stream::SessionEvent& e) {
      try {
        self->OnSessionEvent(e);
      } catch (...) {
        pelora::platform::log_current_exception(L"stream: session event");
        // Returned to the platform; the stream screen keeps what it shows.
      }
    });
    co_await DoLaunch(appId, false);
  } catch (...) {
    pelora::platform::log_current_exception(L"stream: launch app");
    // A failing platform call ends the road where it is.
  }
}

IAsyncAction App::DoLaunch(int32_t appId, bool relaunch) {
  auto self = get_strong();
  Trace.calls.push_back(L"DoLaunch " + std::to_wstring(appId) + (relaunch ? L" relaunch" : L""));
  try {
    const uint64_t generation = ConnectGeneration;
    const std::string host = pelora::util::Narrow(StreamHostAddress);
    const auto resolution = lc::parseResolution(pelora::util::Narrow(StreamResolution));
    auto transport = HostTransport;
    const auto ports = StreamPorts;
    const int32_t bitrate = StreamBitrateKbps;
    co_await pelora::platform::resume_background();
    pelora::linux_client::LaunchResult launch;
    if (transport)
      launch = lc::launchApp(transport.get(), host, ports, appId, resolution, lc::audio::SurroundMode::Stereo, true,
                             bitrate);
    co_await ResumeOnUi();
    if (!Stream || ConnectGeneration != generation) co_return;
    if (!launch.ok) {
      ShowRoadFailure(L"Couldn't start the app on the host.", L"launch (HTTPS/mTLS)", WidenBytes(launch.error));
      if (relaunch) {
        // Nothing retries a failed relaunch: the stream is over, so the
        // service must not be told it still runs.
        TrackStreamEnd(L"failed");
        EndServiceSession();
      }
      co_return;
    }
    pelora::client::SessionConfig config = launch.config;
    config.videoFormat = 0;  // H.264, whatever the host proposes
    config.clientFeatureBit0 = true;
    config.clientFeatureBit1 = true;
    Stream->Start(config);
  } catch (...) {
    pelora::platform::log_current_exception(L"stream: launch");
    // The stream screen keeps what it shows.
  }
}

void App::OnSessionEvent(const pelora::stream::SessionEvent& event) {
  switch (event.kind) {
    case 0:
      CloseStreamWindow();
      ShowStreamStatus(L"Connecting\u2026");
      break;
    case 1:
      StreamReconnecting = false;
      if (!StreamStartTime) {
        StreamStartTime = SteadyNowNs();
        StreamStartWorkspaceId = StreamWorkspaceId;
        StreamStartMachine = StreamMachineId;
        TrackEvent(L"stream_start", StreamEventParams());
      }
      ShowStreamConnected();
      break;
    case 2:
      TrackStreamEnd(StreamReconnecting ? L"failed" : L"ended");
      CloseStreamWindow();
      ShowStreamMessage(L"Session ended.", true);
      // Nothing retries any more: the service must not go on holding the
      // workspace for this device until the user leaves the screen.
      EndServiceSession();
      break;
    case 3:
      TrackStreamEnd(L"failed");
      CloseStreamWindow();
      ShowStreamMessage(L"Couldn't connect (" + event.text + L"). Try again.", true);
      // Nothing retries a failed stage: the service must not go on holding
      // the session for a stream that is over.
      EndServiceSession();
      break;
    case 4:
      StreamReconnecting = true;
      CloseStreamWindow();
      ShowStreamStatus(L"Reconnecting\u2026");
      break;
    default:
      break;
  }
}

std::vector<std::pair<std::wstring, std::wstring>> App::StreamEventParams() const {
  std::vector<std::pair<std::wstring, std::wstring>> params = {{L"workspace_id", StreamStartWorkspaceId}};
  if (!StreamStartMachine.empty()) params.emplace_back(L"machine", StreamStartMachine);
  return params;
}

void App::TrackStreamEnd(const std::wstring& reason) {
  StreamReconnecting = false;
  if (!StreamStartTime) return;
  const int64_t seconds = (SteadyNowNs() - *StreamStartTime) / 1'000'000'000;
  StreamStartTime.reset();
  std::vector<pelora::analytics::Param> event;
  auto params = StreamEventParams();
  for (const auto& [key, value] : params) event.emplace_back(key, value);
  event.emplace_back(L"reason", reason);
  event.emplace_back(L"duration_s", seconds);
  pelora::analytics::Track(L"stream_end", std::move(event));
  params.emplace_back(L"reason", reason);
  params.emplace_back(L"duration_s", std::to_wstring(seconds));
  Trace.tracked.push_back({L"stream_end", std::move(params)});
}

}  // namespace PeloraWindows::implementation
