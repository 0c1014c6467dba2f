// The connection target a card's Connect builds from the service's reply:
// the host ports from the runtime's HTTP port, or the host's defaults when
// the service names none, and the stream profile's bitrate, or 25000.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "PeloraWindows/app/tests/screen_fixture.h"

namespace pelora::ui::testing {
namespace {

using Json = nlohmann::json;

struct TargetCase {
  const char* name;
  bool servicePorts, serviceProfile;
  uint32_t http, https;
  uint16_t rtsp, video, control, audio;
  int32_t bitrate;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class ConnectTarget : public ScreenFixture, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(ConnectTarget, ComesFromTheServicesReplyOrTheDefaults) {
  const auto& c = GetParam();
  Launch("user-ada");
  SettleStartPage();
  ASSERT_TRUE(pump.RunUntil([&] { return app->FilesAttaching.empty(); }));
  app->FilesAttaching.insert(L"ws-design");
  service->WithState([&](Json& s) {
    auto& detail = s["details"]["ws-design"];
    if (c.servicePorts)
      detail["runtime"]["ports"] = {{"http", 800}, {"https", 813}};
    else
      detail["runtime"].erase("ports");
    if (!c.serviceProfile) detail.erase("stream_profile");
  });
  ASSERT_TRUE(drv::ClickButton(app->RootElement(), L"Connect"));
  // The target is written in one step once the service has answered; the
  // road then meets no host there and shows why.
  ASSERT_TRUE(pump.RunUntil([&] { return !app->StreamHostAddress.empty(); }));
  EXPECT_EQ(app->StreamHostAddress, L"127.0.0.1");
  EXPECT_EQ(app->StreamWorkspaceId, L"ws-design");
  EXPECT_TRUE(app->StreamMachineId.empty());
  EXPECT_EQ(app->HostHttpPort, c.http);
  EXPECT_EQ(app->HostHttpsPort, c.https);
  EXPECT_EQ(app->StreamPorts.httpPort, c.http);
  EXPECT_EQ(app->StreamPorts.httpsPort, c.https);
  EXPECT_EQ(app->StreamPorts.rtspPort, c.rtsp);
  EXPECT_EQ(app->StreamPorts.videoPort, c.video);
  EXPECT_EQ(app->StreamPorts.controlPort, c.control);
  EXPECT_EQ(app->StreamPorts.audioPort, c.audio);
  EXPECT_EQ(app->StreamBitrateKbps, c.bitrate);
  ASSERT_TRUE(
      pump.RunUntil([&] { return app->Trace.CallsTo(L"ShowConnectionDetails") > 0; }, std::chrono::seconds(60)));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ConnectTarget,
    ::testing::Values(TargetCase{"service_values", true, true, 800, 813, 821, 809, 810, 811, 40000},
                      TargetCase{"no_service_values", false, false, 47989, 47984, 48010, 47998, 47999, 48000, 25000}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelora::ui::testing
