// ui_dump: builds the main window against the fake service's fixture data and
// prints the text dump of its control tree, for review of a page's make-up; or draws it.
//
//   ui_dump [--page workspace|machines|snapshots|jobs|files|billing|people|referrals|settings|signin|bridge]
//           [--theme light|dark] [--no-org] [--federated] [--member] [--shown-only] [--size WIDTHxHEIGHT] [--png FILE]
//           [--fail "[METHOD ]PATH[=STATUS]"]... [--set POINTER=JSON]...
//           [--click TEXT]... [--hover TEXT] [--type TEXT]...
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
//   ui_dump --page machines --tunnel installing|failed [...]   the first machine's card
//           with an app tunnel still installing, or failed (`pelora open` could not install it)
//   ui_dump --page NAME --loading [...]   the page before its loads have answered
//   ui_dump --page signin --sign-in-fails [...]   the sign-in screen's error line: another
//           program holds the port the browser would come back to
//
// Once the page has loaded, the actions run in the order given, each acting as
// a user would through the test driver on what is on top (the open dialog,
// then open flyouts, then the window), and each waits until the work it
// started has landed:
//   --click TEXT  clicks the button or menu item labelled TEXT (or with that
//                 tooltip); "U+E712" names an icon-only button by its glyph;
//                 "TEXT@2" the second of several that fit
//   --hover TEXT  rests the pointer on it (its tooltip opens)
//   --type TEXT   types TEXT into the first empty text box on top
//   --change POINTER=JSON  changes the fake's model as the service would while
//                 the window runs, and sends every workspace's live status again
// --fail makes the fake refuse requests whose path starts with PATH (with 500
// unless STATUS is given); --set replaces a value of the fake's model (a JSON
// pointer) before the window starts.
//
// --png writes the window as a picture instead of the dump. --all-pages writes
// DIR/<picture>-<theme>-<W>x<H>.png for every page the shell shows, the
// sign-in screen and every dialog and state of the list in WriteAllPages,
// light and dark, at 1440x900 and 880x640 (or at --size), each drawn by a run
// of its own; it fails when two pictures with different names are drawn alike
// (one of them does not show the state its name promises) unless the list
// says they show one state. --check-dialogs draws the dialogs of that list
// that carry figures and fails when the page behind one disagrees with it.
//
// The fake identity provider runs in-process too, with the fixture's users.
// The window runs on a clock that starts at the fixture's "now", so what the
// pictures show reads as of that moment. The per-user folder is a fresh
// temporary one (under TMPDIR), so nothing of the user's own
// settings is read or written. The fake service runs in-process; the pages
// are those of its fixture user Ada (Eve, who belongs to no organization,
// with --no-org); the sign-in screen is shown signed out. --federated shows
// Ada as an account that signs in through an outside provider; --member as Bob, a member of Acme Studio. The "bridge"
// page shows the SSH access block in each set-up state and a machine card's app strip with a row of each tunnel state.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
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
#include "PeloraWindows/orchestrator/billing_records.h"
#include "PeloraWindows/orchestrator/machine_records.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/ssh/records.h"
#include "PeloraWindows/ssh/tunnels.h"
#include "PeloraWindows/stream/stream_stats.h"
#include "platform/clock.h"
#include "platform/dispatcher.h"
#include "platform/net/http_client.h"
#include "platform/random.h"
#include "platform/strings.h"
#include "platform/ui/driver.h"
#include "platform/ui/render.h"
#include "testing/fake_idp/fake_idp.h"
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
      "               [--tunnel installing|failed] [--loading] [--sign-in-fails]\n"
      "               [--stream busy|message|details|flyout|inuse|sessionfail|stagefail]\n"
      "               [--fail \"[METHOD ]PATH[=STATUS]\"]... [--set POINTER=JSON]...\n"
      "               [--click TEXT]... [--hover TEXT]... [--type TEXT]... [--change POINTER=JSON]...\n"
      "       ui_dump --all-pages DIR [--size WxH] [--no-org]\n"
      "       ui_dump --check-dialogs [--size WxH]\n"
      "  NAME: workspace machines snapshots jobs files billing people referrals settings signin bridge\n"
      "        stats (the stream's statistics overlay over a picture, --png only)\n"
      "  TEXT: a button's or menu item's label or tooltip, or U+XXXX for an icon-only button's glyph\n");
  return 2;
}

// Wall time that starts at a given moment and runs on from there; intervals
// and timers are the real clock's, so the window's loads and timers run as usual.
class FixtureClock final : public pelora::platform::Clock {
 public:
  explicit FixtureClock(int64_t startUnix)
      : offset_(std::chrono::seconds(startUnix) -
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())) {
  }
  time_point now() const override { return real_.now(); }
  std::chrono::system_clock::time_point wall_now() const override { return real_.wall_now() + offset_; }
  TimerId schedule(time_point when, std::function<void()> fn) override { return real_.schedule(when, std::move(fn)); }
  bool cancel(TimerId id) override { return real_.cancel(id); }

 private:
  pelora::platform::RealClock real_;
  std::chrono::seconds offset_;
};

