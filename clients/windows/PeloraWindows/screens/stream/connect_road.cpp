// The first leg of the road to a stream: where the workspace or machine runs,
// the client identity, the host transport and the pinned server information;
// then pairing or the host's application list. The connecting screen too.
#include "PeloraWindows/screens/stream/connect_road.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "core/client/host_transport.h"
#include "core/client/identity.h"
#include "platform/debug.h"

namespace pelora::stream {

// The stream ports are fixed offsets from the HTTP port, while HTTPS is passed in on its own. With
// 47989 the result is RTSP 48010, video 47998, control 47999, audio 48000 and microphone 48002.
// Sums are cut to 16 bits, so the HTTP port must not exceed 65514 for the largest offset, 21, to
// fit.
pelora::client::HostPorts HostPortsFrom(uint32_t httpPort, uint32_t httpsPort) {
  pelora::client::HostPorts p;
  const auto at = [httpPort](uint32_t offset) { return static_cast<uint16_t>(httpPort + offset); };
  p.httpPort = at(0);
  p.httpsPort = static_cast<uint16_t>(httpsPort);
  p.rtspPort = at(21);
  p.videoPort = at(9);
  p.controlPort = at(10);
  p.audioPort = at(11);
  p.micPort = at(13);
  return p;
}

// Takes the first application with "desktop" in its title, or else the first in the list. With
// "Steam" as 7 and "Remote Desktop" as 12 the result is 12. An empty list and an id that is no
// 32-bit number both give 0.
int32_t ChooseHostAppId(const std::vector<pelora::linux_client::HostApp>& apps) {
  if (apps.empty()) return 0;
  std::string chosen = apps.front().id;
  for (const auto& app : apps) {
    std::string title = app.title;
    // Lowers ASCII letters alone, whatever the locale, and leaves the bytes of other characters as
    // they are.
    for (char& c : title)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (title.find("desktop") != std::string::npos) {
      chosen = app.id;
      break;
    }
  }
  // strtoll sets errno on a range error but does not clear it on success, so an ERANGE left by an
  // earlier call would reject a good id.
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(chosen.c_str(), &end, 10);
  // No digits at all leaves end at the start. Text after the digits is accepted, so "12ab" gives
  // 12. "3000000000" fits a long long but not an int32_t, and so returns 0.
  if (end == chosen.c_str() || errno == ERANGE || n < std::numeric_limits<int32_t>::min() ||
      n > std::numeric_limits<int32_t>::max())
    return 0;
  return static_cast<int32_t>(n);
}

}  // namespace pelora::stream

