// The desktop program and the real `pelora` built in this tree, against the
// fake service and the fake identity provider: signing in hands the session
// over and sets up SSH, the SSH access block lists the hosts `pelora` wrote,
// signing out signs `pelora` out, and a workspace id with quotes and
// backslashes reaches the service intact through the command line.
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/tests/screen_fixture.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/ssh/cli_runner.h"
#include "PeloraWindows/ssh/setup.h"
#include "PeloraWindows/ssh/tests/bridge_fixture.h"
#include "PeloraWindows/ssh/tunnels.h"
#include "platform/device.h"

namespace pelora::ui::testing {
namespace {

using namespace std::chrono_literals;
using pelora::ssh::testing::BridgeFolders;
using pelora::ssh::testing::EnvVar;

struct RealCli : ScreenFixture {
  void SetUp() override {
    ScreenFixture::SetUp();
    folders = std::make_unique<BridgeFolders>();
    folders->LinkRealCli();
    // What `pelora` needs to reach the fakes (the desktop program passes its
    // own environment on).
    env.push_back(std::make_unique<EnvVar>("PELORA_API", service->DefaultBaseUrl()));
    env.push_back(std::make_unique<EnvVar>("PELORA_COGNITO_DOMAIN", idp->Domain()));
    env.push_back(std::make_unique<EnvVar>("PELORA_TEST_CA_FILE", caFile));
    env.push_back(std::make_unique<EnvVar>("PELORA_TEST_LOGIN_PORT", "0"));
    // The key's label: this PC's friendly name.
    pelora::platform::SetDeviceFriendlyNameForTesting(L"Ada's \"Studio\" PC");
  }
  void TearDown() override {
    // A sign-out's logout runs on a thread of its own: let it finish here.
    EXPECT_TRUE(pelora::ssh::testing::Within(30000ms, [] { return !pelora::ssh::CliBusy(); }));
    pelora::platform::SetDeviceFriendlyNameForTesting(std::nullopt);
    env.clear();
    folders.reset();
    ScreenFixture::TearDown();
  }
  std::filesystem::path Credentials() const { return folders->Profile() / ".pelora" / "cli" / "credentials.json"; }
  bool SetUpEnded() {
    return pump.RunUntil([&] { return app->SshSetupState != 0 && !app->SshSetupRunning; }, 120000ms);
  }

  std::unique_ptr<BridgeFolders> folders;
  std::vector<std::unique_ptr<EnvVar>> env;
};

TEST_F(RealCli, SigningInHandsTheSessionOverAndSetsUpSsh) {
  Launch("");
  ASSERT_TRUE(drv::Click(x::as<x::Button>(drv::FindButton(Root()->Content(), L"Sign in"))));
  ASSERT_TRUE(pump.RunUntil([&] { return app->SignedIn(); }));
  ASSERT_TRUE(SetUpEnded());
  EXPECT_EQ(app->SshSetupState, 1u) << pelora::platform::to_utf8(app->SshSetupMessage);
  // auth import saved the handed-over session; ssh setup used it.
  EXPECT_TRUE(std::filesystem::exists(Credentials()));
  const auto posts = service->RequestsTo("POST", "/v1/account/ssh-keys");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(posts[0].body).value("label", ""), "Ada's \"Studio\" PC");
  const auto hosts = pelora::ssh::ConfiguredHosts();
  ASSERT_FALSE(hosts.empty());

  // The SSH access block lists what pelora wrote.
  auto tail = app->BuildTerminalTail();
  const auto texts = drv::VisibleTexts(tail);
  EXPECT_NE(std::find(texts.begin(), texts.end(), L"ssh " + hosts[0]), texts.end()) << drv::Dump(tail);
  EXPECT_NE(std::find(texts.begin(), texts.end(), L"This PC has a key of its own. Connect to a workspace by its name:"),
            texts.end());
}

TEST_F(RealCli, SigningOutSignsTheCommandLineProgramOutAfterItsSetUp) {
  StoreFixtureSignIn("user-ada");
  // A refresh token the identity provider knows, as a browser sign-in leaves it.
  auto stored = pelora::auth::LoadTokens();
  stored->refresh = pelora::util::FromUtf8(idp->IssueRefreshToken("user-ada"));
  pelora::auth::SaveTokens(*stored);
  app->OnLaunched();
  ASSERT_TRUE(SetUpEnded());
  ASSERT_EQ(app->SshSetupState, 1u) << pelora::platform::to_utf8(app->SshSetupMessage);
  ASSERT_TRUE(std::filesystem::exists(Credentials()));
  // "Refresh", then a sign-out while that set-up runs: the logout waits for it.
  app->SshSetupPressed();
  app->SignOutSession();
  ASSERT_TRUE(SetUpEnded());
  ASSERT_TRUE(pelora::ssh::testing::Within(60000ms, [&] {
    return !pelora::ssh::CliBusy() && !pelora::ssh::LogoutPendingNow() && !std::filesystem::exists(Credentials());
  }));
  // Nothing signs it in again afterwards.
  pump.RunUntilIdle();
  EXPECT_FALSE(std::filesystem::exists(Credentials()));
}

TEST_F(RealCli, AWorkspaceIdWithQuotesAndBackslashesReachesTheServiceIntact) {
  // `pelora open` names the workspace in its first request to the service.
  const std::wstring workspace = L"ws \"odd\\\" one\\";
  auto setup = pelora::ssh::SetUpSsh(pelora::util::FromUtf8(idp->IssueRefreshToken("user-ada")), L"ci");
  ASSERT_TRUE(setup.ok) << pelora::platform::to_utf8(setup.message);
  service->WithState([&](nlohmann::json& st) {
    auto ws = st["workstations"][0];
    ws["id"] = pelora::util::ToUtf8(workspace);
    ws["name"] = "Odd";
    st["workstations"].push_back(ws);
    st["machines"][pelora::util::ToUtf8(workspace)] = st["machines"]["ws-design"];
  });
  service->ClearRequests();
  pelora::ssh::AppTunnels tunnels;
  tunnels.Open({L"comfyui", L"ComfyUI"}, workspace, L"train");
  ASSERT_TRUE(tunnels.WaitForReadersForTesting(60000ms));
  bool reached = false;
  for (const auto& r : service->Requests())
    reached = reached || r.path.find(pelora::util::ToUtf8(workspace)) != std::string::npos;
  EXPECT_TRUE(reached) << [&] {
    std::string all;
    for (const auto& r : service->Requests()) all += r.method + " " + r.path + "\n";
    return all;
  }();
}

}  // namespace
}  // namespace pelora::ui::testing
