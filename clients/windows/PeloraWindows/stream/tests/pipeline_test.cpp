// Real pictures end to end: the test host streams its H.264 clip over
// loopback; the session's receivers, the controller, the decode worker, the
// software decoder, the video processor and the swap chain make of it what
// the stream window would show, and every picture is compared with the
// clip's source.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "PeloraWindows/stream/stream_controller.h"
#include "core/client/crypto.h"
#include "platform/test_pump.h"
#include "testing/streamhost/host_session.h"

namespace {

namespace sh = pelora::testing::streamhost;
using pelora::client::SessionConfig;
using pelora::stream::SessionEvent;
using pelora::stream::StreamController;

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

double Psnr(double sumSquares, size_t count) {
  if (sumSquares == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (sumSquares / double(count)));
}

uint8_t Clamp(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

TEST(StreamPipeline, ClipOverLoopbackDecodesAndPresentsCloseToItsSource) {
  constexpr int kFrames = 120, kW = 320, kH = 240;
  sh::HostSessionOptions options;
  options.frames = kFrames;
  options.width = kW;
  options.height = kH;
  sh::HostSession host(options);
  host.start();
  ASSERT_EQ(host.clip().size(), size_t(kFrames)) << "no H.264 encoder";

  pelora::platform::TestPump pump;
  std::vector<SessionEvent> events;
  StreamController controller(pump.Queue(), [&](const SessionEvent& e) { events.push_back(e); });

  std::mutex mu;
  std::vector<double> lumaPsnr, bgraPsnr;
  int index = 0;
  std::vector<uint8_t> y(kW * kH), u(kW * kH / 4), v(kW * kH / 4);
  auto& renderer = controller.RendererForTesting();
  renderer.SetPresentHook([&](const pelora::stream::video::DecodedFrame& f) {
    std::lock_guard lk(mu);
    sh::paintClipFrame(y.data(), kW, u.data(), v.data(), kW / 2, kW, kH, index++);
    ASSERT_EQ(f.width, uint32_t(kW));
    ASSERT_EQ(f.colorSpace, 1u);
    const uint32_t stride = f.texture->GetDesc().Width;
    const uint8_t* luma = f.texture->Luma(f.slice);
    double se = 0;
    for (int r = 0; r < kH; ++r)
      for (int c = 0; c < kW; ++c) {
        const double d = double(luma[r * stride + c]) - y[r * kW + c];
        se += d * d;
      }
    lumaPsnr.push_back(Psnr(se, size_t(kW) * kH));
    // The source converted with the stream's matrix (BT.709, studio range in, full range out).
    const auto shown = renderer.SwapChain()->LastFrame();
    ASSERT_EQ(shown.Width, kW);
    se = 0;
    for (int r = 0; r < kH; ++r)
      for (int c = 0; c < kW; ++c) {
        const double ys = (y[r * kW + c] - 16) / 219.0;
        const double cb = (u[(r / 2) * (kW / 2) + c / 2] - 128) / 224.0;
        const double cr = (v[(r / 2) * (kW / 2) + c / 2] - 128) / 224.0;
        const double R = ys + 1.5748 * cr, B = ys + 1.8556 * cb;
        const double G = (ys - 0.2126 * R - 0.0722 * B) / 0.7152;
        const uint8_t* px = shown.Pixels.data() + (size_t(r) * shown.Width + c) * 4;
        const double dr = px[2] - double(Clamp(R * 255)), dg = px[1] - double(Clamp(G * 255)),
                     db = px[0] - double(Clamp(B * 255));
        se += dr * dr + dg * dg + db * db;
      }
    bgraPsnr.push_back(Psnr(se, size_t(kW) * kH * 3));
  });

  controller.Start(ConfigFor(host, kW, kH));
  ASSERT_TRUE(pump.RunUntil([&] { return controller.Stats().TotalPresented() >= kFrames; }, std::chrono::seconds(60)))
      << "presented " << controller.Stats().TotalPresented();
  const auto chain = renderer.SwapChain();
  const char* dir = std::getenv("PELORA_BINARY_DIR");
  const auto png =
      (dir ? std::filesystem::path(dir) : std::filesystem::temp_directory_path()) / "stream_pipeline_last_frame.png";
  EXPECT_TRUE(chain->WritePng(png.string()));
  EXPECT_EQ(chain->LastSyncInterval(), 1u);
  controller.Stop();
  pump.RunUntilIdle();

  std::lock_guard lk(mu);
  ASSERT_EQ(lumaPsnr.size(), size_t(kFrames));
  const double lumaMin = *std::min_element(lumaPsnr.begin(), lumaPsnr.end());
  double lumaMean = 0;
  for (double p : lumaPsnr) lumaMean += p;
  lumaMean /= kFrames;
  const double bgraMin = *std::min_element(bgraPsnr.begin(), bgraPsnr.end());
  std::printf("luma PSNR min %.1f dB mean %.1f dB; presented BGRA PSNR min %.1f dB; last frame %s\n", lumaMin, lumaMean,
              bgraMin, png.string().c_str());
  EXPECT_GE(lumaMin, 40.0);
  EXPECT_GE(bgraMin, 35.0);
  EXPECT_EQ(controller.Stats().Snapshot().decoderName, L"software");
  // The connection came up; nothing ended it before the stop.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const SessionEvent& e) { return e.kind == 1; }));
  EXPECT_FALSE(std::any_of(events.begin(), events.end(), [](const SessionEvent& e) { return e.kind == 2; }));
}

}  // namespace