// The moment the fixture's data describes: its "now" ("YYYY-MM-DDTHH:MM:SSZ"); 0 when absent.
int64_t FixtureNow() {
  try {
    std::ifstream in(pelora::testing::DefaultFixturePath());
    const auto text = nlohmann::json::parse(in).value("now", std::string());
    std::tm tm{};
    if (text.empty() || !::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return 0;
    return static_cast<int64_t>(::timegm(&tm));
  } catch (...) {
    return 0;
  }
}

// "[METHOD ]PATH[=STATUS]": requests to PATH and below are refused.
bool ParseFailure(const std::string& rule, pelora::testing::Failure& f) {
  std::string rest = rule;
  if (auto sp = rest.find(' '); sp != std::string::npos) {
    f.method = rest.substr(0, sp);
    rest = rest.substr(sp + 1);
  }
  f.status = 500;
  if (auto eq = rest.rfind('='); eq != std::string::npos) {
    f.status = std::atoi(rest.c_str() + eq + 1);
    rest = rest.substr(0, eq);
  }
  f.path_prefix = rest;
  return !rest.empty() && rest[0] == '/' && f.status >= 100 && f.status <= 599;
}

struct Action {
  enum class Kind { Click, Hover, Type, Change } kind;
  std::wstring text;
};

// What is on top first: the open dialog, then the open flyouts (newest
// first), then the window's content.
std::vector<x::Ref<x::UIElement>> TopDown(const x::Ref<x::XamlRoot>& root) {
  auto roots = x::testing::ShownRoots(root);
  return {roots.rbegin(), roots.rend()};
}

// The buttons under `root` that show `text` (as their own text or a
// descendant's), have it as their tooltip, or, for "U+XXXX", show that glyph;
// in tree order.
std::vector<x::Ref<x::UIElement>> FindTargets(const x::Ref<x::UIElement>& root, const std::wstring& text) {
  std::vector<x::Ref<x::UIElement>> out;
  std::wstring glyph;
  if (text.size() > 2 && text.compare(0, 2, L"U+") == 0)
    glyph = std::wstring(1, static_cast<wchar_t>(std::wcstoul(text.c_str() + 2, nullptr, 16)));
  for (auto& e : x::testing::Walk(root, true)) {
    if (!glyph.empty()) {
      if (!x::as<x::ButtonBase>(e)) continue;
      for (auto& icon : x::testing::FindAllOf<x::FontIcon>(e, true))
        if (icon->Glyph() == glyph) {
          out.push_back(e);
          break;
        }
      continue;
    }
    if (x::ToolTipService::GetToolTipText(e) == text) {
      out.push_back(e);
      continue;
    }
    // An open menu's items are found before the buttons under it (the menu
    // is on top, and its item may share a label with a page's button).
    if (!x::as<x::ButtonBase>(e) && !x::as<x::MenuFlyoutItem>(e)) continue;
    for (auto& inner : x::testing::Walk(e, true))
      if (x::testing::OwnText(inner) == text) {
        out.push_back(e);
        break;
      }
  }
  return out;
}

// "TEXT@N": the Nth (from 1) of the buttons that fit TEXT; else the first.
std::pair<std::wstring, size_t> SplitIndex(const std::wstring& text) {
  const auto at = text.rfind(L'@');
  if (at == std::wstring::npos || at + 1 >= text.size() ||
      text.find_first_not_of(L"0123456789", at + 1) != std::wstring::npos)
    return {text, 0};
  const size_t n = std::wcstoul(text.c_str() + at + 1, nullptr, 10);
  return {text.substr(0, at), n > 0 ? n - 1 : 0};
}

// Pumps the window's queue until the work under way has landed: no load of
// a page is running and nothing new was queued for a while (10 s at most).
void Settle(App& app, pelora::platform::DispatcherQueueController& controller) {
  // The workspace pages' panel (kept while other pages show) says so until their load lands.
  auto loadingWorkspaces = [&] {
    return (app.CurrentPage == Page::Workspace || app.CurrentPage == Page::Snapshots) && app.ContentPanel &&
           app.ContentPanel->Children().Size() == 1 &&
           x::testing::OwnText(app.ContentPanel->Children().GetAt(0)) == L"Loading workspaces\u2026";
  };
  // The start-up SSH set-up is background work too: its end rebuilds the
  // Settings page, so it is waited for like the loads.
  auto busy = [&] {
    return app.BillingTasks > 0 || app.SettingsTasks > 0 || app.PeopleTasks > 0 || app.EnvLoadsRunning > 0 ||
           app.MachinesFetchBusy || !app.AppsLoading.empty() || loadingWorkspaces() || app.SshSetupRunning;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int quiet = 0;
  while (quiet < 15 && std::chrono::steady_clock::now() < deadline) {
    const size_t ran = controller.RunPending();
    quiet = ran == 0 && !busy() ? quiet + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  controller.RunPending();
  if (app.MainWindow) app.MainWindow->XamlRoot()->UpdateLayout();
}

// Runs one action on what is on top; false (with a message) when nothing there fits.
bool RunAction(App& app, const Action& action, pelora::testing::FakeService& service,
               pelora::platform::DispatcherQueueController& controller) {
  const auto root = app.MainWindow->XamlRoot();
  root->UpdateLayout();
  bool done = false;
  if (action.kind == Action::Kind::Change) {
    // A change on the service's side while the window runs: the model
    // changes and every workspace's live status goes out again.
    const std::string change = pelora::platform::to_utf8(action.text);
    const auto eq = change.find('=');
    std::vector<std::string> ids;
    service.WithState([&](nlohmann::json& state) {
      try {
        state[nlohmann::json::json_pointer(change.substr(0, eq))] = nlohmann::json::parse(change.substr(eq + 1));
        done = true;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "ui_dump: --change %s: %s\n", change.c_str(), e.what());
      }
      for (const auto& ws : state.value("workstations", nlohmann::json::array())) ids.push_back(ws.value("id", ""));
    });
    if (!done) return false;
    for (const auto& id : ids) service.PublishWorkspace(id);
    Settle(app, controller);
    return true;
  }
  if (action.kind == Action::Kind::Type) {
    for (auto& top : TopDown(root)) {
      for (auto& field : x::testing::FindAllOf<x::TextControl>(top, true)) {
        if (!x::testing::OwnText(field).empty()) continue;
        done = x::testing::Type(field, action.text);
        break;
      }
      if (done) break;
    }
  } else {
    const auto [text, index] = SplitIndex(action.text);
    for (auto& top : TopDown(root)) {
      const auto targets = FindTargets(top, text);
      if (targets.size() <= index) continue;
      const auto& target = targets[index];
      if (action.kind == Action::Kind::Hover) {
        x::testing::Hover(target);
        done = true;
      } else if (auto b = x::as<x::ButtonBase>(target)) {
        done = x::testing::Click(b);
      } else if (auto item = x::as<x::MenuFlyoutItem>(target)) {
        done = item->PerformClick();
      } else {
        done = x::testing::ClickMenuItem(root, text);
      }
      break;
    }
    // Menu items, and a dialog's own buttons, are not buttons of a tree.
    if (!done && action.kind == Action::Kind::Click) done = x::testing::ClickMenuItem(root, text);
    if (!done && action.kind == Action::Kind::Click && x::testing::OpenDialog(root))
      done = x::testing::AnswerDialog(root, text);
  }
  if (!done) {
    std::fprintf(stderr, "ui_dump: nothing on screen to %s \"%s\"\n",
                 action.kind == Action::Kind::Click   ? "click"
                 : action.kind == Action::Kind::Hover ? "hover"
                                                      : "type into for",
                 pelora::platform::to_utf8(action.text).c_str());
    return false;
  }
  Settle(app, controller);
  return true;
}

// The fake service with its fixture, both API bases pointed at it, and (for
// the signed-in pages) a stored sign-in of a fixture user that the fake
// accepts. After the launch, Apply puts that user's organizations, workspaces
// and catalog into App as a workspace load would.
class FixtureWorld {
 public:
  explicit FixtureWorld(std::string sub)
      : service_(pelora::testing::FixtureOptions()), idp_(IdpOptions()), sub_(std::move(sub)) {
    service_.Start();
    // The identity provider's user pool answers the settings page (two-factor, password, photo).
    idp_.Start();
    pelora::platform::SetProcessTrustedCertificates(idp_.CertificatePem());
    pelora::auth::AuthSettings authSettings;
    authSettings.user_pool_host = pelora::util::FromUtf8(idp_.Domain());
    authSettings.sign_in_domain = pelora::util::FromUtf8(idp_.Domain());
    pelora::auth::SetAuthSettings(authSettings);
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

  ~FixtureWorld() { idp_.Stop(); }

 private:
  static pelora::testing::FakeIdpOptions IdpOptions() {
    pelora::testing::FakeIdpOptions o;
    o.users = pelora::testing::LoadIdpUsers(pelora::testing::DefaultFixturePath());
    return o;
  }
  pelora::testing::FakeService service_;
  pelora::testing::FakeIdp idp_;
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
// figures of a running stream of the fixture's profile at 60 frames a second: two seconds of a
// manual clock pass with frames arriving, so the rates are those of the
// overlay's last half-second window.
int WriteStatsOverlay(const std::string& file) {
  auto manual = std::make_shared<pelora::platform::ManualClock>();
  auto previous = pelora::platform::set_current_clock(manual);
  auto queue = pelora::platform::DispatcherQueueController::CreateOnCurrentThread();
  pelora::stream::StreamStats stats;
  // The size Design's stream profile asks for, as the flyout shows it.
  int width = 0, height = 0;
  try {
    std::ifstream in(pelora::testing::DefaultFixturePath());
    const auto profile = nlohmann::json::parse(in).at("details").at("ws-design").at("stream_profile");
    width = profile.value("width", 0);
    height = profile.value("height", 0);
  } catch (...) {
  }
  stats.SetVideoInfo(width, height, L"H.264");
  stats.SetDecoderName(L"software");
  stats.SetConnectionStatus(0);
  stats.SetDecodeDrops(2);
  stats.SetNetwork(4.25, 12.5, 1.75, 0.12, 24.8);
  stats.SetLastLog(L"render: SwapChainPanel attached");
  pelora::stream::StatsOverlay overlay(&stats, queue.DispatcherQueue(), {});
  overlay.SetVisible(true);
  for (int window = 0; window < 4; ++window) {
    for (int i = 0; i < 30; ++i) {
      stats.AddUnitReceived();
      stats.AddDecodeTime(3.1 + 0.01 * (i % 5));
      stats.AddRenderTime(1.2);
      stats.AddQueueTime(0.4);
      manual->advance(std::chrono::microseconds(16667));
      queue.RunPending();
    }
  }
  queue.RunPending();
  auto grid = x::make<x::Grid>();
  grid->Background(std::make_shared<x::SolidColorBrush>(x::Color{255, 40, 90, 130}));
  grid->Children().Append(overlay.Element());
  std::string error;
  const bool ok = x::WritePng(x::RenderElement(grid, {960, 540}), file, &error);
  overlay.SetVisible(false);
  queue.ShutdownQueue();
  pelora::platform::set_current_clock(previous);
  if (!ok) std::fprintf(stderr, "ui_dump: %s\n", error.c_str());
  return ok ? 0 : 1;
}

struct Picture {
  std::string name;
  std::vector<std::string> args;
  // The picture whose drawing this one may equal (the same state reached another way).
  std::string sameAs = {};
};

// Options followed by more options.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every page the shell shows and the sign-in screen, then the dialogs,
// menus and states a user reaches from them, each as the options of one run.
std::vector<Picture> AllPictures() {
  const std::string kNoWorkspaceBilling = "GET /v1/workspaces/ws-design/billing=501";
  // Each state is one account: what the cap counts as spent is the month's
  // usage the page shows ($31.20), and a reached cap is one at or under it.
  const std::string kSpendCap =
      R"(/spend_cap={"cap_cents":10000,"spent_cents":3120,"reached":false,"reached_at":0,"fixed":false})";
  const std::string kCapReached =
      R"(/spend_cap={"cap_cents":3100,"spent_cents":3120,"reached":true,"reached_at":0,"fixed":false})";
  // An account on credit alone whose credit is used up, as that dialog says:
  // all $85 it was given is drawn, nothing is left, no card is on file (so
  // no auto-recharge either).
  const std::string kCreditOut =
      R"(/spend_cap={"cap_cents":8500,"spent_cents":8500,"reached":true,"reached_at":0,"fixed":true})";
  const std::vector<std::string> kNoCard = {"--set", "/orgs/0/billing_overview/payment_method=null",
                                            "--set", "/orgs/0/credit/auto_recharge=null",
                                            "--set", "/orgs/0/payer_chargeable=false",
                                            "--set", "/orgs/0/credit/available_cents=0",
                                            "--set", "/orgs/0/credit/drawn_cents=8500"};
  // The attach dialog over a page that lets one attach: Design keeps only its
  // running machine, so one of its two places is free.
  std::string kRoomForOne = "/machines/ws-design=[]";
  try {
    std::ifstream in(pelora::testing::DefaultFixturePath());
    const auto fixture = nlohmann::json::parse(in);
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& m : fixture.at("machines").at("ws-design"))
      if (m.at("machine").value("status", "") == "running") kept.push_back(m);
    kRoomForOne = "/machines/ws-design=" + kept.dump();
  } catch (...) {
  }
  std::vector<Picture> out;
  for (Page p : pelora::ui::kPages) {
    const std::string name = pelora::platform::to_utf8(App::ScreenName(p));
    out.push_back({name, {"--page", name}});
  }
  // What a member (not an owner) of the organization sees on each page.
  for (Page p : pelora::ui::kPages) {
    const std::string name = pelora::platform::to_utf8(App::ScreenName(p));
    out.push_back({name + "-as-member", {"--page", name, "--member"}});
  }
  out.push_back({"signin", {"--page", "signin"}});
  out.push_back({"bridge", {"--page", "bridge"}});
  const std::vector<Picture> more = {
      // The workspace page and its panel.
      // The page shows its apps section once the apps have loaded: the same state.
      {"workspace-apps", {"--page", "workspace", "--apps-section"}, "workspace"},
      {"workspace-switcher", {"--page", "workspace", "--click", "Design"}},
      {"workspace-new", {"--page", "workspace", "--click", "Design", "--click", "New workspace"}},
      {"workspace-new-blank",
       {"--page", "workspace", "--click", "Design", "--click", "New workspace", "--click", "Create workspace"}},
      {"workspace-menu", {"--page", "workspace", "--click", "U+E712"}},
      {"workspace-rename", {"--page", "workspace", "--click", "U+E712", "--click", "Rename"}},
      {"workspace-delete", {"--page", "workspace", "--click", "U+E712", "--click", "Delete"}},
      {"workspace-access", {"--page", "workspace", "--click", "U+E712", "--click", "People"}},
      {"workspace-user-menu", {"--page", "workspace", "--click", "Ada Lovelace"}},
      {"workspace-failed", {"--page", "workspace", "--fail", "GET /v1/workstations"}},
      // Bob (the second member of Acme Studio) sees Design through its access list and his own grant.
      {"workspace-as-member-nothing-shared",
       {"--page", "workspace", "--member", "--set", "/workstations/0/access=[]", "--set",
        "/orgs/0/members/1/workspace_ids=[]"}},
      {"workspace-lost-access",
       {"--page", "workspace", "--member", "--change", "/workstations/0/access=[]", "--change",
        "/orgs/0/members/1/workspace_ids=[]"}},
      // Machines, jobs, snapshots.
      {"machines-attach", {"--page", "machines", "--set", kRoomForOne, "--attach-dialog"}},
      {"machines-menu", {"--page", "machines", "--click", "U+E712"}},
      {"machines-delete", {"--page", "machines", "--click", "U+E712", "--click", "Delete"}},
      {"jobs-run", {"--page", "jobs", "--click", "Run a job"}},
      {"snapshots-save", {"--page", "snapshots", "--click", "Save as v3"}},
      {"snapshots-failed", {"--page", "snapshots", "--fail", "GET /v1/workspaces/ws-design/environment"}},
      // Billing.
      // Another workspace than the one selected at start (Design, the page's own picture).
      {"billing-workspace", {"--page", "billing", "--billing-workspace", "ws-render"}},
      // The organization's own view: the service keeps no billing per workspace.
      {"billing-org", {"--page", "billing", "--fail", kNoWorkspaceBilling}},
      {"billing-org-card",
       {"--page", "billing", "--fail", kNoWorkspaceBilling, "--billing-credit", "none", "--billing-open"}},
      {"billing-org-tooltip",
       {"--page", "billing", "--fail", kNoWorkspaceBilling, "--billing-credit", "none", "--hover", "Download invoice"}},
      // The selected workspace's billing is what the page loads first.
      {"billing-failed", {"--page", "billing", "--fail", "GET /v1/workspaces/ws-design/billing"}},
      // The organization's spend cap shows on its own view, behind its dialogs.
      {"billing-spend-cap",
       {"--page", "billing", "--fail", kNoWorkspaceBilling, "--set", kSpendCap, "--billing-dialog", "spend-cap"}},
      {"billing-cap-reached",
       {"--page", "billing", "--fail", kNoWorkspaceBilling, "--set", kCapReached, "--billing-dialog", "reached"}},
      {"billing-credit-out",
       Join({"--page", "billing", "--fail", kNoWorkspaceBilling, "--set", kCreditOut, "--billing-dialog", "credit"},
            kNoCard)},
      {"billing-budget", {"--page", "billing", "--billing-dialog", "budget"}},
      {"billing-details", {"--page", "billing", "--billing-dialog", "details"}},
      {"referrals-failed", {"--page", "referrals", "--fail", "GET /v1/referrals"}},
      // People.
      {"people-failed", {"--page", "people", "--fail", "GET /v1/orgs/org-acme/people"}},
      // Settings.
      {"settings-federated", {"--page", "settings", "--federated"}},
      {"settings-password", {"--page", "settings", "--click", "Change@2"}},
      {"settings-two-factor", {"--page", "settings", "--click", "Enable"}},
      // Ada owns an organization that others are in: Bob may go.
      {"settings-delete-account", {"--page", "settings", "--member", "--click", "Delete account"}},
      // The sections that load from the service: devices, job emails, SSH keys.
      {"settings-failed", {"--page", "settings", "--fail", "GET /v1/sessions", "--fail", "GET /v1/account"}},
      // The stream screen.
      {"stream-busy", {"--page", "workspace", "--stream", "busy"}},
      {"stream-message", {"--page", "workspace", "--stream", "message"}},
      {"stream-details", {"--page", "workspace", "--stream", "details"}},
      {"stream-flyout", {"--page", "workspace", "--stream", "flyout"}},
      {"stream-in-use", {"--page", "workspace", "--stream", "inuse"}},
      {"stream-session-failed", {"--page", "workspace", "--stream", "sessionfail"}},
      {"stream-stage-failed", {"--page", "workspace", "--stream", "stagefail"}},
  };
  out.insert(out.end(), more.begin(), more.end());
  // Names as long as the service lets them be: a workspace of 63 characters,
  // an organization of 80, two machines of 30 that differ only at the end,
  // a person of 56 and one written right to left.
  const std::vector<std::string> kLongNames = {
      "--set",
      R"(/workstations/0/name="Northwind Studio rendering, simulation and review for spring 26")",
      "--set",
      R"(/orgs/0/name="Northwind Traders Europe GmbH & Co. KG, Rendering, Simulation and Review Studios")",
      "--set",
      R"(/machines/ws-design/0/machine/name="train-very-long-machine-name-x")",
      "--set",
      R"(/machines/ws-design/1/machine/name="train-very-long-machine-name-y")",
      "--set",
      R"(/users/0/name="Ada Augusta King-Noel, Countess of Lovelace and Baroness")",
      "--set",
      "/users/1/name=\"\u0639\u0628\u062F \u0627\u0644\u0631\u062D\u0645\u0646 \u0628\u0646 \u0639\u0628\u062F "
      "\u0627\u0644\u0639\u0632\u064A\u0632 \u0627\u0644\u0641\u064A\u0635\u0644\""};
  // An install that failed, with what it printed.
  const std::vector<std::string> kFailedInstall = {
      "--set",
      R"(/app_operations={"ws-design":{"op-f":{"id":"op-f","status":"failed","plan":["comfyui"],)"
      R"("log_tail":"Collecting torch==2.3.1\n  Downloading torch-2.3.1-cp311-linux_x86_64.whl (779 MB)\n)"
      R"(ERROR: Could not install packages due to an OSError: [Errno 28] No space left on device","log_truncated":true}}})",
      "--set",
      R"(/applications/ws-design/last_operation={"id":"op-f","status":"failed","plan":["comfyui"]})",
      "--set",
      R"(/applications/ws-design/rows/1={"id":"comfyui","name":"ComfyUI","state":"failed"})"};
  const std::vector<Picture> states = {
      {"signin-error", {"--page", "signin", "--sign-in-fails"}},
      // What a page shows before its loads have answered.
      {"workspace-loading", {"--page", "workspace", "--loading"}},
      {"machines-loading", {"--page", "machines", "--loading"}},
      // An app being installed from the Workspace page's apps section, and the log of one that failed.
      {"workspace-app-installing",
       {"--page", "workspace", "--apps-section", "--set",
        R"(/applications/ws-design/operation={"id":"op-i","verb":"install","status":"running","apps":["comfyui"],)"
        R"("plan":["comfyui"],"current":"comfyui","download_bytes":2147483648})",
        "--set", R"(/applications/ws-design/rows/1={"id":"comfyui","name":"ComfyUI","state":"installing"})"}},
      {"workspace-app-log", Join({"--page", "workspace", "--apps-section", "--click", "View log"}, kFailedInstall)},
      // A machine card's app strip while its app installs, and after opening it failed.
      {"machines-tunnel-installing", {"--page", "machines", "--tunnel", "installing"}},
      {"machines-tunnel-failed", {"--page", "machines", "--tunnel", "failed"}},
      {"workspace-long-names", Join({"--page", "workspace"}, kLongNames)},
      {"workspace-delete-long-name",
       Join({"--page", "workspace", "--click", "U+E712", "--click", "Delete"}, kLongNames)},
      {"machines-long-names", Join({"--page", "machines", "--tunnel", "failed"}, kLongNames)},
      {"people-long-names", Join({"--page", "people"}, kLongNames)},
  };
  out.insert(out.end(), states.begin(), states.end());
  for (const char* dialog : {"invite", "member", "remove", "leave", "delete", "transfer", "access", "rename"}) {
    out.push_back({std::string("people-") + dialog, {"--page", "people", "--org-dialog", dialog}});
    // The same dialog with the long names: the organization's and the people's.
    out.push_back({std::string("people-") + dialog + "-long-names",
                   Join({"--page", "people", "--org-dialog", dialog}, kLongNames)});
  }
  return out;
}

