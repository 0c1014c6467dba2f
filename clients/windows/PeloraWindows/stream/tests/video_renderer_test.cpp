// The renderer: letterboxing, the swap chain's size and matrix from the
// panel, binding to a panel attached late, colour spaces, shut-down.
#include "PeloraWindows/stream/video_renderer.h"

#include <cstring>

#include <gtest/gtest.h>

#include "PeloraWindows/stream/stream_stats.h"
#include "platform/test_pump.h"

namespace {

using namespace pelora::stream::video;
namespace xaml = pelora::platform::xaml;

struct BoxCase {
  const char* name;
  int w, h, W, H;
  d3d11::RECT rect;
};
class Letterbox : public ::testing::TestWithParam<BoxCase> {};

TEST_P(Letterbox, CentredRectangleKeepsTheAspect) {
  const auto& c = GetParam();
  EXPECT_EQ(LetterboxRect(c.w, c.h, c.W, c.H), c.rect);
}

// In the first case the height becomes 1000 * 1080 / 1920 = 562.5, taken as 563, which leaves 437
// rows; half of that, rounded down, is the top at 218, and 218 + 563 is 781. The second works the
// same way on the width: 1778 wide, from 111 to 1889. An empty frame has no aspect to keep and
// gets the whole target.
INSTANTIATE_TEST_SUITE_P(Cases, Letterbox,
                         ::testing::Values(BoxCase{"square_target", 1920, 1080, 1000, 1000, {0, 218, 1000, 781}},
                                           BoxCase{"wide_target", 1920, 1080, 2000, 1000, {111, 0, 1889, 1000}},
                                           BoxCase{"same_aspect", 1280, 720, 1920, 1080, {0, 0, 1920, 1080}},
                                           BoxCase{"empty_frame", 0, 720, 640, 480, {0, 0, 640, 480}}),
                         [](const auto& info) { return std::string(info.param.name); });

// One NV12 picture of a flat grey, as a decoder would hand it over.
DecodedFrame Frame(VideoRenderer& r, uint32_t w, uint32_t h, uint32_t colorSpace = 1) {
  d3d11::D3D11_TEXTURE2D_DESC d;
  d.Width = w;
  d.Height = h;
  // Two slices, with the picture in the second, so a renderer that ignored the slice number would
  // not show the grey.
  d.ArraySize = 2;
  d.Format = d3d11::DXGI_FORMAT_NV12;
  d3d11::com_ptr<d3d11::ID3D11Texture2D> t;
  EXPECT_EQ(r.GetDevice()->CreateTexture2D(d, &t), 0);
  std::memset(t->Luma(1), 180, size_t(w) * h);
  // NV12 chroma has half the rows, with two interleaved bytes per pair of pixels, so it takes half
  // as many bytes as the luma. The value 128 is neutral, which makes the picture grey.
  std::memset(t->Chroma(1), 128, size_t(w) * h / 2);
  DecodedFrame f;
  f.texture = t;
  f.slice = 1;
  f.width = w;
  f.height = h;
  f.colorSpace = colorSpace;
  return f;
}

class Renderer : public ::testing::Test {
 protected:
  // The driver is global, so each test starts from the default one. The members below are already
  // constructed when this runs.
  void SetUp() override { d3d11::SetVideoDriver({}); }
  pelora::platform::TestPump pump;
  std::vector<std::wstring> log;
  pelora::stream::StreamStats stats;
  // Declared last and so destroyed first, as it refers to the log and may have been given the
  // statistics.
  VideoRenderer renderer{[this](const std::wstring& l) { log.push_back(l); }};
};

TEST_F(Renderer, SwapChainFollowsThePanelInPhysicalPixels) {
  renderer.SetStats(&stats);
  auto f = Frame(renderer, 64, 36);
  renderer.onFrame(f);  // before the panel size is known: the frame's size
  auto chain = renderer.SwapChain();
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->GetDesc1().Width, 64u);
  EXPECT_EQ(chain->GetDesc1().Height, 36u);
  renderer.SetRenderTransform(800, 450, 1.5f, 1.5f);
  renderer.onFrame(f);
  // 800 * 1.5 and 450 * 1.5. The chain fetched before the change is still the one in use, so it
  // was resized and not replaced.
  EXPECT_EQ(chain->GetDesc1().Width, 1200u);
  EXPECT_EQ(chain->GetDesc1().Height, 675u);
  dxgi::DXGI_MATRIX_3X2_F m;
  chain->GetMatrixTransform(&m);
  // The matrix holds the inverse of the panel's scale, so that the two cancel out and one buffer
  // pixel lands on one physical pixel.
  EXPECT_FLOAT_EQ(m._11, 1 / 1.5f);
  EXPECT_FLOAT_EQ(m._22, 1 / 1.5f);
  EXPECT_EQ(m._12, 0);
  renderer.SetRenderTransform(100, 100, 0, -2);  // not positive: 1
  renderer.onFrame(f);
  chain->GetMatrixTransform(&m);
  EXPECT_FLOAT_EQ(m._11, 1);
  EXPECT_FLOAT_EQ(m._22, 1);
  EXPECT_EQ(chain->PresentCount(), 3u);
  EXPECT_EQ(stats.TotalPresented(), 3u);
  // 64x36 letterboxed into 100x100: black bands above and below, grey between.
  const auto shown = chain->LastFrame();
  EXPECT_EQ(shown.At(50, 10).R, 0);
  // The picture covers roughly rows 22 to 78, so row 10 is in the band and row 50 in the picture.
  // Luma 180 in the 16 to 235 range expands to about 190 in full range.
  EXPECT_NEAR(shown.At(50, 50).R, (180 - 16) * 255 / 219, 2);
}

