// The road from a card's Connect to a running stream, on loopback: the fake
// service in-process and the test streaming host listening from a base port,
// as a workspace's host does.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/orchestrator/device_identity.h"
#include "PeloraWindows/screens/stream/tests/road_fixture.h"
#include "PeloraWindows/stream/stream_controller.h"
#include "core/client/identity.h"

namespace pelora::ui::testing {
namespace {

using Json = nlohmann::json;

struct ConnectRoad : RoadFixture {};

TEST_F(ConnectRoad, PairsThroughTheServiceLaunchesTheDesktopAndDoesNotPairTwice) {
  LaunchAndPointAtHost();
  const auto started = std::chrono::steady_clock::now();
  // The workspace card's own Connect starts the road.
  ASSERT_TRUE(drv::ClickButton(app->RootElement(), L"Connect"));
  ASSERT_TRUE(pump.RunUntil([&] { return app->Trace.CallsTo(L"ShowStreamConnected") > 0; }, std::chrono::seconds(60)))
      << (app->Trace.calls.empty() ? L"" : app->Trace.calls.back()).size();
  std::cout << "connect to the stream view on loopback: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms\n";
  // The PIN went through the service to the host, with the certificate's fingerprint.
  Json pairings = OwnPairings();
  ASSERT_EQ(pairings.size(), 1u);
  EXPECT_EQ(pairings[0]["body"]["pin"].get<std::string>().size(), 4u);
  EXPECT_FALSE(pairings[0]["body"].contains("machine"));
  const auto dir = pelora::util::AppDataDir();
  EXPECT_TRUE(std::filesystem::exists(dir / "hosts.json"));
  EXPECT_TRUE(std::filesystem::exists(dir / "client.crt"));
  EXPECT_TRUE(pelora::client::PairedHostStore(dir).contains("127.0.0.1"));
  auto identity = pelora::client::ClientIdentity::loadOrCreate(dir);
  ASSERT_TRUE(identity);
  EXPECT_EQ(pairings[0]["body"]["device_id"], pelora::orchestrator::CertFingerprintSha256(identity->certPem));
  // The desktop was launched, the session registered with the device id.
  auto session = host->state().session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->appId, 1);
  EXPECT_TRUE(session->reflow);
  const auto posts = service->RequestsTo("POST", "/v1/workstations/ws-design/session");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(Json::parse(posts[0].body)["device_id"], pelora::util::Narrow(pelora::orchestrator::GetDeviceId()));
  EXPECT_EQ(Tracked(L"stream_start"), 1);