// Every picture of AllPictures in both themes at each size, two runs of this
// program at a time, each in a process of its own so no state of one picture
// leaks into the next; then the statistics overlay.
int WriteAllPages(const std::string& dir, const std::vector<std::string>& sizes,
                  const std::vector<std::string>& passOn) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    std::fprintf(stderr, "ui_dump: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
    return 1;
  }
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  struct Run {
    std::string file;
    std::vector<std::string> args;
  };
  std::vector<Run> runs;
  const bool noOrg = std::find(passOn.begin(), passOn.end(), "--no-org") != passOn.end();
  for (const auto& size : sizes)
    for (const char* theme : {"light", "dark"})
      for (const auto& picture : AllPictures()) {
        // Without an organization only the pages exist.
        if (noOrg && picture.name.find('-') != std::string::npos) continue;
        Run run;
        run.file = (std::filesystem::path(dir) / (picture.name + "-" + theme + "-" + size + ".png")).string();
        run.args = {self.string()};
        run.args.insert(run.args.end(), picture.args.begin(), picture.args.end());
        for (const std::string& a :
             {std::string("--theme"), std::string(theme), std::string("--size"), size, std::string("--png"), run.file})
          run.args.push_back(a);
        run.args.insert(run.args.end(), passOn.begin(), passOn.end());
        runs.push_back(std::move(run));
      }
  runs.push_back({(std::filesystem::path(dir) / "stats.png").string(),
                  {self.string(), "--page", "stats", "--png", (std::filesystem::path(dir) / "stats.png").string()}});
  std::map<pid_t, const Run*> running;
  int failed = 0;
  auto reap = [&] {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    auto it = running.find(pid);
    if (it == running.end()) return;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "ui_dump: %s failed\n", it->second->file.c_str());
      ++failed;
    } else {
      std::printf("%s\n", it->second->file.c_str());
      std::fflush(stdout);
    }
    running.erase(it);
  };
  for (const auto& run : runs) {
    while (running.size() >= 2) reap();
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid < 0) {
      std::fprintf(stderr, "ui_dump: %s failed\n", run.file.c_str());
      ++failed;
      continue;
    }
    running[pid] = &run;
  }
  while (!running.empty()) reap();
  if (failed) return 1;
  // Two pictures with different names drawn alike show one state twice: one
  // of them does not reach the state its name promises (unless the list says
  // it is the same state).
  std::map<std::string, std::string> sameAs;
  for (const auto& picture : AllPictures())
    if (!picture.sameAs.empty()) sameAs[picture.name] = picture.sameAs;
  // Without an organization the shell shows every page but Settings as the
  // Workspace page's form that makes one: the pages show one state.
  if (noOrg)
    for (Page p : pelora::ui::kPages)
      if (p != Page::Settings && p != Page::Workspace)
        sameAs[pelora::platform::to_utf8(App::ScreenName(p))] =
            pelora::platform::to_utf8(App::ScreenName(Page::Workspace));
  std::map<std::string, std::string> drawnBy;  // file contents -> first file
  int alike = 0;
  for (const auto& size : sizes)
    for (const char* theme : {"light", "dark"})
      for (const auto& picture : AllPictures()) {
        if (noOrg && picture.name.find('-') != std::string::npos) continue;
        const std::string suffix = std::string("-") + theme + "-" + size + ".png";
        std::ifstream in(std::filesystem::path(dir) / (picture.name + suffix), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Each theme and size draws differently, so the key keeps them apart.
        const auto [it, first] = drawnBy.emplace(suffix + bytes, picture.name);
        if (first || it->second == picture.name) continue;
        auto declared = [&](const std::string& a, const std::string& b) {
          auto i = sameAs.find(a);
          return i != sameAs.end() && i->second == b;
        };
        if (declared(picture.name, it->second) || declared(it->second, picture.name)) continue;
        std::fprintf(stderr, "ui_dump: %s%s is drawn exactly as %s%s\n", picture.name.c_str(), suffix.c_str(),
                     it->second.c_str(), suffix.c_str());
        ++alike;
      }
  return alike ? 1 : 0;
}

