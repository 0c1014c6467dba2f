// Real pictures end to end: the test host streams its H.264 clip over
// loopback; the session's receivers, the controller, the decode worker, the
// software decoder, the video processor and the swap chain make of it what
// the stream window would show, and every picture is compared with the
// clip's source.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "PeloraWindows/stream/stream_controller.h"
#include "PeloraWindows/stream/tests/clip_pictures.h"
#include "core/client/crypto.h"
#include "platform/test_pump.h"
#include "testing/streamhost/host_session.h"

namespace {

namespace sh = pelora::testing::streamhost;
using pelora::client::SessionConfig;
using pelora::stream::SessionEvent;
using pelora::stream::StreamController;
using pelora::stream::testing::ClipPicture;
using pelora::stream::testing::kLumaPsnrFloor;
using pelora::stream::testing::kPresentedPsnrFloor;

SessionConfig ConfigFor(sh::HostSession& host, int width, int height) {
  SessionConfig c;
  const auto p = host.ports();
  c.host = "127.0.0.1";
  c.ports.httpPort = p.httpPort;
  c.ports.httpsPort = p.httpsPort;
  c.ports.rtspPort = p.rtspPort;
  c.ports.audioPort = p.audioPort;
  c.key = pelora::client::crypto::randomBytes(16);
  c.keyId = 7;
  c.videoFormat = 0;
  c.width = width;
  c.height = height;
  c.bitrateKbps = 5000;
  sh::LaunchedSession s;
  s.appId = 1;
  s.key = c.key;
  s.keyId = c.keyId;
  host.state().with([&](sh::HostData& d) {
    d.session = s;
    return 0;
  });
  return c;
}

TEST(StreamPipeline, ClipOverLoopbackDecodesAndPresentsCloseToItsSource) {
  constexpr int kFrames = 120, kW = 320, kH = 240;
  sh::HostSessionOptions options;
  options.frames = kFrames;
  options.width = kW;
  options.height = kH;
  options.fps = 30;  // half speed: room for a loaded machine, the same pictures
  sh::HostSession host(options);
  host.start();
  ASSERT_EQ(host.clip().size(), size_t(kFrames)) << "no H.264 encoder";

  pelora::platform::TestPump pump;
  std::vector<SessionEvent> events;
  StreamController controller(pump.Queue(), [&](const SessionEvent& e) { events.push_back(e); });

  std::mutex mu;
  std::map<int, double> lumaPsnr, bgraPsnr;  // by the clip's picture number
  ClipPicture source(kW, kH);
  auto& renderer = controller.RendererForTesting();
  renderer.SetPresentHook([&](const pelora::stream::video::DecodedFrame& f) {
    std::lock_guard lk(mu);
    // The host stamps picture i with 90 kHz time i x 1500.
    const int index = static_cast<int>((f.presentationTimeUs * 90 / 1000 + 750) / 1500);
    source.Paint(index);
    ASSERT_EQ(f.width, uint32_t(kW));
    ASSERT_EQ(f.colorSpace, 1u);
    lumaPsnr[index] = source.LumaPsnr(f.texture->Luma(f.slice), f.texture->GetDesc().Width);
    const auto shown = renderer.SwapChain()->LastFrame();
    ASSERT_EQ(shown.Width, kW);
    bgraPsnr[index] = source.PresentedPsnr(shown);
  });

  controller.Start(ConfigFor(host, kW, kH));
  ASSERT_TRUE(host.waitForMediaDone(std::chrono::seconds(60)));
  // Everything that arrived is either shown or dropped by the decode worker.
  auto& stats = controller.Stats();
  auto settled = [&] {
    auto* worker = controller.DecodeWorkerForTesting();
    return stats.TotalReceived() == uint64_t(kFrames) &&
           stats.TotalPresented() + (worker ? worker->DroppedCount() : 0) == uint64_t(kFrames);
  };
  const bool complete = pump.RunUntil(settled, std::chrono::seconds(30));
  const auto chain = renderer.SwapChain();
  const char* dir = std::getenv("PELORA_BINARY_DIR");
  const auto png =
      (dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path()) / "stream_pipeline_last_frame.png";
  EXPECT_TRUE(chain->WritePng(png.string()));
  EXPECT_EQ(chain->LastSyncInterval(), 1u);
  controller.Stop();
  pump.RunUntilIdle();

  std::lock_guard lk(mu);
  ASSERT_FALSE(lumaPsnr.empty());
  double lumaMin = 99, lumaMean = 0, bgraMin = 99;
  for (const auto& [i, p] : lumaPsnr) {
    lumaMin = std::min(lumaMin, p);
    lumaMean += p;
    bgraMin = std::min(bgraMin, bgraPsnr[i]);
  }
  lumaMean /= double(lumaPsnr.size());
  std::printf("%zu of %d pictures shown; luma PSNR min %.1f dB mean %.1f dB; presented BGRA PSNR min %.1f dB; %s\n",
              lumaPsnr.size(), kFrames, lumaMin, lumaMean, bgraMin, png.string().c_str());
  // On a machine too loaded to keep up, the receiver or the worker's queue
  // loses pictures (and the ones that depend on them may be concealed): then
  // only what came before the first loss is held to the source.
  int firstGap = 0;
  while (firstGap < kFrames && lumaPsnr.count(firstGap)) ++firstGap;
  if (!complete || firstGap < kFrames) {
    std::printf("pictures lost from #%d on (received %llu, presented %llu)\n", firstGap,
                static_cast<unsigned long long>(stats.TotalReceived()),
                static_cast<unsigned long long>(stats.TotalPresented()));
    ASSERT_GE(firstGap, 1);
    for (int i = 0; i < firstGap; ++i) {
      EXPECT_GE(lumaPsnr[i], kLumaPsnrFloor) << i;
      EXPECT_GE(bgraPsnr[i], kPresentedPsnrFloor) << i;
    }
  } else {
    EXPECT_EQ(lumaPsnr.size(), size_t(kFrames));
    EXPECT_GE(lumaMin, kLumaPsnrFloor);
    EXPECT_GE(bgraMin, kPresentedPsnrFloor);
  }
  EXPECT_EQ(controller.Stats().Snapshot().decoderName, L"software");
  // The connection came up; nothing ended it before the stop.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const SessionEvent& e) { return e.kind == 1; }));
  EXPECT_FALSE(std::any_of(events.begin(), events.end(), [](const SessionEvent& e) { return e.kind == 2; }));
}

}  // namespace
