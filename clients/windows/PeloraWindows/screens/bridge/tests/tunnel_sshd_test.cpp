// An application tunnel end to end: the desktop program sets up SSH through
// the real `pelora`, opens an app of a machine (a real sshd, testing/sshd,
// whose application manager reports a web server on this host), the strip
// of the machine's card shows the forwarded address, and closing the
// connection or the main window leaves no `pelora` or `ssh` behind.
#include <fstream>

#include <nlohmann/json.hpp>

#include "PeloraWindows/app/tests/screen_fixture.h"
#include "PeloraWindows/ssh/cli_runner.h"
#include "PeloraWindows/ssh/setup.h"
#include "PeloraWindows/ssh/tests/bridge_fixture.h"
#include "PeloraWindows/ssh/tunnels.h"
#include "testing/kit/server.h"
#include "testing/sshd/sshd.h"

namespace pelora::ui::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using pelora::ssh::testing::BridgeFolders;
using pelora::ssh::testing::EnvVar;
using pelora::ssh::testing::Slurp;

// Processes (not zombies) whose command line names the test's folder: the
// `pelora` started from it and the ssh it runs with the generated config.
std::vector<int> OwnProcesses(const std::string& root) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = Slurp(e.path() / "cmdline");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(root) == std::string::npos) continue;
    if (pelora::ssh::testing::Alive(std::stoi(name))) out.push_back(std::stoi(name));
  }
  return out;
}

struct TunnelOverSsh : ScreenFixture {
  void SetUp() override {
    ScreenFixture::SetUp();
    if (!sshd.Start()) GTEST_SKIP() << sshd.SkipReason();
    folders = std::make_unique<BridgeFolders>();
    folders->LinkRealCli();
    root = folders->Root().string();
    // OpenSSH takes "~" from the user database: this ssh reads the files the
    // generated config names from the test's home.
    const auto bin = folders->Root() / "path";
    std::filesystem::create_directories(bin);
    BridgeFolders::WriteScript(bin / "ssh",
                               "exec /usr/bin/ssh -o UserKnownHostsFile=\"$HOME/.pelora/known_hosts\" "
                               "-o IdentityFile=\"$HOME/.pelora/id_ed25519\" -o BatchMode=yes "
                               "-o StrictHostKeyChecking=yes \"$@\"\n");
    // The browser `pelora` opens: records the address.
    BridgeFolders::WriteScript(bin / "browser", "echo \"$1\" >> \"" + root + "/browsed\"\n");
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    env.push_back(std::make_unique<EnvVar>("PATH", bin.string() + ":" + path));
    env.push_back(std::make_unique<EnvVar>("BROWSER", (bin / "browser").string()));
    env.push_back(std::make_unique<EnvVar>("PELORA_API", service->DefaultBaseUrl()));
    env.push_back(std::make_unique<EnvVar>("PELORA_COGNITO_DOMAIN", idp->Domain()));
    env.push_back(std::make_unique<EnvVar>("PELORA_TEST_CA_FILE", caFile));
    env.push_back(std::make_unique<EnvVar>("PELORA_TEST_POLL_MS", "0"));

    // A running workspace at the sshd, with the machine "bench" answering there too.
    service->WithState([&](json& s) {
      s["workstations"].push_back({{"id", "ws-bench"},
                                   {"name", "Bench"},
                                   {"slug", "bench"},
                                   {"status", "running"},
                                   {"region", "us-east-1"},
                                   {"org_id", s["default_org_id"]},
                                   {"user_id", "user-ada"},
                                   {"access", json::array()}});
      s["details"]["ws-bench"] = {
          {"runtime", {{"phase", "running"}, {"node_ip", "127.0.0.1"}, {"ssh", sshd.Access("bench.ssh.test")}}}};
      s["machines"]["ws-bench"] =
          json::array({{{"machine", {{"id", "m-bench"}, {"name", "bench"}, {"status", "running"}}},
                        {"ssh", sshd.Access("localhost")}}});
    });
    web.Route("GET", "/", [](const pelora::testing::Request&) {
      pelora::testing::Response r;
      r.body = "hello";
      return r;
    });
    web.Start();
    const std::string url = web.BaseUrl();
    const std::string port = url.substr(url.rfind(':') + 1);
    sshd.InstallProgram(
        "pelora-apps",
        "#!/bin/sh\n"
        "printf '{\"event\":\"installing\",\"id\":\"%s\",\"name\":\"ComfyUI\",\"download\":\"2 GB\"}\\n' "
        "\"$2\"\n"
        "printf '{\"event\":\"starting\",\"id\":\"%s\",\"name\":\"ComfyUI\",\"port\":" +
            port +
            "}\\n' \"$2\"\n"
            "printf '{\"event\":\"ready\",\"id\":\"%s\",\"name\":\"ComfyUI\",\"port\":" +
            port + ",\"ready\":true,\"started\":true,\"code\":0}\\n' \"$2\"\n");

    StoreFixtureSignIn("user-ada");
    auto stored = pelora::auth::LoadTokens();
    stored->refresh = pelora::util::FromUtf8(idp->IssueRefreshToken("user-ada"));
    pelora::auth::SaveTokens(*stored);
    app->OnLaunched();
    ASSERT_TRUE(pump.RunUntil([&] { return app->SshSetupState != 0 && !app->SshSetupRunning; }, 120000ms));
    ASSERT_EQ(app->SshSetupState, 1u) << pelora::platform::to_utf8(app->SshSetupMessage);
    sshd.AuthorizeKey(Slurp(folders->Profile() / ".pelora" / "id_ed25519.pub"));

    // The strip of the machine's card, registered as the card does.
    strip = x::make<x::StackPanel>();
    app->AppStripPanels.push_back({L"ws-bench", L"bench", strip});
    app->FillAppStrip(L"ws-bench", L"bench", strip);
  }
  void TearDown() override {
    pelora::ssh::AppTunnels::Instance().CloseAll();
    EXPECT_TRUE(pelora::ssh::AppTunnels::Instance().WaitForReadersForTesting(30000ms));
    pump.RunUntilIdle();
    web.Stop();
    env.clear();
    folders.reset();
    ScreenFixture::TearDown();
  }
  // Opens the app as the Connect menu's entry does and waits for the open row.
  void OpenAndWait() {
    app->OpenAppTunnel({L"comfyui", L"ComfyUI"}, L"ws-bench", L"bench");
    ASSERT_TRUE(pump.RunUntil(
        [&] {
          auto l = pelora::ssh::AppTunnels::Instance().List(pelora::ssh::AppTunnels::Key(L"ws-bench", L"bench"));
          return !l.empty() &&
                 (l[0].state == pelora::ssh::AppTunnelState::Open || l[0].state == pelora::ssh::AppTunnelState::Failed);
        },
        90000ms));
    pump.RunUntilIdle();
  }
  bool NoneLeftWithin5s() {
    return pelora::ssh::testing::Within(5000ms, [&] { return OwnProcesses(root).empty(); });
  }