// The shown-only dump of one run of this program with ARGS, as its output
// reads; empty when the run fails.
std::string DumpOfRun(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return {};
  }
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : std::string();
}

// Every dollar figure of a text, in cents ("$100" and "$100.00" alike).
std::vector<int64_t> DollarFigures(const std::string& text) {
  std::vector<int64_t> out;
  for (size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + 1)) {
    size_t i = at + 1;
    int64_t dollars = 0;
    bool any = false;
    for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == ','); ++i)
      if (text[i] != ',') dollars = dollars * 10 + (text[i] - '0'), any = true;
    if (!any) continue;
    int64_t cents = 0;
    if (i + 2 < text.size() && text[i] == '.' && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 2])))
      cents = (text[i + 1] - '0') * 10 + (text[i + 2] - '0');
    out.push_back(dollars * 100 + cents);
  }
  return out;
}

// The texts of the TextBlocks of dump lines.
std::string TextsOf(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    const auto at = l.find("TextBlock \"");
    if (at == std::string::npos) continue;
    const auto end = l.find('"', at + 11);
    out += l.substr(at + 11, end == std::string::npos ? std::string::npos : end - at - 11) + "\n";
  }
  return out;
}

std::vector<std::string> Lines(const std::string& texts) {
  std::vector<std::string> out;
  std::istringstream in(texts);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}