TEST_F(Renderer, PanelAttachedAfterTheFirstFrameGetsTheSwapChain) {
  // No panel exists yet; this frame alone makes the renderer create its swap chain.
  renderer.onFrame(Frame(renderer, 32, 32));
  auto panel = xaml::make<xaml::SwapChainPanel>();
  EXPECT_TRUE(renderer.AttachPanel(panel));
  pump.RunUntilIdle();  // bound on the panel's thread
  EXPECT_EQ(panel->SwapChain(), renderer.SwapChain());
  EXPECT_EQ(log.back(), L"render: SwapChainPanel attached");
  renderer.Shutdown();
  // A second shut-down must do no harm.
  renderer.Shutdown();
  pump.RunUntilIdle();
  EXPECT_EQ(panel->SwapChain(), nullptr);
  renderer.onFrame(Frame(renderer, 32, 32));  // ignored after shut-down
  EXPECT_EQ(renderer.SwapChain(), nullptr);
}

TEST_F(Renderer, ColourSpaceCodesPickTheProcessorsMatrix) {
  // Code 0 is BT.601, 2 is BT.2020, anything else BT.709; a picture of one
  // colour shows the difference in its red channel.
  auto red = [&](uint32_t code) {
    auto f = Frame(renderer, 16, 16, code);
    std::memset(f.texture->Luma(1), 126, 256);
    // Each pair holds Cb, then Cr. A Cr away from 128 is what makes red depend on the matrix;
    // plain grey would look the same under all of them.
    for (int i = 0; i < 128; i += 2) {
      f.texture->Chroma(1)[i] = 100;
      f.texture->Chroma(1)[i + 1] = 170;
    }
    renderer.onFrame(f);
    return renderer.SwapChain()->LastFrame().At(8, 8).R;
  };
  const int bt601 = red(0), bt709 = red(1), bt2020 = red(2), other = red(3);
  // Red is about 1.164 * (126 - 16) plus a factor times (170 - 128). The factor is 1.596 for
  // BT.601, 1.793 for BT.709 and 1.678 for BT.2020, giving about 195, 203 and 198.
  EXPECT_NEAR(bt601, 195, 2);
  EXPECT_NEAR(bt709, 203, 2);
  EXPECT_NEAR(bt2020, 198, 2);
  EXPECT_NE(bt601, bt709);
  EXPECT_NE(bt2020, bt709);
  EXPECT_EQ(other, bt709);
}

TEST_F(Renderer, FailuresAreLoggedAndTheNextFrameTriesAgain) {
  auto f = Frame(renderer, 16, 16);
  // Changes a copy of the current driver, so nothing but the named call fails.
  auto driver = d3d11::GetVideoDriver();
  driver.failing = {"VideoProcessorBlt"};
  d3d11::SetVideoDriver(driver);
  renderer.onFrame(f);
  EXPECT_EQ(log.back(), L"render: VideoProcessorBlt failed");
  // The swap chain was created before the failing step, but a picture that was not drawn must not
  // be presented.
  EXPECT_EQ(renderer.SwapChain()->PresentCount(), 0u);
  d3d11::SetVideoDriver({});
  // The same frame goes through once the driver works again, so a failed blit leaves the renderer
  // usable.
  renderer.onFrame(f);
  EXPECT_EQ(renderer.SwapChain()->PresentCount(), 1u);
}

}  // namespace