namespace PeloraWindows::implementation {

namespace orch = pelora::orchestrator;
namespace pc = pelora::client;
namespace lc = pelora::linux_client;

// Replaces the window's content with the connecting screen, a bar with Back above a centred status
// area, and then starts the road. An empty machine means the workspace itself.
void App::ShowPairing(const std::wstring& workspaceId, const std::wstring& machine) {
  Trace.calls.push_back(L"ShowPairing " + workspaceId + L" " + machine);  // read by the cards' tests
  LastScreen.clear();
  ClearWatchers();
  ShellState = 2;
  RootGrid->Children().Clear();
  auto grid = xaml::make<xaml::Grid>();
  grid->RowDefinitions().push_back(xaml::make<xaml::RowDefinition>(xaml::GridLengthAuto()));
  grid->RowDefinitions().push_back(xaml::make<xaml::RowDefinition>(xaml::GridLengthStar()));

  auto bar = xaml::make<xaml::Grid>();
  bar->Padding({32, 20, 32, 8});
  auto back = xaml::make<xaml::Button>();
  back->Content(L"Back");
  // The app holds the grid, the grid the button and the button this handler. A strong reference
  // here would close that circle and keep the app alive.
  std::weak_ptr<App> weak = get_weak();
  back->Click([weak](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    try {
      auto app = weak.lock();
      if (!app || app->MainWindowClosed) return;
      // The road under way is left behind: it must not open a stream later.
      ++app->ConnectGeneration;
      app->ShowSection(pelora::ui::Page::Workspace);
    } catch (...) {
      pelora::platform::log_current_exception(L"stream: pairing back");
      // Returned to the platform; the screen stays.
    }
  });
  bar->Children().Append(back);
  xaml::Grid::SetRow(bar, 0);
  grid->Children().Append(bar);
  ConnectingBackBar = bar;

  auto status = xaml::make<xaml::StackPanel>();
  status->Spacing(16);
  status->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  status->VerticalAlignment(xaml::VerticalAlignment::Center);
  xaml::Grid::SetRow(status, 1);
  grid->Children().Append(status);
  ConnectingStatusArea = status;

  RootGrid->Children().Append(grid);
  ShowConnectingStatus(L"Connecting\u2026");
  // Comes last because the road writes its progress and failures into the status area set up
  // above.
  ConnectToMachine(workspaceId, machine);
}

// The step names the leg of the road that failed and the reason gives the detail. It changes the
// screen, so the road calls it after returning to the UI thread.
void App::ShowRoadFailure(const std::wstring& title, const std::wstring& step, const std::wstring& reason) {
  // A stream being set up (a relaunch to a moved host) shows the stream
  // screen, so its failures go there; the connecting screen is gone.
  const Ref<xaml::StackPanel> target = Stream && StreamStatusArea ? StreamStatusArea : ConnectingStatusArea;
  ShowConnectionDetails(target, title, step, reason);
}

// The strings are taken by value because the coroutine outlives the call: references to the
// caller's strings could dangle after the first co_await. The strong reference to the app keeps it
// alive in the same way.
fire_and_forget App::ConnectToMachine(std::wstring workspaceId, std::wstring machine) {
  auto self = get_strong();
  try {
    // Starting a road makes earlier ones stale. If this one is number 3 and Back or another road
    // raises the count to 4, stale() turns true and this road stops at its next check, without
    // touching the screen.
    const uint64_t generation = ++ConnectGeneration;
    Trace.calls.push_back(L"ConnectToMachine " + workspaceId + L" " + machine);
    const auto stale = [self, generation] { return self->ConnectGeneration != generation; };
    StreamWorkspaceId = workspaceId;
    StreamMachineId = machine;
    StreamRegion = WorkspaceRegion(workspaceId);
    StreamHostAddress.clear();

    orch::OrchestratorClient client(orch::ApiBaseForRegion(StreamRegion), ApiTokenSource());
    std::wstring resolution;
    // Stays in force for a machine, and for a workspace whose profile gives no positive bitrate.
    int32_t bitrate = 25000;
    std::optional<orch::RuntimeInfo> runtime;
    std::wstring step;
    bool read = false;
    // Both branches leave the same three things behind: whether the reply could be read, the
    // runtime if it had one, and the step to name in a failure. An empty reply counts as unread.
    if (machine.empty()) {
      const std::wstring reply = co_await client.GetWorkstationAsync(workspaceId);
      orch::WorkstationDetail detail;
      read = !reply.empty() && orch::ParseWorkstationDetail(reply, detail);
      if (read) {
        runtime = detail.runtime;
        resolution = detail.resolution;
        if (detail.stream_profile.bitrate_kbps > 0) bitrate = detail.stream_profile.bitrate_kbps;
      }
      step = L"resolve workspace (orchestrator)";
    } else {
      const std::wstring reply = co_await client.GetMachineAsync(workspaceId, machine);
      orch::MachineEntry entry;
      read = !reply.empty() && orch::ParseMachine(reply, entry);
      if (read) runtime = entry.runtime;
      step = L"resolve machine (orchestrator)";
    }
    // The reply may resume on another thread, so the road returns to the UI thread before it reads
    // the generation or writes members. Each later return is followed by the same check.
    co_await ResumeOnUi();
    if (stale()) co_return;
    if (!read || !runtime || runtime->node_ip.empty()) {
      ShowRoadFailure(L"Host isn't ready", step,
                      !read ? L"couldn't parse the orchestrator response"
                            : L"orchestrator returned no node_ip \u2014 the box may not be fully started, or it has "
                              L"no reachable public IP");
      co_return;
    }
    uint32_t http = 47989, https = 47984;
    if (runtime->ports) {
      // Each port is replaced on its own, so a reply with HTTPS 50000 and HTTP 0 gives 50000 and
      // the default 47989.
      if (runtime->ports->https > 0) https = static_cast<uint32_t>(runtime->ports->https);
      if (runtime->ports->http > 0) http = static_cast<uint32_t>(runtime->ports->http);
    }
    StreamWorkspaceId = workspaceId;
    StreamRegion = WorkspaceRegion(workspaceId);
    StreamHostAddress = runtime->node_ip;
    HostHttpPort = http;
    HostHttpsPort = https;
    StreamResolution = resolution;
    StreamBitrateKbps = bitrate;
    StreamPorts = pelora::stream::HostPortsFrom(http, https);
    // Local copies for the background leg, which works on locals and leaves the app's members to
    // the UI thread.
    const std::string host = pelora::util::Narrow(StreamHostAddress);
    const std::wstring wideHost = StreamHostAddress;

    // Loading the identity and asking the host happen off the UI thread, so a slow disk or a
    // silent host does not freeze the window.
    co_await pelora::platform::resume_background();
    const auto dir = pelora::util::AppDataDir();
    std::shared_ptr<pc::ClientIdentity> identity(pc::ClientIdentity::loadOrCreate(dir));
    if (!identity) {
      co_await ResumeOnUi();
      if (stale()) co_return;
      StreamIdentity.reset();
      ShowRoadFailure(L"Couldn't initialize client identity.", L"identity",
                      L"failed to load/create the client certificate");
      co_return;
    }
    // The transport gets a bare pointer to the identity, so the identity must live at least as
    // long. Both are handed to the app together further down.
    auto transport = std::make_shared<lc::AsioHostTransport>(host, static_cast<uint16_t>(http),
                                                             static_cast<uint16_t>(https), identity.get());
    // 0 pair, 1 paired, 2 the pinned channel failed (the pin is kept).
    int outcome = 0;
    std::wstring failureTitle, failureReason;
    {
      // The braces end the store's life before the road returns to the UI thread. A host not in
      // the store skips the block, and outcome 0 leads to pairing.
      pc::PairedHostStore store(dir);
      if (store.contains(host)) {
        transport->setServerCert(store.serverCert(host));
        lc::HostClient hostClient(transport.get());
        pc::HostInfo info = hostClient.serverInfo(true);
        bool reachable = info.valid;
        if (!info.valid) {
          // No reply over the pinned channel: a host that answers in the clear
          // refused the pin or the handshake; one that does not answer at all
          // gets one more try.
          reachable = hostClient.serverInfo(false).valid;
          // If this second try succeeds, info is valid and the branches below treat it like a
          // first reply; reachable no longer matters then.
          if (!reachable) info = hostClient.serverInfo(true);
        }
        // Only a valid reply over the pinned channel that denies the pairing removes the pin. A
        // failed channel gives outcome 2 and keeps it, so a network fault does not force the user
        // to pair again.
        if (info.valid && info.paired) {
          outcome = 1;
        } else if (info.valid) {
          store.remove(host);  // the host has forgotten this client
        } else {
          outcome = 2;
          if (reachable) {
            failureTitle = L"Couldn't verify the host.";
            failureReason =
                L"the host's certificate doesn't match the paired one, or the TLS handshake failed; the pairing "
                L"was kept";
          } else {
            failureTitle = L"Couldn't reach the host.";
            failureReason = L"no reply from the host over HTTPS or HTTP";
          }
        }
      }
    }
    co_await ResumeOnUi();
    if (stale()) co_return;
    // Stored after the stale check, so an abandoned road lets go of its own identity and transport
    // and leaves the newer road's in place.
    StreamIdentity = identity;
    HostTransport = transport;
    if (outcome == 1) {
      LoadHostApps();
    } else if (outcome == 2) {
      ShowRoadFailure(failureTitle, L"serverinfo (HTTPS/mTLS)", failureReason);
    } else {
      // While a stream is being set up the connecting screen is gone, so there is no status area
      // to write to.
      if (!Stream) ShowConnectingStatus(L"Connecting\u2026");
      RunPairing(wideHost, workspaceId, machine);
    }
  } catch (...) {
    // Nothing awaits this coroutine, so an exception has to be handled here.
    pelora::platform::log_current_exception(L"stream: connect to machine");
    // A failing platform call ends the road where it is.
  }
}

}  // namespace PeloraWindows::implementation