// The first dollar figure in the lines after the first that is `label`,
// skipping `skip` - 1 figures; -1 when there is none.
int64_t FigureAfter(const std::vector<std::string>& lines, const std::string& label, size_t skip = 1) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != label) continue;
    for (size_t j = i + 1; j < lines.size(); ++j)
      for (int64_t cents : DollarFigures(lines[j]))
        if (--skip == 0) return cents;
    return -1;
  }
  return -1;
}
// The last dollar figure before the first line that is `label`; -1 when none.
int64_t FigureBefore(const std::vector<std::string>& lines, const std::string& label) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != label) continue;
    for (size_t j = i; j-- > 0;)
      if (auto f = DollarFigures(lines[j]); !f.empty()) return f.back();
    return -1;
  }
  return -1;
}
std::string Money(int64_t cents) {
  if (cents < 0) return "none";
  return "$" + std::to_string(cents / 100) + "." + (cents % 100 < 10 ? "0" : "") + std::to_string(cents % 100);
}

// Each dialog of the --all-pages list that carries figures, drawn as the list
// draws it: the page behind it agrees with what it says. What disagrees is
// printed; the return is 1 then.
int CheckDialogsAgree(const std::string& size) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return 1;
  enum class Check { AttachAllowed, Figures, NoCardOverCard, OneSpend, CreditSpent };
  const std::vector<std::pair<std::string, std::vector<Check>>> kChecks = {
      {"machines-attach", {Check::AttachAllowed}},
      {"billing-spend-cap", {Check::Figures, Check::OneSpend}},
      {"billing-cap-reached", {Check::Figures, Check::OneSpend}},
      // The credit given shows only as what is left of it: the sums are checked against that.
      {"billing-credit-out", {Check::NoCardOverCard, Check::CreditSpent}},
      {"billing-budget", {Check::Figures}},
  };
  const auto pictures = AllPictures();
  int problems = 0;
  auto problem = [&](const std::string& name, const std::string& what) {
    std::fprintf(stderr, "ui_dump: %s: %s\n", name.c_str(), what.c_str());
    ++problems;
  };
  for (const auto& [name, checks] : kChecks) {
    const auto picture =
        std::find_if(pictures.begin(), pictures.end(), [&](const Picture& p) { return p.name == name; });
    if (picture == pictures.end()) {
      problem(name, "not in the list");
      continue;
    }
    std::vector<std::string> args = {self.string()};
    args.insert(args.end(), picture->args.begin(), picture->args.end());
    for (const char* a : {"--shown-only", "--size"}) args.push_back(a);
    args.push_back(size);
    const std::string dump = DumpOfRun(args);
    // The dialog is the root's last child: what comes before it is the page.
    std::vector<std::string> page, dialog;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
      if (dialog.empty() && line.rfind("  ContentDialog ", 0) != 0)
        page.push_back(line);
      else
        dialog.push_back(line);
    }
    if (dialog.empty()) {
      problem(name, "no dialog is drawn");
      continue;
    }
    const std::string pageTexts = TextsOf(page), dialogTexts = TextsOf(dialog);
    for (Check check : checks) {
      if (check == Check::AttachAllowed) {
        // The page's Attach button is the one that holds the text; it lets one attach.
        bool found = false;
        for (size_t i = 0; i < page.size() && !found; ++i) {
          if (page[i].find("TextBlock \"Attach a machine\"") == std::string::npos) continue;
          for (size_t j = i; j-- > 0;)
            if (page[j].find("Button ") != std::string::npos) {
              found = true;
              if (page[j].find(" disabled ") != std::string::npos)
                problem(name, "the page's \"Attach a machine\" is disabled behind the attach dialog");
              break;
            }
        }
        if (!found) problem(name, "the page shows no \"Attach a machine\" button");
      } else if (check == Check::Figures) {
        const auto onPage = DollarFigures(pageTexts);
        for (int64_t cents : DollarFigures(dialogTexts))
          if (std::find(onPage.begin(), onPage.end(), cents) == onPage.end())
            problem(name, "the dialog's $" + std::to_string(cents / 100) + "." + (cents % 100 < 10 ? "0" : "") +
                              std::to_string(cents % 100) + " shows nowhere on the page behind it");
      } else if (check == Check::OneSpend) {
        // What the month has spent is one figure: the usage card's total, the
        // spend cap card's and the dialog's; the cap is the card's, and a
        // dialog that says the cap is reached stands over a spend at or above it.
        const auto lines = Lines(pageTexts);
        const int64_t usage = FigureAfter(lines, "Estimated total");
        const int64_t cardSpent = FigureAfter(lines, "Spend cap");
        const int64_t cardCap = FigureAfter(lines, "Spend cap", 2);
        if (usage < 0) problem(name, "the page shows no estimated total");
        if (cardSpent != usage)
          problem(name, "the spend cap card's " + Money(cardSpent) + " is not the month's usage " + Money(usage));
        for (const auto& line : Lines(dialogTexts)) {
          const auto figures = DollarFigures(line);
          if (figures.size() < 2 || line.find(" of ") == std::string::npos) continue;
          if (figures[0] != usage)
            problem(name, "the dialog's spend " + Money(figures[0]) + " is not the month's usage " + Money(usage));
          if (figures[1] != cardCap)
            problem(name, "the dialog's cap " + Money(figures[1]) + " is not the card's " + Money(cardCap));
          if (dialogTexts.find("reached your spend cap") != std::string::npos && figures[0] < figures[1])
            problem(name, "the cap is said to be reached under it");
          break;
        }
      } else if (check == Check::CreditSpent) {
        // A dialog that says the credit is spent stands over what is left of it.
        for (const auto& line : Lines(dialogTexts)) {
          const auto figures = DollarFigures(line);
          if (figures.size() < 2 || line.find("on this account is spent") == std::string::npos) continue;
          const int64_t left = FigureBefore(Lines(pageTexts), "available");
          if (left != figures[1] - figures[0])
            problem(name, "the dialog leaves " + Money(figures[1] - figures[0]) + " of the credit and the page " +
                              Money(left));
        }
      } else if (check == Check::NoCardOverCard) {
        if (dialogTexts.find("Add a payment method") != std::string::npos &&
            pageTexts.find("\u2022\u2022\u2022\u2022") != std::string::npos)
          problem(name, "the dialog asks for a payment method over a page that shows a card");
      }
    }
  }
  return problems ? 1 : 0;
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

