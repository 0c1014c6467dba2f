// ui_dump: builds the main window against the fake service's fixture data and
// prints the text dump of its control tree, for review of a page's make-up; or draws it.
//
//   ui_dump [--page workspace|machines|snapshots|jobs|files|billing|people|referrals|settings|signin|bridge]
//           [--theme light|dark] [--no-org] [--federated] [--member] [--shown-only] [--size WIDTHxHEIGHT] [--png FILE]
//   ui_dump --all-pages DIR [--size WIDTHxHEIGHT] [--no-org]
//   ui_dump --page machines --attach-dialog [...]   the page with the attach dialog open over it
//   ui_dump --page people --org-dialog invite|member|remove|leave|delete|transfer|access|rename [...]
//           the People page with that organization dialog open over it (member and remove on Bob's row,
//           access for the Render farm workspace)
//   ui_dump --stream busy|message|details|flyout|inuse|sessionfail|stagefail [...]   the
//           stream screen: its busy indicator, "Session ended." with the toolbar, the
//           connection details of a failed launch, the settings flyout open, or the
//           message of a workspace in use elsewhere, a refused session or a failed stage
//   ui_dump --page workspace --apps-section ...: the Workspace page's apps section
//           with the fixture's apps loaded
//
// --png writes the window as a picture instead of the dump. --all-pages writes
// DIR/<page>-<theme>.png for every page the shell shows and the sign-in
// screen, light and dark, each drawn by a run of its own.
//
// The per-user folder is a fresh temporary one, so nothing of the user's own
// settings is read or written. The fake service runs in-process; the pages
// are those of its fixture user Ada (Eve, who belongs to no organization,
// with --no-org); the sign-in screen is shown signed out. --federated shows
// Ada as an account that signs in through an outside provider; --member as Bob, a member of Acme Studio. The "bridge"
// page shows the SSH access block in each set-up state and a machine card's app strip with a row of each tunnel state.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/palette.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/tests/fixture_data.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/app/theme.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/auth/settings.h"
#include "PeloraWindows/auth/token_store.h"
#include "PeloraWindows/orchestrator/machine_records.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/stream/stream_stats.h"
#include "platform/clock.h"
#include "platform/dispatcher.h"
#include "platform/random.h"
#include "platform/strings.h"
#include "platform/ui/driver.h"
#include "platform/ui/render.h"
#include "testing/fake_service/fake_service.h"

namespace x = pelora::platform::xaml;
using pelora::ui::Page;
using PeloraWindows::implementation::App;

namespace {

int Usage() {
  std::fprintf(
      stderr,
      "usage: ui_dump [--page NAME] [--theme light|dark] [--no-org] [--federated] [--member] [--shown-only]\n"
      "               [--size WxH] [--png FILE] [--attach-dialog] [--apps-section]\n"
      "               [--billing-workspace ID|none] [--billing-dialog spend-cap|reached|credit|budget|details]\n"
      "               [--billing-credit none] [--billing-open]\n"
      "               [--org-dialog invite|member|remove|leave|delete|transfer|access|rename]\n"
      "               [--stream busy|message|details|flyout|inuse|sessionfail|stagefail]\n"
      "       ui_dump --all-pages DIR [--size WxH] [--no-org]\n"
      "  NAME: workspace machines snapshots jobs files billing people referrals settings signin bridge\n"
      "        stats (the stream's statistics overlay over a picture, --png only)\n");
  return 2;
}

// The fake service with its fixture, both API bases pointed at it, and (for
// the signed-in pages) a stored sign-in of a fixture user that the fake
// accepts. After the launch, Apply puts that user's organizations, workspaces
// and catalog into App as a workspace load would.
class FixtureWorld {
 public:
  explicit FixtureWorld(std::string sub) : service_(pelora::testing::FixtureOptions()), sub_(std::move(sub)) {
    service_.Start();
    pelora::orchestrator::SetApiBaseAddresses(pelora::util::FromUtf8(service_.DefaultBaseUrl()),
                                              pelora::util::FromUtf8(service_.EuBaseUrl()));
    if (sub_.empty()) return;
    const auto users = nlohmann::json::parse(service_.StateJson())["users"];
    for (const auto& u : users)
      if (u.value("sub", "") == sub_) {
        email_ = u.value("email", "");
        name_ = u.value("name", "");
      }
    const std::string claims =
        nlohmann::json{{"sub", sub_}, {"email", email_}, {"name", name_}, {"token_use", "id"}}.dump();
    const std::string id = "e30." + pelora::platform::Base64Encode(claims.data(), claims.size()) + ".sig";
    pelora::auth::StoredTokens t;
    t.access = pelora::util::FromUtf8(service_.TokenFor(sub_));
    t.refresh = L"fixture-refresh";
    t.id = pelora::util::FromUtf8(id);
    t.expires_at = pelora::platform::current_clock()->unix_seconds() + 3600;
    t.subject = pelora::util::FromUtf8(sub_);
    pelora::auth::SaveTokens(t);
  }
  std::string Token() const { return service_.TokenFor(sub_); }
  pelora::testing::FakeService& Service() { return service_; }
  void Apply(App& app) {
    if (sub_.empty()) return;
    pelora::ui::testing::ApplyServiceData(
        app, pelora::ui::testing::ReadServiceData(pelora::util::FromUtf8(service_.TokenFor(sub_))));
  }

