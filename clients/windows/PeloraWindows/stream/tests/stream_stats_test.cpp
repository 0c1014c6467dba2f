// The statistics record, its snapshot and its text, and the overlay.
#include "PeloraWindows/stream/stream_stats.h"

#include <gtest/gtest.h>

#include "platform/test_pump.h"

namespace {

using namespace pelora::stream;

// Several values have more digits than are printed, so the cases also test rounding: 59.94 becomes
// 59.9, 1.234 becomes 1.23 and 0.126 becomes 0.13. The connection status, log line and network
// figures keep their defaults.
StatsSnapshot Base() {
  StatsSnapshot s;
  s.width = 1920;
  s.height = 1080;
  s.codec = L"HEVC";
  s.decoderName = L"D3D11VA";
  s.receivedFps = 59.94;
  s.decodeFps = 60;
  s.renderFps = 59.5;
  s.decodeMs = 1.234;
  s.renderMs = 0.5;
  s.queueMs = 0.126;
  s.decodeDrops = 3;
  s.audioDrops = 1;
  return s;
}

// A change applied to a fresh Base() and the complete text expected from it.
struct FormatCase {
  const char* name;
  std::function<void(StatsSnapshot&)> change;
  std::wstring text;
};

class StatsText : public ::testing::TestWithParam<FormatCase> {};

// The lines that no case alters. It ends with a newline, so the connection line follows directly.
const std::wstring kHead =
    L"In FPS (net): 59.9\nDecode FPS: 60.0\nRender FPS: 59.5\nDecode ms: 1.23\nRender ms: 0.50\nQueue ms: 0.13\n"
    L"Dropped (dec/aud): 3 / 1\n";
// Starts with a newline because the connection or "Diag:" line before it has none. The dashes mark
// figures that are unknown, as opposed to zero.
const std::wstring kNoNetwork = L"\nHost latency ms: \u2014\nRTT ms: \u2014\nNet loss %: \u2014\nBitrate Mbps: \u2014";

TEST_P(StatsText, Lines) {
  auto s = Base();
  GetParam().change(s);
  EXPECT_EQ(FormatStats(s), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatsText,
    ::testing::Values(FormatCase{"no_status_no_network", [](StatsSnapshot&) {},
                                 L"Stream: 1920x1080  HEVC (D3D11VA)\n" + kHead + L"Connection: \u2014" + kNoNetwork},
                      FormatCase{"okay_with_diag",
                                 [](StatsSnapshot& s) {
                                   // Status 0 is a real value that prints OKAY; the dash in the
                                   // first case comes from the default, so 0 must not be taken for
                                   // "not set".
                                   s.connectionStatus = 0;
                                   s.lastLog = L"render: SwapChainPanel attached";
                                 },
                                 L"Stream: 1920x1080  HEVC (D3D11VA)\n" + kHead +
                                     L"Connection: OKAY\nDiag: render: SwapChainPanel attached" + kNoNetwork},
                      FormatCase{
                          "poor_with_network_no_decoder",
                          [](StatsSnapshot& s) {
                            s.connectionStatus = 1;
                            // Without a decoder name the parentheses disappear too, along with the
                            // space before them.
                            s.decoderName.clear();
                            // This flag decides whether the four network lines show figures or
                            // dashes.
                            s.networkValid = true;
                            s.hostLatencyMs = 4.5;
                            s.rttMs = 12.25;
                            s.rttVarianceMs = 1.5;
                            s.lossPercent = 0.333;
                            s.bitrateMbps = 24.96;
                          },
                          L"Stream: 1920x1080  HEVC\n" + kHead +
                              L"Connection: POOR\nHost latency ms: 4.50\nRTT ms: 12.25 \u00b1 1.50\nNet loss %: 0.33\n"
                              L"Bitrate Mbps: 25.0"}),
    [](const auto& info) { return std::string(info.param.name); });

// Counts are divided by the time since the last snapshot: over half a second, 30 units give 60 per
// second, 20 decodes give 40 and 2 renders give 4. Times are averaged per sample, so renders of 1
// and 3 ms give 2.
TEST(StreamStats, SnapshotGivesRatesSinceTheLastOneAndResetsTheInterval) {
  pelora::platform::TestPump pump;
  StreamStats stats;
  for (int i = 0; i < 30; ++i) stats.AddUnitReceived();
  for (int i = 0; i < 20; ++i) stats.AddDecodeTime(2.0);
  stats.AddRenderTime(1.0);
  stats.AddRenderTime(3.0);
  stats.AddQueueTime(0.5);
  pump.Clock().advance(std::chrono::milliseconds(500));
  auto s = stats.Snapshot();
  EXPECT_DOUBLE_EQ(s.receivedFps, 60);
  EXPECT_DOUBLE_EQ(s.decodeFps, 40);
  EXPECT_DOUBLE_EQ(s.renderFps, 4);
  EXPECT_DOUBLE_EQ(s.decodeMs, 2);
  EXPECT_DOUBLE_EQ(s.renderMs, 2);
  EXPECT_DOUBLE_EQ(s.queueMs, 0.5);
  // Less than a millisecond later: no rates, and the counters were reset anyway.
  stats.AddUnitReceived();
  s = stats.Snapshot();
  EXPECT_EQ(s.receivedFps, 0);
  // No decode was timed in this interval, and the average has to be 0 rather than the result of
  // dividing by zero.
  EXPECT_EQ(s.decodeMs, 0);
  pump.Clock().advance(std::chrono::seconds(1));
  // The unit added before the previous snapshot would show here as 1 per second if it had been
  // carried over.
  EXPECT_EQ(stats.Snapshot().receivedFps, 0);
}

TEST(StatsOverlay, ShowingRefreshesAtOnceThenTwiceASecond) {
  pelora::platform::TestPump pump;
  StreamStats stats;
  stats.SetVideoInfo(1280, 720, L"H.264");
  int ticks = 0;
  // The overlay gets a pointer to the statistics, so they are declared first and outlive it. The
  // callback runs once per refresh, which lets ticks count them.
  StatsOverlay overlay(&stats, pump.Queue(), [&] { ++ticks; });
  auto root = std::dynamic_pointer_cast<pelora::platform::xaml::Border>(overlay.Element());
  ASSERT_TRUE(root);
  auto text = std::dynamic_pointer_cast<pelora::platform::xaml::TextBlock>(root->Child());
  ASSERT_TRUE(text);
  EXPECT_FALSE(root->IsVisible());
  overlay.SetVisible(true);
  EXPECT_TRUE(root->IsVisible());
  EXPECT_EQ(ticks, 1);
  // rfind with position 0 can match at the very start alone, so this is a prefix test. No decoder
  // name was set, hence no parentheses.
  EXPECT_EQ(text->Text().rfind(L"Stream: 1280x720  H.264\n", 0), 0u);
  pump.Advance(std::chrono::milliseconds(1000));
  // One refresh on showing, then one each at 500 and 1000 ms.
  EXPECT_EQ(ticks, 3);
  // Hiding has to stop the timer as well: another second passes below and ticks stays at 3.
  overlay.Toggle();
  pump.Advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(ticks, 3);
  EXPECT_FALSE(root->IsVisible());
}

}  // namespace