// The stream screen in one of its states, over the target the connect road
// would have recorded for Design from the fake's model: its region, its
// host's address and ports and the resolution it streams at.
void ShowStreamScreen(App& app, const std::string& state, const nlohmann::json& model) {
  const std::string ws = "ws-design";
  app.StreamWorkspaceId = pelora::platform::to_wide(ws);
  for (const auto& w : model.value("workstations", nlohmann::json::array()))
    if (w.value("id", "") == ws) app.StreamRegion = pelora::platform::to_wide(w.value("region", ""));
  const auto details = model.value("details", nlohmann::json::object()).value(ws, nlohmann::json::object());
  const auto runtime = details.value("runtime", nlohmann::json::object());
  const auto ports = runtime.value("ports", nlohmann::json::object());
  app.StreamHostAddress = pelora::platform::to_wide(runtime.value("node_ip", ""));
  app.HostHttpPort = ports.value("http", 0);
  app.HostHttpsPort = ports.value("https", 0);
  app.StreamResolution = pelora::platform::to_wide(details.value("resolution", ""));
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

// An app tunnel of the selected workspace's first machine as `pelora open`
// leaves it: still installing, or failed because the app could not be
// installed. A script in the temporary folder stands in for the program.
bool OpenTunnel(App& app, const std::string& state, const std::filesystem::path& home,
                pelora::platform::DispatcherQueueController& controller) {
  auto it = app.MachineSlices.find(app.SelectedWorkspaceId);
  if (it == app.MachineSlices.end() || it->second.machines.empty()) return false;
  const std::wstring machine = it->second.machines.front().machine.name;
  const std::string name = pelora::platform::to_utf8(machine);
  const auto program = home / "pelora-open";
  {
    std::ofstream out(program);
    out << "#!/bin/sh\n";
    if (state == "installing") {
      // Installing until this program ends.
      out << "echo '{\"event\":\"installing\",\"download\":\"3.2 GB\"}'\n"
          << "while kill -0 " << ::getpid() << " 2>/dev/null; do sleep 0.2; done\n";
    } else {
      out << "echo '{\"event\":\"installing\"}'\n"
          << "echo 'pelora: AI Toolkit is not installed on " << name
          << " and the install failed: no space left on the machine' >&2\nexit 1\n";
    }
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto& tunnels = pelora::ssh::AppTunnels::Instance();
  tunnels.SetProgramForTesting(program.wstring());
  const pelora::ssh::KnownApp known = state == "installing" ? pelora::ssh::KnownApp{L"comfyui", L"ComfyUI"}
                                                            : pelora::ssh::KnownApp{L"aitoolkit", L"AI Toolkit"};
  tunnels.Open(known, app.SelectedWorkspaceId, machine);
  const auto want =
      state == "installing" ? pelora::ssh::AppTunnelState::Installing : pelora::ssh::AppTunnelState::Failed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    controller.RunPending();
    const auto list = tunnels.List(pelora::ssh::AppTunnels::Key(app.SelectedWorkspaceId, machine));
    if (!list.empty() && list.front().state == want) break;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The change reaches the strips through the window's queue.
  for (int i = 0; i < 20; ++i) {
    controller.RunPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The sign-in screen after a sign-in that could not start: another program
// holds the port the browser would come back to.
bool FailSignIn(App& app, pelora::platform::DispatcherQueueController& controller) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(pelora::auth::CurrentAuthSettings().loopback_port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Held by another picture's run already: the port is taken all the same.
  if (holder >= 0 && ::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) ::listen(holder, 1);
  app.MainWindow->XamlRoot()->UpdateLayout();
  auto button = x::testing::FindButton(app.RootGrid, L"Sign in");
  bool shown = button && x::testing::Click(button);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (shown && !(app.SignInError && app.SignInError->Visibility() == x::Visibility::Visible)) {
    if (std::chrono::steady_clock::now() > deadline) shown = false;
    controller.RunPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (holder >= 0) ::close(holder);
  return shown;
}

}  // namespace

int main(int argc, char** argv) {
  std::string page = "workspace", theme = "light", size, png, allPages;
  bool noOrg = false, shownOnly = false, federated = false, attachDialog = false, appsSection = false;
  bool member = false;
  bool loading = false, signInFails = false;
  std::string tunnel;
  std::string orgDialog;
  std::string billingWorkspace, billingDialog;
  bool billingWorkspaceSet = false;
  bool billingNoCredit = false;
  bool billingOpen = false;  // every history row and month shown
  bool checkDialogs = false;
  std::string stream;
  std::vector<Action> actions;
  std::vector<pelora::testing::Failure> failures;
  std::vector<std::pair<std::string, std::string>> sets;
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
    else if (a == "--loading")
      loading = true;
    else if (a == "--sign-in-fails")
      signInFails = true;
    else if (a == "--tunnel") {
      tunnel = value();
      if (tunnel != "installing" && tunnel != "failed") return Usage();
    } else if (a == "--stream")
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
    else if (a == "--check-dialogs")
      checkDialogs = true;
    else if (a == "--click" || a == "--hover" || a == "--type") {
      const auto kind = a == "--click"   ? Action::Kind::Click
                        : a == "--hover" ? Action::Kind::Hover
                                         : Action::Kind::Type;
      if (i + 1 >= argc) return Usage();
      actions.push_back({kind, pelora::platform::to_wide(value())});
    } else if (a == "--change") {
      const std::string v = value();
      if (v.empty() || v[0] != '/' || v.find('=') == std::string::npos) return Usage();
      actions.push_back({Action::Kind::Change, pelora::platform::to_wide(v)});
    } else if (a == "--fail") {
      pelora::testing::Failure f;
      if (!ParseFailure(value(), f)) return Usage();
      failures.push_back(f);
    } else if (a == "--set") {
      const std::string v = value();
      const auto eq = v.find('=');
      if (eq == std::string::npos || v.empty() || v[0] != '/') return Usage();
      sets.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else
      return Usage();
  }
  static const std::map<std::string, Page> pages = {
      {"workspace", Page::Workspace}, {"machines", Page::Machines},   {"snapshots", Page::Snapshots},
      {"jobs", Page::Jobs},           {"files", Page::Files},         {"billing", Page::Billing},
      {"people", Page::People},       {"referrals", Page::Referrals}, {"settings", Page::Settings}};
  if (!allPages.empty()) {
    std::vector<std::string> passOn;
    if (noOrg) passOn.push_back("--no-org");
    if (federated) passOn.push_back("--federated");
    const std::vector<std::string> sizes =
        size.empty() ? std::vector<std::string>{"1440x900", "880x640"} : std::vector<std::string>{size};
    return WriteAllPages(allPages, sizes, passOn);
  }
  if (checkDialogs) return CheckDialogsAgree(size.empty() ? "880x640" : size);
  if (page == "stats") return png.empty() ? Usage() : WriteStatsOverlay(png);
  bool signIn = page == "signin";
  const bool bridge = page == "bridge";
  if (!signIn && !bridge && !pages.count(page)) return Usage();
  if (theme != "light" && theme != "dark") return Usage();
  if (!stream.empty() && stream != "busy" && stream != "message" && stream != "details" && stream != "flyout" &&
      stream != "inuse" && stream != "sessionfail" && stream != "stagefail")
    return Usage();
  int width = 0, height = 0;
  if (!size.empty() && (std::sscanf(size.c_str(), "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0))
    return Usage();

  // What the pictures show reads as of the moment the fixture describes.
  if (const int64_t now = FixtureNow(); now > 0)
    pelora::platform::set_current_clock(std::make_shared<FixtureClock>(now));
  pelora::testing::SetFakeServiceClock([] { return pelora::platform::current_clock()->unix_seconds(); });

  const char* tmpdir = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/pelora-ui-dump-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    std::fprintf(stderr, "ui_dump: cannot make a folder in %s: %s\n", tmpl.c_str(), std::strerror(errno));
    return 1;
  }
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
  for (const auto& f : failures) world.Service().AddFailure(f);
  bool setsOk = true;
  world.Service().WithState([&](nlohmann::json& state) {
    for (const auto& [pointer, json] : sets) {
      try {
        state[nlohmann::json::json_pointer(pointer)] = nlohmann::json::parse(json);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "ui_dump: --set %s: %s\n", pointer.c_str(), e.what());
        setsOk = false;
      }
    }
  });
  if (!setsOk) return 2;

  int rc = 0;
  {
    auto controller = pelora::platform::DispatcherQueueController::CreateOnCurrentThread();
    auto app = x::make<App>();
    app->OnLaunched();
    controller.RunPending();
    world.Apply(*app);
    // An account that signs in through an outside provider (the settings page differs).
    if (federated && app->Auth) app->Auth->Federated = true;
    if (width > 0) app->MainWindow->AppWindow()->Resize({width, height});
    if (!signIn && !bridge && !loading) {
      // The machines of every workspace, read as the workspace loader starts
      // them, so the page draws the fixture's machines rather than their
      // loading card, and the switcher counts them on every page alike.
      app->LoadMachines();
      for (int i = 0; i < 1000 && app->MachinesFetchBusy; ++i) {
        controller.RunPending();
        ::usleep(5000);
      }
    }
    if (page == "jobs") LoadJobsSlice(*app, world.Token());
    if (bridge) {
      // The bridge's blocks are mounted over the Settings page once it has
      // settled (below), start-up set-up included, since that set-up's end
      // rebuilds Settings in place of whatever was mounted.
      app->ShowSection(Page::Settings);
    } else if (!signIn) {
      // --billing-workspace: the Billing page of that workspace; "none" the organization's.
      if (billingWorkspaceSet)
        app->SelectedWorkspaceId = billingWorkspace == "none" ? L"" : pelora::platform::to_wide(billingWorkspace);
      app->ShowSection(pages.at(page));
    }
    // Whatever page the shell shows (a page may send the user elsewhere, as
    // pages without an organization do): wait until its loads have landed,
    // unless the picture is of the page before they answer.
    if (!loading) Settle(*app, controller);
    if (bridge) {
      MountBridgePage(*app, home);
      // Nothing runs on the UI queue from here to the picture, so work that
      // ends on the pool now cannot change the page under it.
    }
    if (signIn && signInFails && !FailSignIn(*app, controller)) {
      std::fprintf(stderr, "ui_dump: the sign-in screen shows no error\n");
      return 1;
    }
    if (!tunnel.empty() && !OpenTunnel(*app, tunnel, home, controller)) {
      std::fprintf(stderr, "ui_dump: no machine card shows the tunnel\n");
      return 1;
    }
    if (app->CurrentPage == Page::Workspace && appsSection) ShowAppsSection(*app, controller);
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
      // The dialog shows the figures the page behind it shows: both read the
      // fake's model (set with --set where a picture needs other figures).
      pelora::orchestrator::BillingSpendCap cap;
      int64_t budgetCap = 0, budgetSpent = 0;
      const std::string wsId = pelora::platform::to_utf8(app->SelectedWorkspaceId);
      world.Service().WithState([&](nlohmann::json& state) {
        if (auto it = state.find("spend_cap"); it != state.end() && it->is_object())
          pelora::orchestrator::ParseSpendCap(pelora::platform::to_wide(nlohmann::json{{"spend_cap", *it}}.dump()),
                                              cap);
        const auto budget = state.value("workspace_billing", nlohmann::json::object())
                                .value(wsId, nlohmann::json::object())
                                .value("budget", nlohmann::json::object());
        budgetCap = budget.value("cap_cents", int64_t{0});
        budgetSpent = budget.value("spent_cents", int64_t{0});
      });
      if (billingDialog == "spend-cap") {
        app->ShowSpendCapDialog(cap, 0, {});
      } else if (billingDialog == "reached") {
        app->ShowSpendCapDialog(cap, 1, {});
      } else if (billingDialog == "credit") {
        app->ShowSpendCapDialog(cap, 2, {});
      } else if (billingDialog == "budget") {
        app->ShowWorkspaceBudgetDialog(budgetCap, budgetSpent);
      } else if (billingDialog == "details") {
        // The payer of the selected workspace, with the details the model keeps.
        pelora::linux_client::wsbill::BillingPayer payer;
        world.Service().WithState([&](nlohmann::json& state) {
          const auto p = state.value("workspace_billing", nlohmann::json::object())
                             .value(wsId, nlohmann::json::object())
                             .value("payer", nlohmann::json::object());
          const auto d = p.value("details", nlohmann::json::object());
          const auto a = d.value("address", nlohmann::json::object());
          payer.id = p.value("id", "");
          payer.label = p.value("label", "");
          payer.details = {d.value("name", ""),   d.value("email", ""),       a.value("line1", ""),
                           a.value("city", ""),   a.value("postal_code", ""), a.value("country", ""),
                           d.value("tax_id", ""), d.value("tax_type", "")};
        });
        app->ShowBillingDetailsDialog(payer);
      } else {
        return Usage();
      }
      Settle(*app, controller);
    }
    if (attachDialog && !app->SelectedWorkspaceId.empty()) {
      app->ShowAttachMachineDialog(app->SelectedWorkspaceId, 0);
      Settle(*app, controller);
    }
    if (!orgDialog.empty() && (app->CurrentPage != Page::People || !OpenOrgDialog(*app, orgDialog, controller)))
      return Usage();
    if (!stream.empty()) {
      nlohmann::json model;
      world.Service().WithState([&](nlohmann::json& state) { model = state; });
      ShowStreamScreen(*app, stream, model);
    }
    for (const auto& action : actions)
      if (!RunAction(*app, action, world.Service(), controller)) return 1;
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
