// The rules of the connect road: host ports from the HTTP port, and which
// host application is launched.
#include <gtest/gtest.h>

#include "PeloraWindows/screens/stream/connect_road.h"

namespace pelora::stream {
namespace {

// One HTTP and HTTPS pair with the five ports expected from it. The name becomes the test's
// suffix, so it must be unique within the suite and use only characters gtest accepts.
struct PortsCase {
  const char* name;
  uint32_t http, https;
  uint16_t rtsp, video, control, audio, mic;
};

class HostPortsTable : public ::testing::TestWithParam<PortsCase> {};

TEST_P(HostPortsTable, FollowTheHttpPort) {
  const auto& c = GetParam();
  const auto p = HostPortsFrom(c.http, c.https);
  EXPECT_EQ(p.httpPort, c.http);
  EXPECT_EQ(p.httpsPort, c.https);
  EXPECT_EQ(p.rtspPort, c.rtsp);
  EXPECT_EQ(p.videoPort, c.video);
  EXPECT_EQ(p.controlPort, c.control);
  EXPECT_EQ(p.audioPort, c.audio);
  EXPECT_EQ(p.micPort, c.mic);
}

// Each expected port is a fixed offset from the HTTP port: RTSP +21, video +9, control +10, audio
// +11, mic +13, so 800 gives 821 and 47989 gives 48010. HTTPS stays 47984 in both rows because it
// is passed through, not derived.
INSTANTIATE_TEST_SUITE_P(Ports, HostPortsTable,
                         ::testing::Values(PortsCase{"port800", 800, 47984, 821, 809, 810, 811, 813},
                                           PortsCase{"defaults", 47989, 47984, 48010, 47998, 47999, 48000, 48002}),
                         [](const auto& info) { return std::string(info.param.name); });

// Application ids arrive as text while the expected id is a number; 0 means no usable id was
// found.
struct AppCase {
  const char* name;
  std::vector<linux_client::HostApp> apps;
  int32_t id;
};

class AppChoiceTable : public ::testing::TestWithParam<AppCase> {};

TEST_P(AppChoiceTable, PicksTheDesktop) { EXPECT_EQ(ChooseHostAppId(GetParam().apps), GetParam().id); }

// A title containing "desktop" in any letter case wins over an earlier entry; otherwise the first
// application is taken. Leading digits make the id, and 99999999999 gives 0 because it exceeds
// int32_t.
INSTANTIATE_TEST_SUITE_P(Apps, AppChoiceTable,
                         ::testing::Values(AppCase{"desktop", {{"2", "Steam"}, {"1", "Desktop"}}, 1},
                                           AppCase{"mixedCase", {{"2", "Steam"}, {"7", "My DESKTOP Tools"}}, 7},
                                           AppCase{"firstWhenNoDesktop", {{"2", "Steam"}}, 2},
                                           AppCase{"leadingNumber", {{"12abc", "Desktop"}}, 12},
                                           AppCase{"noNumber", {{"abc", "Desktop"}}, 0},
                                           AppCase{"tooLarge", {{"99999999999", "Desktop"}}, 0},
                                           AppCase{"empty", {}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelora::stream
