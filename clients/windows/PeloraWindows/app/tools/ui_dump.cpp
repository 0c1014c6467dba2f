// ui_dump: builds the main window against the fake service's fixture data and
// prints the text dump of its control tree, for review of a page's make-up; or draws it.
//
//   ui_dump [--page workspace|machines|snapshots|jobs|files|billing|people|referrals|settings|signin]
//           [--theme light|dark] [--no-org] [--federated] [--shown-only] [--size WIDTHxHEIGHT] [--png FILE]
//   ui_dump --all-pages DIR [--size WIDTHxHEIGHT] [--no-org]
//
// --png writes the window as a picture instead of the dump. --all-pages writes
// DIR/<page>-<theme>.png for every page the shell shows and the sign-in
// screen, light and dark, each drawn by a run of its own.
//
// The per-user folder is a fresh temporary one, so nothing of the user's own
// settings is read or written. The fake service runs in-process; the pages
// are those of its fixture user Ada (Eve, who belongs to no organization,
// with --no-org); the sign-in screen is shown signed out. --federated shows
// Ada as an account that signs in through an outside provider.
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
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/tests/fixture_data.h"
#include "PeloraWindows/app/theme.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/auth/settings.h"
#include "PeloraWindows/auth/token_store.h"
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
      "usage: ui_dump [--page NAME] [--theme light|dark] [--no-org] [--federated] [--shown-only] [--size WxH]\n"
      "               [--png FILE]\n"
      "       ui_dump --all-pages DIR [--size WxH] [--no-org]\n"
      "  NAME: workspace machines snapshots jobs files billing people referrals settings signin\n"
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
  void Apply(App& app) {
    if (sub_.empty()) return;
    pelora::ui::testing::ApplyServiceData(
        app, pelora::ui::testing::ReadServiceData(pelora::util::FromUtf8(service_.TokenFor(sub_))));
  }

 private:
  pelora::testing::FakeService service_;
  std::string sub_, email_, name_;
};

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

}  // namespace

int main(int argc, char** argv) {
  std::string page = "workspace", theme = "light", size, png, allPages;
  bool noOrg = false, shownOnly = false, federated = false;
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
    else if (a == "--shown-only")
      shownOnly = true;
    else if (a == "--png")
      png = value();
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
  if (!signIn && !pages.count(page)) return Usage();
  if (theme != "light" && theme != "dark") return Usage();

  char tmpl[] = "/tmp/pelora-ui-dump-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::filesystem::path home = tmpl;
  ::setenv("LOCALAPPDATA", home.c_str(), 1);
  std::ofstream(pelora::ui::AppearancePath()) << theme << "\n";
  FixtureWorld world(signIn ? "" : noOrg ? "user-eve" : "user-ada");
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
    if (!signIn) app->ShowSection(pages.at(page));
    controller.RunPending();
    // The settings and billing pages' loads answer from the in-process fake: let them land.
    for (int i = 0; i < 250 && (app->SettingsTasks > 0 || app->BillingTasks > 0); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      controller.RunPending();
    }
    app->MainWindow->XamlRoot()->UpdateLayout();
    if (!png.empty())
      rc = WritePicture(app->MainWindow->XamlRoot(), png);
    else
      std::cout << pelora::platform::to_utf8(x::testing::Dump(app->MainWindow->XamlRoot(), shownOnly));
    controller.ShutdownQueue();
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return rc;
}