  pelora::testing::SshdRig sshd;
  pelora::testing::Server web;
  std::unique_ptr<BridgeFolders> folders;
  std::vector<std::unique_ptr<EnvVar>> env;
  std::string root;
  x::Ref<x::StackPanel> strip;
};

TEST_F(TunnelOverSsh, OpensShowsTheAddressAndClosesWithNothingLeft) {
  OpenAndWait();
  auto list = pelora::ssh::AppTunnels::Instance().List(pelora::ssh::AppTunnels::Key(L"ws-bench", L"bench"));
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0].state, pelora::ssh::AppTunnelState::Open) << pelora::platform::to_utf8(list[0].message);
  const std::wstring address = list[0].address;
  EXPECT_EQ(address.rfind(L"127.0.0.1:", 0), 0u);
  // The strip was refilled through the change callback.
  const auto texts = drv::VisibleTexts(strip);
  EXPECT_NE(std::find(texts.begin(), texts.end(), address), texts.end()) << drv::Dump(strip);
  EXPECT_NE(std::find(texts.begin(), texts.end(), L"Keep Pelora running to stay connected."), texts.end());
  // pelora opened the browser itself, at the forwarded address.
  EXPECT_TRUE(pelora::ssh::testing::Within(10000ms, [&] {
    return Slurp(folders->Root() / "browsed") == "http://" + pelora::util::ToUtf8(address) + "/\n";
  }));
  EXPECT_GE(OwnProcesses(root).size(), 2u);  // pelora and its ssh

  auto close = drv::Find(strip, [](const x::Ref<x::UIElement>& e) {
    auto b = x::as<x::Button>(e);
    return b && x::ToolTipService::GetToolTipText(b) == L"Close the connection";
  });
  ASSERT_TRUE(close);
  ASSERT_TRUE(drv::Click(x::as<x::Button>(close)));
  EXPECT_TRUE(NoneLeftWithin5s());
  pump.RunUntilIdle();
  EXPECT_EQ(strip->Children().Size(), 0u);
  EXPECT_EQ(strip->Visibility(), x::Visibility::Collapsed);
}

TEST_F(TunnelOverSsh, ClosingTheMainWindowEndsEveryTunnel) {
  OpenAndWait();
  ASSERT_GE(OwnProcesses(root).size(), 2u);
  app->MainWindow->Close();
  EXPECT_TRUE(NoneLeftWithin5s());
}

}  // namespace
}  // namespace pelora::ui::testing