 private:
  pelora::testing::FakeService service_;
  std::string sub_, email_, name_;
};

// The Jobs page renders the selected workspace's machines and jobs, which the
// workspace screens fetch: read them here as that fetch would.
void LoadJobsSlice(App& app, const std::string& token) {
  if (app.SelectedWorkspaceId.empty()) return;
  auto& slice = app.MachineSlices[app.SelectedWorkspaceId];
  std::thread worker([&] {
    pelora::ui::testing::FixedToken source(pelora::util::FromUtf8(token));
    pelora::orchestrator::OrchestratorClient client(
        pelora::orchestrator::ApiBaseForRegion(app.WorkspaceRegion(app.SelectedWorkspaceId)), &source);
    pelora::orchestrator::MachineList list;
    pelora::orchestrator::ParseMachines(client.ListMachinesAsync(app.SelectedWorkspaceId).get(), list);
    slice.machines = list.entries;
    slice.limit = list.limit;
    slice.currentEnv = list.current_env;
    slice.jobs = pelora::orchestrator::ParseJobs(client.ListJobsAsync(app.SelectedWorkspaceId).get());
    slice.loaded = true;
  });
  worker.join();
}

// The Snapshots page's loads run on threads of their own: wait for them (10 s
// at most).
void ShowSnapshotsBody(App& app, pelora::platform::DispatcherQueueController& controller) {
  for (int i = 0; i < 2000 && app.EnvLoadsRunning > 0; ++i) {
    controller.RunPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  controller.RunPending();
}

// The apps section of the Workspace page, loaded for the selected workspace.
void ShowAppsSection(App& app, pelora::platform::DispatcherQueueController& controller) {
  app.LoadApps({});
  for (int i = 0; i < 2000 && !app.AppsLoading.empty(); ++i) {
    controller.RunPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  controller.RunPending();
  app.MainWindow->XamlRoot()->UpdateLayout();
  app.RenderApplications();  // the grid's columns follow the laid-out width
}

// The command-line bridge's blocks: the SSH access block in its four states
// (the done state with four hosts written) and an app strip with one row of
// each tunnel state, as FillAppStrip lays them out.
void MountBridgePage(App& app, const std::filesystem::path& home) {
  std::filesystem::create_directories(home / ".pelora");
  std::ofstream(home / ".pelora" / "ssh_config")
      << "Host design\nHost train\nHost eval-with-a-much-longer-name\nHost four\n";
  ::setenv("USERPROFILE", home.c_str(), 1);
  auto page = x::make<x::StackPanel>();
  page->Spacing(16);
  page->Padding({40, 32, 40, 40});
  page->Children().Append(app.PageHeader(L"Command-line bridge", L"SSH access and application tunnels"));
  auto states = x::make<x::Grid>();
  states->ColumnSpacing(16);
  states->AddColumn(x::GridLengthStar());
  states->AddColumn(x::GridLengthStar());
  auto left = x::make<x::StackPanel>();
  auto right = x::make<x::StackPanel>();
  right->Spacing(16);
  for (uint32_t state : {1u, 0u, 3u, 2u}) {
    app.SshSetupState = state;
    app.SshSetupMessage = state == 3 ? L"the handed-over session was refused: invalid_grant" : L"";
    (state == 1 ? left : right)->Children().Append(app.SettingsBox(app.BuildTerminalTail()));
  }
  states->Children().Append(left);
  states->Children().Append(right);
  x::Grid::SetColumn(right, 1);
  page->Children().Append(states);

  auto strip = x::make<x::StackPanel>();
  strip->Spacing(8);
  using pelora::ssh::AppTunnel;
  using pelora::ssh::AppTunnelState;
  AppTunnel installing{L"comfyui", L"ComfyUI", AppTunnelState::Installing, L"ComfyUI", L"3.2 GB"};
  AppTunnel starting{L"jupyterlab", L"JupyterLab", AppTunnelState::Starting};
  AppTunnel open{L"jupyterlab", L"JupyterLab",      AppTunnelState::Open,      L"",
                 L"",           L"127.0.0.1:51820", L"http://127.0.0.1:51820/"};
  AppTunnel failed{L"aitoolkit", L"AI Toolkit", AppTunnelState::Failed};
  failed.message = L"AI Toolkit is not installed on train and the install failed: no space left on the machine";
  strip->Children().Append(
      app.AppStripProgress(L"ws-design", L"train", installing, L"Installing ComfyUI \u00B7 ~3.2 GB",
                           L"First run only. On a cold machine this takes tens of minutes.", false));
  strip->Children().Append(app.AppStripProgress(L"ws-design", L"train", starting, L"Starting JupyterLab",
                                                L"It loads the whole CUDA stack first \u2014 about three minutes.",
                                                false));
  strip->Children().Append(app.AppStripOpen(L"ws-design", L"train", open));
  strip->Children().Append(
      app.AppStripProgress(L"ws-design", L"train", failed, L"AI Toolkit could not be opened", failed.message, true));
  strip->Children().Append(
      pelora::ui::Text(L"Keep Pelora running to stay connected.", 11, pelora::ui::MutedText(), x::FontWeights::Normal));
  auto machine = x::make<x::StackPanel>();
  machine->Spacing(12);
  machine->Children().Append(pelora::ui::Text(L"train", 17, pelora::ui::TextColor(), x::FontWeights::SemiBold));
  machine->Children().Append(strip);
  page->Children().Append(app.SettingsBox(machine));
  auto scroller = x::make<x::ScrollViewer>();
  scroller->Content(page);
  app.MountPage(scroller);
}

// Draws the main window's root (laid out with real font measurement) to FILE.
int WritePicture(const x::Ref<x::XamlRoot>& root, const std::string& file) {
  std::string error;
  if (!x::WritePng(x::RenderRoot(root), file, &error)) {
    std::fprintf(stderr, "ui_dump: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// The stream's statistics overlay, shown over a video-coloured panel, with
// figures of a running 1080p stream.
int WriteStatsOverlay(const std::string& file) {
  auto queue = pelora::platform::DispatcherQueueController::CreateOnCurrentThread();
  pelora::stream::StreamStats stats;
  stats.SetVideoInfo(1920, 1080, L"H.264");
  stats.SetDecoderName(L"software");
  stats.SetConnectionStatus(0);
  stats.SetDecodeDrops(2);
  stats.SetNetwork(4.25, 12.5, 1.75, 0.12, 24.8);
  stats.SetLastLog(L"render: SwapChainPanel attached");
  for (int i = 0; i < 30; ++i) {
    stats.AddUnitReceived();
    stats.AddDecodeTime(3.1);
    stats.AddRenderTime(1.2);
    stats.AddQueueTime(0.4);
  }
  pelora::stream::StatsOverlay overlay(&stats, queue.DispatcherQueue(), {});
  overlay.SetVisible(true);
  auto grid = x::make<x::Grid>();
  grid->Background(std::make_shared<x::SolidColorBrush>(x::Color{255, 40, 90, 130}));
  grid->Children().Append(overlay.Element());
  std::string error;
  const bool ok = x::WritePng(x::RenderElement(grid, {960, 540}), file, &error);
  overlay.SetVisible(false);
  queue.ShutdownQueue();
  if (!ok) std::fprintf(stderr, "ui_dump: %s\n", error.c_str());
  return ok ? 0 : 1;
}

// Every page the shell shows, then the sign-in screen, in both themes: one run
// of this program each, so no state of one picture leaks into the next.
int WriteAllPages(const std::string& dir, const std::vector<std::string>& passOn) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "ui_dump: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::vector<std::string> names;
  for (Page p : pelora::ui::kPages) names.push_back(pelora::platform::to_utf8(App::ScreenName(p)));
  names.push_back("signin");
  names.push_back("bridge");
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  int failed = 0;
  for (const char* theme : {"light", "dark"}) {
    for (auto& name : names) {
      auto file = (std::filesystem::path(dir) / (name + "-" + theme + ".png")).string();
      std::vector<std::string> args = {self.string(), "--page", name, "--theme", theme, "--png", file};
      args.insert(args.end(), passOn.begin(), passOn.end());
      pid_t pid = ::fork();
      if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      int status = 0;
      if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "ui_dump: %s failed\n", file.c_str());
        ++failed;
        continue;
      }
      std::printf("%s\n", file.c_str());
    }
  }
  return failed ? 1 : 0;
}

// Opens one of the People page's organization dialogs and waits (a few
// seconds at most) until it is on screen; false for an unknown name.
bool OpenOrgDialog(App& app, const std::string& name, pelora::platform::DispatcherQueueController& controller) {
  const auto* org = app.CurrentOrg();
  if (!org) return false;
  pelora::linux_client::orgs::Person bob;
  for (const auto& p : app.PeopleReply.people)
    if (!p.you) bob = p;
  if (name == "invite")
    app.ShowInviteDialog();
  else if (name == "member")
    app.ShowMemberWorkspacesDialog(bob);
  else if (name == "remove")
    app.ShowRemovePersonDialog(bob);
  else if (name == "leave")
    app.LeaveOrg(*org);
  else if (name == "delete")
    app.ConfirmDeleteOrg(*org);
  else if (name == "transfer")
    app.ShowTransferDialog(*org);
  else if (name == "access")
    app.ShowWorkspaceAccessDialog(L"ws-render");
  else if (name == "rename")
    app.ShowRenameOrgDialog(*org);
  else
    return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!app.MainWindow->XamlRoot()->OpenDialog() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    controller.RunPending();
  }
  return true;
}

// The stream screen in one of its states, over a target the connect road
// would have recorded.
void ShowStreamScreen(App& app, const std::string& state) {
  app.StreamWorkspaceId = L"ws-design";
  app.StreamRegion = L"eu-central-1";
  app.StreamHostAddress = L"10.20.30.40";
  app.HostHttpPort = 47989;
  app.HostHttpsPort = 47984;
  app.StreamResolution = L"2560x1440";
  app.ShowStreamScreen();
  if (state == "busy") {
    app.ShowStreamStatus(L"Connecting\u2026");
  } else if (state == "message") {
    app.ShowStreamMessage(L"Session ended.", true);
  } else if (state == "inuse") {
    app.ShowStreamMessage(L"This workspace is in use on another device. Disconnect there first.", true);
  } else if (state == "sessionfail") {
    app.ShowStreamMessage(L"Couldn't start the session. Try again.", true);
  } else if (state == "stagefail") {
    app.ShowStreamMessage(L"Couldn't connect (RTSP_HANDSHAKE). Try again.", true);
  } else if (state == "details") {
    app.ShowConnectionDetails(app.StreamStatusArea, L"Couldn't start the stream", L"launch (HTTPS/mTLS)",
                              L"the host refused the client certificate; pair again from the workspace page if "
                              L"this keeps happening");
  } else if (state == "flyout") {
    app.ShowStreamMessage(L"Session ended.", true);
    auto settings = x::as<x::Button>(app.StreamToolbar->Children().GetAt(1));
    app.MainWindow->XamlRoot()->UpdateLayout();
    if (settings && settings->Flyout()) settings->Flyout()->ShowAt(settings);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string page = "workspace", theme = "light", size, png, allPages;
  bool noOrg = false, shownOnly = false, federated = false, attachDialog = false, appsSection = false;
  bool member = false;
  std::string orgDialog;
  std::string billingWorkspace, billingDialog;
  bool billingWorkspaceSet = false;
  bool billingNoCredit = false;
  bool billingOpen = false;  // every history row and month shown
  std::string stream;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--page")
      page = value();
    else if (a == "--theme")
      theme = value();
    else if (a == "--size")
      size = value();
    else if (a == "--no-org")
      noOrg = true;
    else if (a == "--federated")
      federated = true;
    else if (a == "--member")
      member = true;
    else if (a == "--shown-only")
      shownOnly = true;
    else if (a == "--attach-dialog")
      attachDialog = true;
    else if (a == "--apps-section")
      appsSection = true;
    else if (a == "--org-dialog")
      orgDialog = value();
    else if (a == "--stream")
      stream = value();
    else if (a == "--png")
      png = value();
    else if (a == "--billing-workspace") {
      billingWorkspace = value();
      billingWorkspaceSet = true;
    } else if (a == "--billing-dialog")
      billingDialog = value();
    else if (a == "--billing-credit") {
      if (value() != "none") return Usage();
      billingNoCredit = true;
    } else if (a == "--billing-open")
      billingOpen = true;
    else if (a == "--all-pages")
      allPages = value();
    else
      return Usage();
  }
  static const std::map<std::string, Page> pages = {
      {"workspace", Page::Workspace}, {"machines", Page::Machines},   {"snapshots", Page::Snapshots},
      {"jobs", Page::Jobs},           {"files", Page::Files},         {"billing", Page::Billing},
      {"people", Page::People},       {"referrals", Page::Referrals}, {"settings", Page::Settings}};
  if (!allPages.empty()) {
    std::vector<std::string> passOn;
    if (!size.empty()) passOn = {"--size", size};
    if (noOrg) passOn.push_back("--no-org");
    if (federated) passOn.push_back("--federated");
    return WriteAllPages(allPages, passOn);
  }
  if (page == "stats") return png.empty() ? Usage() : WriteStatsOverlay(png);
  bool signIn = page == "signin";
  const bool bridge = page == "bridge";
  if (!signIn && !bridge && !pages.count(page)) return Usage();
  if (theme != "light" && theme != "dark") return Usage();
  if (!stream.empty() && stream != "busy" && stream != "message" && stream != "details" && stream != "flyout" &&
      stream != "inuse" && stream != "sessionfail" && stream != "stagefail")
    return Usage();

  char tmpl[] = "/tmp/pelora-ui-dump-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::filesystem::path home = tmpl;
  ::setenv("LOCALAPPDATA", home.c_str(), 1);
  std::ofstream(pelora::ui::AppearancePath()) << theme << "\n";
  // --member: a member of the fixture's organization (Bob in Acme Studio).
  if (member) {
    std::filesystem::create_directories(App::CurrentOrgPath().parent_path());
    std::ofstream(App::CurrentOrgPath()) << "org-acme\n";
  }
  FixtureWorld world(signIn ? "" : noOrg ? "user-eve" : member ? "user-bob" : "user-ada");
  // --billing-credit none: the organization pays by card, with no credit record.
  if (billingNoCredit) {
    pelora::testing::Failure noCredit;
    noCredit.method = "GET";
    noCredit.path_prefix = "/v1/orgs/org-acme/credit";
    noCredit.status = 404;
    world.Service().AddFailure(noCredit);
  }
  // No identity provider runs here: its calls go to a closed loopback port.
  pelora::auth::AuthSettings authSettings;
  authSettings.user_pool_host = L"127.0.0.1:1";
  authSettings.sign_in_domain = L"127.0.0.1:1";
  pelora::auth::SetAuthSettings(authSettings);

  int rc = 0;
  {
    auto controller = pelora::platform::DispatcherQueueController::CreateOnCurrentThread();
    auto app = x::make<App>();
    app->OnLaunched();
    controller.RunPending();
    world.Apply(*app);
    // An account that signs in through an outside provider (the settings page differs).
    if (federated && app->Auth) app->Auth->Federated = true;
    if (!size.empty()) {
      int w = 0, h = 0;
      if (std::sscanf(size.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) return Usage();
      app->MainWindow->AppWindow()->Resize({w, h});
    }
    if (page == "machines" || page == "files" || page == "jobs") {
      // The machines of every workspace, read as the workspace loader starts
      // them, so the page draws the fixture's machines rather than their loading card.
      app->LoadMachines();
      for (int i = 0; i < 1000 && app->MachinesFetchBusy; ++i) {
        controller.RunPending();
        ::usleep(5000);
      }
    }
    if (page == "jobs") LoadJobsSlice(*app, world.Token());
    if (bridge) {
      app->ShowSection(Page::Settings);
      // The start-up set-up's end redraws Settings: let it pass first.
      controller.RunPending();
      MountBridgePage(*app, home);
    } else if (!signIn) {
      // --billing-workspace: the Billing page of that workspace; "none" the organization's.
      if (billingWorkspaceSet)
        app->SelectedWorkspaceId = billingWorkspace == "none" ? L"" : pelora::platform::to_wide(billingWorkspace);
      app->ShowSection(pages.at(page));
    }
    controller.RunPending();
    // The workspace pages load from the fake: wait (a few seconds at most)
    // until the load has replaced its loading line.
    auto loading = [&] {
      return app->ContentPanel && app->ContentPanel->Children().Size() == 1 &&
             x::testing::OwnText(app->ContentPanel->Children().GetAt(0)) == L"Loading workspaces\u2026";
    };
    const bool workspacePage = !signIn && (page == "workspace" || page == "snapshots");
    for (int i = 0; workspacePage && loading() && i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      controller.RunPending();
    }
    controller.RunPending();
    // The load ends by fetching the machines, whose count the panel shows.
    for (int i = 0; workspacePage && app->MachinesFetchBusy && i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      controller.RunPending();
    }
    if (page == "snapshots") ShowSnapshotsBody(*app, controller);
    if (page == "workspace" && appsSection) ShowAppsSection(*app, controller);
    // The settings and billing pages' loads answer from the in-process fake: let them land.
    for (int i = 0; i < 250 && (app->SettingsTasks > 0 || app->BillingTasks > 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      controller.RunPending();
    }
    if (billingOpen && app->BillingBody) {
      auto body = x::Ref<x::UIElement>(app->BillingBody);
      for (int i = 0; i < 100; ++i) {
        auto more = x::testing::FindButton(body, L"Load more");
        if (!more) break;
        x::testing::Click(more);
      }
      // A month group's header is the one button whose content holds the month's count.
      for (auto& b : x::testing::FindAllOf<x::Button>(body, true))
        if (x::testing::AllText(b).find(L" invoices") != std::wstring::npos) x::testing::Click(b);
      controller.RunPending();
    }
    if (!billingDialog.empty()) {
      pelora::orchestrator::BillingSpendCap cap;
      cap.cap_cents = 50000;
      cap.spent_cents = 41230;
      if (billingDialog == "spend-cap") {
        app->ShowSpendCapDialog(cap, 0, {});
      } else if (billingDialog == "reached") {
        cap.spent_cents = 51250;
        cap.reached = true;
        app->ShowSpendCapDialog(cap, 1, {});
      } else if (billingDialog == "credit") {
        cap.fixed = true;
        app->ShowSpendCapDialog(cap, 2, {});
      } else if (billingDialog == "budget") {
        app->ShowWorkspaceBudgetDialog(10000, 3120);
      } else if (billingDialog == "details") {
        pelora::linux_client::wsbill::BillingPayer payer;
        payer.id = "payer-acme";
        payer.label = "Acme Studio";
        payer.details = {"Acme Studio", "billing@example.com", "1 Main St", "Springfield", "12345", "DE", "DE123", ""};
        app->ShowBillingDetailsDialog(payer);
      } else {
        return Usage();
      }
      for (int i = 0; i < 100; ++i) {
        controller.RunPending();
        ::usleep(5000);
      }
    }
    if (attachDialog && !app->SelectedWorkspaceId.empty()) {
      app->ShowAttachMachineDialog(app->SelectedWorkspaceId, 0);
      for (int i = 0; i < 100; ++i) {
        controller.RunPending();
        ::usleep(5000);
      }
    }
    // The People page loads its people from the fake: wait for the drawing.
    if (page == "people") {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while ((!app->PeopleError || app->PeopleTasks > 0) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        controller.RunPending();
      }
      if (!orgDialog.empty() && !OpenOrgDialog(*app, orgDialog, controller)) return Usage();
    }
    if (!stream.empty()) ShowStreamScreen(*app, stream);
    app->MainWindow->XamlRoot()->UpdateLayout();
    if (!png.empty())
      rc = WritePicture(app->MainWindow->XamlRoot(), png);
    else
      std::cout << pelora::platform::to_utf8(x::testing::Dump(app->MainWindow->XamlRoot(), shownOnly));
    controller.ShutdownQueue();
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  // Pages start work on the pool (a files attach, app loads) that may still
  // run: leave without the exit-time clean-ups of the libraries they use.
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(rc);
}