  // Disconnect: one end of the service session, one cancel on the host.
  app->EndStream();
  ASSERT_TRUE(pump.RunUntil([&] {
    return Requests("DELETE", "/v1/workstations/ws-design/session") == 1 &&
           host->state().with([](sh::HostData& d) { return d.cancelCount; }) == 1;
  }));
  EXPECT_EQ(Tracked(L"stream_end", L"user"), 1);
  app->EndStream();  // a second end finds nothing to end
  pump.RunUntilIdle();
  EXPECT_EQ(Requests("DELETE", "/v1/workstations/ws-design/session"), 1u);
  EXPECT_EQ(host->state().with([](sh::HostData& d) { return d.cancelCount; }), 1);
  EXPECT_EQ(Tracked(L"stream_end"), 1);
  EXPECT_FALSE(app->Stream);
  EXPECT_FALSE(app->HostTransport);
}

TEST_F(ConnectRoad, AMachineIsPairedForByNameAndASecondConnectSkipsPairing) {
  LaunchAndPointAtHost();
  ASSERT_TRUE(ConnectAndStream(L"train"));
  Json pairings = OwnPairings();
  ASSERT_EQ(pairings.size(), 1u);
  EXPECT_EQ(pairings[0]["workspace_id"], "ws-design");
  EXPECT_EQ(pairings[0]["body"]["machine"], "train");
  EXPECT_EQ(Requests("POST", "/v1/workspaces/ws-design/machines/train/session"), 1u);
  app->EndStream();
  pump.RunUntilIdle();
  ASSERT_TRUE(ConnectAndStream(L"train"));
  pairings = OwnPairings();
  EXPECT_EQ(pairings.size(), 1u);
}

// The files attach pairs with the same host once the workspace runs. The
// host holds one PIN and one pairing at a time, so the attach and a Connect
// at the same moment take turns, and the second finds the first's pairing.
TEST_F(ConnectRoad, TheFilesAttachAndAConnectAtOnceShareOnePairing) {
  LaunchAndPointAtHost();
  app->FilesAttaching.erase(L"ws-design");
  app->AttachFilesFlow(L"ws-design");
  ASSERT_TRUE(drv::ClickButton(app->RootElement(), L"Connect"));
  ASSERT_TRUE(pump.RunUntil(
      [&] {
        return app->Trace.CallsTo(L"ShowStreamConnected") > 0 || app->Trace.CallsTo(L"ShowConnectionDetails") > 0;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(app->Trace.CallsTo(L"ShowStreamConnected"), 1);
  EXPECT_EQ(app->Trace.CallsTo(L"ShowConnectionDetails"), 0);
  // The attach ends once it finds the host has no file server here.
  ASSERT_TRUE(pump.RunUntil([&] { return app->FilesAttaching.empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(OwnPairings().size(), 1u);
  EXPECT_TRUE(pelora::client::PairedHostStore(pelora::util::AppDataDir()).contains("127.0.0.1"));
}

TEST_F(ConnectRoad, OnlyTheServicesRefusalOfAHeartbeatEndsTheStream) {
  LaunchAndPointAtHost();
  ASSERT_TRUE(ConnectAndStream(L""));
  const auto path = "/v1/workstations/ws-design/session/heartbeat";
  service->WithState([](Json& s) { s["heartbeat_status"] = 500; });
  pump.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(pump.RunUntil([&] { return Requests("POST", path) == 1; }));
  pump.RunUntilIdle();
  EXPECT_TRUE(app->Stream);  // a failing service keeps the stream
  EXPECT_TRUE(app->HeartbeatTimer);
  service->WithState([](Json& s) { s["heartbeat_status"] = 409; });
  pump.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(pump.RunUntil([&] { return !app->Stream; }));
  pump.RunUntilIdle();
  EXPECT_EQ(Requests("POST", path), 2u);
  EXPECT_EQ(Tracked(L"stream_end"), 1);
  EXPECT_EQ(Tracked(L"stream_end", L"taken_over"), 1);
  EXPECT_EQ(app->ShellState, 1u);  // the workspace page
  EXPECT_EQ(Requests("DELETE", "/v1/workstations/ws-design/session"), 1u);
}

// The service's session registration, not the workspace's resolution text,
// sets what the launch asks for; the settings note names the same.
TEST_F(ConnectRoad, TheSettingsNoteNamesTheResolutionTheLaunchAskedFor) {
  LaunchAndPointAtHost();
  service->WithState([](Json& s) { s["details"]["ws-design"].erase("resolution"); });
  ASSERT_TRUE(ConnectAndStream(L""));
  auto launched = host->state().session();
  ASSERT_TRUE(launched);
  EXPECT_EQ(launched->width, 2560);
  EXPECT_EQ(launched->height, 1440);

  // The toolbar's second button, the settings glyph alone.
  auto settings = x::as<x::Button>(app->StreamToolbar->Children().GetAt(1));
  ASSERT_TRUE(settings && settings->Flyout());
  settings->Flyout()->ShowAt(settings);
  auto flyout = x::as<x::Flyout>(settings->Flyout());
  ASSERT_TRUE(flyout);
  const auto texts = drv::VisibleTexts(flyout->Content());
  EXPECT_NE(std::find(texts.begin(), texts.end(), L"This stream asks for 1440p60 (2560x1440); the codec is fixed too."),
            texts.end())
      << pelora::util::Narrow(drv::Dump(flyout->Content()));
  settings->Flyout()->Hide();
}

TEST_F(ConnectRoad, AChangedHostCertificateKeepsThePinAndShowsTheFailure) {
  LaunchAndPointAtHost();
  ASSERT_TRUE(ConnectAndStream(L""));
  app->EndStream();
  pump.RunUntilIdle();
  // Another host on the same address, with a certificate of its own.
  host->stop();
  sh::HostSessionOptions options;
  options.fromBasePort = true;
  host = std::make_unique<sh::HostSession>(options);
  host->start();
  service->WithState([&](Json& s) {
    s["details"]["ws-design"]["runtime"]["ports"] = {{"http", host->basePort()}, {"https", host->ports().httpsPort}};
  });
  const auto dir = pelora::util::AppDataDir();
  const std::string pinned = pelora::client::PairedHostStore(dir).serverCert("127.0.0.1");
  app->ShowPairing(L"ws-design", L"");
  ASSERT_TRUE(
      pump.RunUntil([&] { return app->Trace.CallsTo(L"ShowConnectionDetails") > 0; }, std::chrono::seconds(60)));
  EXPECT_EQ(app->Trace.CallsTo(L"ShowConnectionDetails connecting Couldn't verify the host."), 1);
  EXPECT_EQ(pelora::client::PairedHostStore(dir).serverCert("127.0.0.1"), pinned);
  Json pairings = OwnPairings();
  EXPECT_EQ(pairings.size(), 1u);  // no silent pairing again
  EXPECT_TRUE(app->ConnectingBackBar->IsVisible());
}

}  // namespace
}  // namespace pelora::ui::testing
