// Contract tests of the Direct3D 11 video, DXVA and DXGI stand-ins: what the
// renderer and the decoder rely on.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/memory.h"
#include "platform/video/d3d11.h"
#include "platform/video/dxgi.h"
#include "platform/video/dxva.h"

namespace {

using namespace pelora::platform;
using namespace pelora::platform::d3d11;
namespace dxgi = pelora::platform::dxgi;
namespace dxva = pelora::platform::dxva;

constexpr uint32_t kVideoFlags = D3D11_CREATE_DEVICE_BGRA_SUPPORT | D3D11_CREATE_DEVICE_VIDEO_SUPPORT;
const uint32_t kLevels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0};

com_ptr<ID3D11Device> MakeDevice() {
  com_ptr<ID3D11Device> device;
  com_ptr<ID3D11DeviceContext> context;
  EXPECT_EQ(D3D11CreateDevice(kVideoFlags, kLevels, 2, D3D11_SDK_VERSION, &device, &context), S_OK);
  return device;
}

com_ptr<ID3D11Texture2D> MakeTexture(const com_ptr<ID3D11Device>& device, uint32_t w, uint32_t h, DXGI_FORMAT f,
                                     uint32_t slices = 1, uint32_t bind = 0) {
  D3D11_TEXTURE2D_DESC d;
  d.Width = w;
  d.Height = h;
  d.ArraySize = slices;
  d.Format = f;
  d.BindFlags = bind;
  com_ptr<ID3D11Texture2D> t;
  EXPECT_EQ(device->CreateTexture2D(d, &t), S_OK);
  return t;
}

// The content of a blit of one w×h picture to a picture of the same size.
D3D11_VIDEO_PROCESSOR_CONTENT_DESC SameSize(uint32_t w, uint32_t h) {
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC cd;
  cd.InputWidth = cd.OutputWidth = w;
  cd.InputHeight = cd.OutputHeight = h;
  return cd;
}

// A processor for `cd` that blits `in` to `out`, and the stream of `in` it blits.
struct Processor {
  com_ptr<ID3D11VideoProcessor> proc;
  com_ptr<ID3D11VideoProcessorOutputView> ov;
  D3D11_VIDEO_PROCESSOR_STREAM stream;
  Processor(const com_ptr<ID3D11VideoDevice>& vdev, const D3D11_VIDEO_PROCESSOR_CONTENT_DESC& cd,
            const com_ptr<ID3D11Texture2D>& in, const com_ptr<ID3D11Texture2D>& out) {
    com_ptr<ID3D11VideoProcessorEnumerator> en;
    com_ptr<ID3D11VideoProcessorInputView> iv;
    EXPECT_EQ(vdev->CreateVideoProcessorEnumerator(cd, &en), S_OK);
    EXPECT_EQ(vdev->CreateVideoProcessor(en, 0, &proc), S_OK);
    EXPECT_EQ(vdev->CreateVideoProcessorInputView(in, 0, &iv), S_OK);
    EXPECT_EQ(vdev->CreateVideoProcessorOutputView(out, &ov), S_OK);
    stream.Enable = true;
    stream.pInputSurface = iv;
  }
  bool Made() const { return proc && ov && stream.pInputSurface; }
};

class VideoStandIn : public ::testing::Test {
 protected:
  void SetUp() override { SetVideoDriver({}); }
  void TearDown() override { SetVideoDriver({}); }
};

// ---- the processor converts with the stream's matrix ---------------------------------

struct MatrixCase {
  const char* name;
  DXGI_COLOR_SPACE_TYPE space;
  double kr, kb;
  bool full = false;  // YCbCr in 0-255 rather than 16-235
};

class ProcessorMatrix : public VideoStandIn, public ::testing::WithParamInterface<MatrixCase> {};

// Expected full-range RGB of a studio-range (or full-range) YCbCr colour
// under (kr, kb).
void ExpectedRgb(int y, int u, int v, double kr, double kb, double rgb[3], bool full = false) {
  const double ys = full ? y / 255.0 : (y - 16) / 219.0;
  const double cb = (u - 128) / (full ? 255.0 : 224.0), cr = (v - 128) / (full ? 255.0 : 224.0);
  const double r = ys + 2 * (1 - kr) * cr, b = ys + 2 * (1 - kb) * cb;
  const double g = (ys - kr * r - kb * b) / (1 - kr - kb);
  rgb[0] = std::clamp(r, 0.0, 1.0) * 255;
  rgb[1] = std::clamp(g, 0.0, 1.0) * 255;
  rgb[2] = std::clamp(b, 0.0, 1.0) * 255;
}

TEST_P(ProcessorMatrix, KnownPictureGivesExpectedBgra) {
  const auto& c = GetParam();
  auto device = MakeDevice();
  auto vdev = device->QueryVideoDevice();
  auto ctx = device->QueryVideoContext();
  auto ctx1 = ID3D11Device::QueryVideoContext1(ctx);
  ASSERT_TRUE(vdev && ctx && ctx1);
  // Four bands of 16 rows, each one flat colour: white, black, a red-ish, a blue-ish.
  const int colours[4][3] = {{235, 128, 128}, {16, 128, 128}, {81, 90, 240}, {41, 240, 110}};
  const uint32_t w = 32, h = 64;
  auto in = MakeTexture(device, w, h, DXGI_FORMAT_NV12);
  for (uint32_t y = 0; y < h; ++y) std::memset(in->Luma(0) + y * w, colours[y / 16][0], w);
  for (uint32_t y = 0; y < h / 2; ++y)
    for (uint32_t x = 0; x < w; x += 2) {
      in->Chroma(0)[y * w + x] = static_cast<uint8_t>(colours[y / 8][1]);
      in->Chroma(0)[y * w + x + 1] = static_cast<uint8_t>(colours[y / 8][2]);
    }
  auto out = MakeTexture(device, w, h, DXGI_FORMAT_B8G8R8A8_UNORM, 1, D3D11_BIND_RENDER_TARGET);
  Processor processor(vdev, SameSize(w, h), in, out);
  ASSERT_TRUE(processor.Made());
  auto& [proc, ov, s] = processor;
  ctx1->VideoProcessorSetStreamColorSpace1(proc.get(), 0, c.space);
  ctx1->VideoProcessorSetOutputColorSpace1(proc.get(), DXGI_COLOR_SPACE_RGB_FULL_G22_NONE_P709);
  ASSERT_EQ(ctx->VideoProcessorBlt(proc.get(), ov.get(), 0, 1, &s), S_OK);
  for (int band = 0; band < 4; ++band) {
    double rgb[3];
    ExpectedRgb(colours[band][0], colours[band][1], colours[band][2], c.kr, c.kb, rgb, c.full);
    const uint8_t* px = out->Slice(0) + ((band * 16 + 8) * w + 16) * 4;
    EXPECT_NEAR(px[2], rgb[0], 2.5) << c.name << " band " << band << " red";
    EXPECT_NEAR(px[1], rgb[1], 2.5) << c.name << " band " << band << " green";
    EXPECT_NEAR(px[0], rgb[2], 2.5) << c.name << " band " << band << " blue";
    EXPECT_EQ(px[3], 255);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Matrices, ProcessorMatrix,
    ::testing::Values(MatrixCase{"bt601", DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P601, 0.299, 0.114},
                      MatrixCase{"bt709", DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709, 0.2126, 0.0722},
                      MatrixCase{"bt2020", DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P2020, 0.2627, 0.0593},
                      MatrixCase{"bt601full", DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P601, 0.299, 0.114, true},
                      MatrixCase{"bt709full", DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P709, 0.2126, 0.0722, true},
                      MatrixCase{"bt2020full", DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P2020, 0.2627, 0.0593, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Every pixel of a same-size blit against the formula, at sizes that take
// the direct converter (widths a multiple of eight) and widths that do not,
// with the picture against the output's right and bottom edges
// and a background to its left and above. A picture of gradients, so a pixel
// converted from the wrong place or not at all shows.
TEST_F(VideoStandIn, SameSizeBlitsGiveTheFormulasColoursAtEverySize) {
  struct Size {
    uint32_t w, h;
  };
  for (const Size size : {Size{64, 32}, Size{1280, 8}, Size{62, 32}, Size{18, 6}}) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    auto device = MakeDevice();
    auto vdev = device->QueryVideoDevice();
    auto ctx = device->QueryVideoContext();
    auto ctx1 = ID3D11Device::QueryVideoContext1(ctx);
    const uint32_t tw = (size.w + 1) & ~1u, th = (size.h + 1) & ~1u;
    auto in = MakeTexture(device, tw, th, DXGI_FORMAT_NV12);
    auto lumaAt = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(16 + (x * 7 + y * 13) % 220); };
    auto uAt = [](uint32_t cx, uint32_t cy) { return static_cast<uint8_t>(16 + (cx * 11 + cy * 5) % 225); };
    auto vAt = [](uint32_t cx, uint32_t cy) { return static_cast<uint8_t>(16 + (cx * 3 + cy * 17) % 225); };
    for (uint32_t y = 0; y < th; ++y)
      for (uint32_t x = 0; x < tw; ++x) in->Luma(0)[y * tw + x] = lumaAt(x, y);
    for (uint32_t y = 0; y < th / 2; ++y)
      for (uint32_t x = 0; x < tw / 2; ++x) {
        in->Chroma(0)[y * tw + 2 * x] = uAt(x, y);
        in->Chroma(0)[y * tw + 2 * x + 1] = vAt(x, y);
      }
    const uint32_t W = size.w + 6, H = size.h + 3;
    auto out = MakeTexture(device, W, H, DXGI_FORMAT_B8G8R8A8_UNORM, 1, D3D11_BIND_RENDER_TARGET);
    D3D11_VIDEO_PROCESSOR_CONTENT_DESC cd;
    cd.InputWidth = tw;
    cd.InputHeight = th;
    cd.OutputWidth = W;
    cd.OutputHeight = H;
    Processor processor(vdev, cd, in, out);
    EXPECT_TRUE(processor.Made());
    auto& [proc, ov, s] = processor;
    ctx1->VideoProcessorSetStreamColorSpace1(proc.get(), 0, DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
    ctx->VideoProcessorSetOutputBackgroundColor(proc.get(), false, D3D11_VIDEO_COLOR{0, 0, 1, 1});
    const auto sw = static_cast<int32_t>(size.w), shh = static_cast<int32_t>(size.h);
    const auto w32 = static_cast<int32_t>(W), h32 = static_cast<int32_t>(H);
    ctx->VideoProcessorSetStreamSourceRect(proc.get(), 0, true, RECT{0, 0, sw, shh});
    ctx->VideoProcessorSetStreamDestRect(proc.get(), 0, true, RECT{w32 - sw, h32 - shh, w32, h32});
    ASSERT_EQ(ctx->VideoProcessorBlt(proc.get(), ov.get(), 0, 1, &s), S_OK);
    int wrong = 0;
    for (uint32_t y = 0; y < H; ++y) {
      for (uint32_t x = 0; x < W; ++x) {
        const uint8_t* px = out->Slice(0) + (size_t(y) * W + x) * 4;
        const bool inside = x >= W - size.w && y >= H - size.h;
        double rgb[3] = {0, 0, 255};
        if (inside) {
          const uint32_t sx = x - (W - size.w), sy = y - (H - size.h);
          ExpectedRgb(lumaAt(sx, sy), uAt(sx / 2, sy / 2), vAt(sx / 2, sy / 2), 0.2126, 0.0722, rgb);
        }
        const bool ok = std::abs(px[2] - rgb[0]) <= 3.5 && std::abs(px[1] - rgb[1]) <= 3.5 &&
                        std::abs(px[0] - rgb[2]) <= 3.5 && px[3] == 255;
        if (!ok && ++wrong <= 3)
          ADD_FAILURE() << (inside ? "picture" : "background") << " pixel " << x << "," << y << " is " << int(px[2])
                        << "," << int(px[1]) << "," << int(px[0]) << ", not " << rgb[0] << "," << rgb[1] << ","
                        << rgb[2];
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// A blit's picture is the source as it was at the blit, however late the
// output is read, and a later blit into the same output replaces it.
TEST_F(VideoStandIn, AReadShowsTheSourceAsItWasAtTheBlit) {
  auto device = MakeDevice();
  auto vdev = device->QueryVideoDevice();
  auto ctx = device->QueryVideoContext();
  auto in = MakeTexture(device, 32, 16, DXGI_FORMAT_NV12);
  auto out = MakeTexture(device, 32, 16, DXGI_FORMAT_B8G8R8A8_UNORM);
  Processor processor(vdev, SameSize(32, 16), in, out);
  ASSERT_TRUE(processor.Made());
  auto& [proc, ov, s] = processor;
  auto paint = [&](uint8_t luma) {
    std::memset(in->Luma(0), luma, 32 * 16);
    std::memset(in->Chroma(0), 128, 32 * 8);
  };
  const auto green = [&] { return out->Slice(0)[(8 * 32 + 16) * 4 + 1]; };
  paint(235);
  ASSERT_EQ(ctx->VideoProcessorBlt(proc.get(), ov.get(), 0, 1, &s), S_OK);
  paint(16);  // the decoder reuses its surface before anyone looks
  EXPECT_GE(green(), 250) << "the picture blitted was white";
  ASSERT_EQ(ctx->VideoProcessorBlt(proc.get(), ov.get(), 0, 1, &s), S_OK);
  ASSERT_EQ(ctx->VideoProcessorBlt(proc.get(), ov.get(), 0, 1, &s), S_OK);
  paint(235);
  EXPECT_LE(green(), 5) << "the last blit was of black";
}

// A stream's first blit sets up a converter, which allocates and fills
// libswscale's tables; a processor of a stream that follows another and
// converts the same way takes over the one made last, and converts as well.
TEST_F(VideoStandIn, AProcessorThatConvertsAsTheLastOneDidTakesOverItsConverter) {
  auto device = MakeDevice();
  auto vdev = device->QueryVideoDevice();
  auto ctx = device->QueryVideoContext();
  auto ctx1 = ID3D11Device::QueryVideoContext1(ctx);
  ASSERT_TRUE(vdev && ctx && ctx1);
  auto in = MakeTexture(device, 48, 16, DXGI_FORMAT_NV12);
  std::memset(in->Luma(0), 235, 48 * 16);
  std::memset(in->Chroma(0), 128, 48 * 8);
  // A new processor's blit of the white picture: the converters set up for it and the green it shows.
  const auto blit = [&](DXGI_COLOR_SPACE_TYPE space) {
    auto out = MakeTexture(device, 48, 16, DXGI_FORMAT_B8G8R8A8_UNORM);
    Processor processor(vdev, SameSize(48, 16), in, out);
    EXPECT_TRUE(processor.Made());
    auto& [proc, ov, s] = processor;
    ctx1->VideoProcessorSetStreamColorSpace1(proc.get(), 0, space);
    const uint64_t before = ConvertersMade();
    EXPECT_EQ(ctx->VideoProcessorBlt(proc.get(), ov.get(), 0, 1, &s), S_OK);
    const uint64_t made = ConvertersMade() - before;
    return std::pair<uint64_t, int>(made, out->Slice(0)[(8 * 48 + 24) * 4 + 1]);
  };
  const auto first = blit(DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
  EXPECT_EQ(first.first, 1u);
  EXPECT_GE(first.second, 250);
  const auto same = blit(DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P709);
  EXPECT_EQ(same.first, 0u);
  EXPECT_EQ(same.second, first.second);
  const auto other = blit(DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P709);  // full range in: another converter
  EXPECT_EQ(other.first, 1u);
  EXPECT_LT(other.second, first.second);
}

// The older colour-space call says the range in its nominal-range field.
TEST_F(VideoStandIn, TheOlderColourSpaceCallHonoursTheNominalRange) {
  auto device = MakeDevice();
  auto vdev = device->QueryVideoDevice();
  auto ctx = device->QueryVideoContext();
  auto in = MakeTexture(device, 16, 16, DXGI_FORMAT_NV12);
  std::memset(in->Luma(0), 16, 16 * 16);
  std::memset(in->Chroma(0), 128, 16 * 8);
  auto out = MakeTexture(device, 16, 16, DXGI_FORMAT_B8G8R8A8_UNORM);
  Processor processor(vdev, SameSize(16, 16), in, out);
  ASSERT_TRUE(processor.Made());
  auto& [proc, ov, s] = processor;
  for (const uint32_t range : {1u, 2u}) {
    D3D11_VIDEO_PROCESSOR_COLOR_SPACE cs;
    cs.YCbCr_Matrix = 1;
    cs.Nominal_Range = range;
    ctx->VideoProcessorSetStreamColorSpace(proc.get(), 0, cs);
    ASSERT_EQ(ctx->VideoProcessorBlt(proc.get(), ov.get(), 0, 1, &s), S_OK);
    // Luma 16 is black in 16-235 and a dark grey in 0-255.
    EXPECT_NEAR(out->Slice(0)[8 * 16 * 4 + 8 * 4 + 1], range == 1 ? 0 : 16, 2.5) << "nominal range " << range;
  }
}

TEST_F(VideoStandIn, ProcessorScalesIntoDestinationAndPaintsBackgroundElsewhere) {
  auto device = MakeDevice();
  auto vdev = device->QueryVideoDevice();
  auto ctx = device->QueryVideoContext();
  auto in = MakeTexture(device, 16, 16, DXGI_FORMAT_NV12);
  std::memset(in->Luma(0), 235, 16 * 16);
  std::memset(in->Chroma(0), 128, 16 * 8);
  auto out = MakeTexture(device, 40, 20, DXGI_FORMAT_B8G8R8A8_UNORM);
  D3D11_VIDEO_PROCESSOR_CONTENT_DESC cd;
  cd.InputWidth = cd.InputHeight = 16;
  cd.OutputWidth = 40;
  cd.OutputHeight = 20;
  Processor processor(vdev, cd, in, out);
  ASSERT_TRUE(processor.Made());
  auto& [proc, ov, s] = processor;
  ctx->VideoProcessorSetOutputBackgroundColor(proc.get(), false, D3D11_VIDEO_COLOR{0, 0, 1, 1});
  ctx->VideoProcessorSetStreamDestRect(proc.get(), 0, true, RECT{10, 0, 30, 20});
  ctx->VideoProcessorSetStreamSourceRect(proc.get(), 0, true, RECT{0, 0, 16, 16});
  ASSERT_EQ(ctx->VideoProcessorBlt(proc.get(), ov.get(), 0, 1, &s), S_OK);
  auto at = [&](int x, int y) { return out->Slice(0) + (y * 40 + x) * 4; };
  for (int y : {0, 10, 19}) {
    for (int x : {0, 9, 30, 39}) {
      EXPECT_EQ(at(x, y)[0], 255) << x << "," << y;  // blue background
      EXPECT_EQ(at(x, y)[2], 0) << x << "," << y;
    }
    for (int x : {10, 20, 29}) EXPECT_GE(at(x, y)[2], 250) << x << "," << y;  // white picture
  }
}

// ---- decoding: the driver's offers, busy surfaces, recordings, device loss ----------

TEST_F(VideoStandIn, DefaultDriverOffersNoDecoderProfile) {
  auto device = MakeDevice();
  EXPECT_EQ(device->QueryVideoDevice()->GetVideoDecoderProfileCount(), 0u);
  bool ok = true;
  EXPECT_EQ(
      device->QueryVideoDevice()->CheckVideoDecoderFormat(D3D11_DECODER_PROFILE_H264_VLD_NOFGT, DXGI_FORMAT_NV12, &ok),
      S_OK);
  EXPECT_FALSE(ok);
  // A device made without video support answers no video interface.
  com_ptr<ID3D11Device> plain;
  ASSERT_EQ(D3D11CreateDevice(D3D11_CREATE_DEVICE_BGRA_SUPPORT, kLevels, 2, D3D11_SDK_VERSION, &plain, nullptr), S_OK);
  EXPECT_EQ(plain->QueryVideoDevice(), nullptr);
}

struct DecoderRig {
  com_ptr<ID3D11Device> device;
  com_ptr<ID3D11VideoDevice> vdev;
  com_ptr<ID3D11VideoContext> ctx;
  com_ptr<ID3D11Texture2D> surfaces;
  com_ptr<ID3D11VideoDecoder> decoder;
  com_ptr<ID3D11VideoDecoderOutputView> view3;
  explicit DecoderRig(int pending = 0) {
    VideoDriver driver;
    driver.profiles = {D3D11_DECODER_PROFILE_H264_VLD_NOFGT};
    D3D11_VIDEO_DECODER_CONFIG cfg;
    cfg.guidConfigBitstreamEncryption = DXVA_NoEncrypt;
    cfg.ConfigBitstreamRaw = 2;
    driver.configs = {cfg};
    driver.beginFramePending = pending;
    SetVideoDriver(driver);
    device = MakeDevice();
    vdev = device->QueryVideoDevice();
    ctx = device->QueryVideoContext();
    surfaces = MakeTexture(device, 64, 48, DXGI_FORMAT_NV12, 8, D3D11_BIND_DECODER);
    D3D11_VIDEO_DECODER_DESC desc{D3D11_DECODER_PROFILE_H264_VLD_NOFGT, 64, 48, DXGI_FORMAT_NV12};
    EXPECT_EQ(vdev->CreateVideoDecoder(desc, cfg, &decoder), S_OK);
    D3D11_VIDEO_DECODER_OUTPUT_VIEW_DESC vd{D3D11_DECODER_PROFILE_H264_VLD_NOFGT, D3D11_VDOV_DIMENSION_TEXTURE2D, 3};
    EXPECT_EQ(vdev->CreateVideoDecoderOutputView(surfaces, vd, &view3), S_OK);
  }
  HRESULT Fill(D3D11_VIDEO_DECODER_BUFFER_TYPE type, const void* bytes, uint32_t size) {
    uint32_t room = 0;
    void* p = nullptr;
    HRESULT hr = ctx->GetDecoderBuffer(decoder.get(), type, &room, &p);
    if (failed(hr)) return hr;
    if (room < size) return E_OUTOFMEMORY;
    std::memcpy(p, bytes, size);
    return ctx->ReleaseDecoderBuffer(decoder.get(), type);
  }
};

TEST_F(VideoStandIn, BeginFrameAnswersPendingTheSetNumberOfTimes) {
  DecoderRig rig(3);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rig.ctx->DecoderBeginFrame(rig.decoder.get(), rig.view3.get(), 0, nullptr), E_PENDING);
  EXPECT_EQ(rig.ctx->DecoderBeginFrame(rig.decoder.get(), rig.view3.get(), 0, nullptr), S_OK);
  EXPECT_EQ(rig.ctx->DecoderEndFrame(rig.decoder.get()), S_OK);
}

TEST_F(VideoStandIn, SubmittedBuffersAreRecordedAndTheMarkerLandsInTheTargetSlice) {
  DecoderRig rig;
  dxva::DXVA_PicParams_H264 pp{};
  pp.StatusReportFeedbackNumber = 42;
  const uint8_t bits[5] = {0, 0, 1, 0x65, 0x88};
  rig.surfaces->Luma(2)[0] = 0x33;  // a texture holds nothing defined until written
  ASSERT_EQ(rig.ctx->DecoderBeginFrame(rig.decoder.get(), rig.view3.get(), 0, nullptr), S_OK);
  ASSERT_EQ(rig.Fill(D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS, &pp, sizeof pp), S_OK);
  ASSERT_EQ(rig.Fill(D3D11_VIDEO_DECODER_BUFFER_BITSTREAM, bits, sizeof bits), S_OK);
  D3D11_VIDEO_DECODER_BUFFER_DESC d[2];
  d[0].BufferType = D3D11_VIDEO_DECODER_BUFFER_PICTURE_PARAMETERS;
  d[0].DataSize = sizeof pp;
  d[1].BufferType = D3D11_VIDEO_DECODER_BUFFER_BITSTREAM;
  d[1].DataSize = sizeof bits;
  d[1].NumMBsInBuffer = 12;
  ASSERT_EQ(rig.ctx->SubmitDecoderBuffers(rig.decoder.get(), 2, d), S_OK);
  ASSERT_EQ(rig.ctx->DecoderEndFrame(rig.decoder.get()), S_OK);
  auto subs = TakeSubmissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].slice, 3u);
  ASSERT_EQ(subs[0].buffers.size(), 2u);
  EXPECT_EQ(subs[0].buffers[0].size, sizeof pp);
  EXPECT_EQ(subs[0].buffers[1].bytes, std::vector<uint8_t>(bits, bits + 5));
  EXPECT_EQ(subs[0].buffers[1].macroblocks, 12u);
  EXPECT_EQ(rig.surfaces->Luma(3)[0], MarkerLuma(42, 3));
  EXPECT_EQ(rig.surfaces->Chroma(3)[0], 128);
  EXPECT_EQ(rig.surfaces->Luma(2)[0], 0x33);  // other slices untouched
}

// A stream presents for hours: the stand-in's records of calls and
// submissions keep only the latest entries instead of growing with every frame.
TEST_F(VideoStandIn, CallAndSubmissionRecordsStayBoundedOverALongStream) {
  DecoderRig rig;
  auto driver = GetVideoDriver();
  driver.bufferSize = 64;  // small lent buffers keep the many frames cheap
  SetVideoDriver(driver);
  const uint8_t bytes[16] = {0, 0, 1, 0x65};
  const size_t frames = kMaxRecordedCalls / 3 + 200;  // three recorded calls each
  for (size_t i = 0; i < frames; ++i) {
    ASSERT_EQ(rig.ctx->DecoderBeginFrame(rig.decoder.get(), rig.view3.get(), 0, nullptr), S_OK);
    ASSERT_EQ(rig.Fill(D3D11_VIDEO_DECODER_BUFFER_BITSTREAM, bytes, sizeof bytes), S_OK);
    D3D11_VIDEO_DECODER_BUFFER_DESC d;
    d.BufferType = D3D11_VIDEO_DECODER_BUFFER_BITSTREAM;
    d.DataSize = sizeof bytes;
    ASSERT_EQ(rig.ctx->SubmitDecoderBuffers(rig.decoder.get(), 1, &d), S_OK);
    ASSERT_EQ(rig.ctx->DecoderEndFrame(rig.decoder.get()), S_OK);
  }
  const auto calls = TakeDecoderCalls();
  EXPECT_LE(calls.size(), kMaxRecordedCalls);
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.back(), "DecoderEndFrame");  // the latest are kept
  EXPECT_LE(TakeSubmissions().size(), kMaxRecordedSubmissions);
  EXPECT_TRUE(TakeDecoderCalls().empty());
}

TEST_F(VideoStandIn, BufferSmallerThanAskedIsReported) {
  DecoderRig rig;
  auto driver = GetVideoDriver();
  driver.bufferSize = 100;
  SetVideoDriver(driver);
  uint32_t room = 0;
  void* p = nullptr;
  ASSERT_EQ(rig.ctx->DecoderBeginFrame(rig.decoder.get(), rig.view3.get(), 0, nullptr), S_OK);
  ASSERT_EQ(rig.ctx->GetDecoderBuffer(rig.decoder.get(), D3D11_VIDEO_DECODER_BUFFER_BITSTREAM, &room, &p), S_OK);
  EXPECT_EQ(room, 100u);
}

TEST_F(VideoStandIn, CallsFailByName) {
  DecoderRig rig;
  auto driver = GetVideoDriver();
  driver.failing = {"SubmitDecoderBuffers"};
  SetVideoDriver(driver);
  auto device = MakeDevice();
  ASSERT_EQ(rig.ctx->DecoderBeginFrame(rig.decoder.get(), rig.view3.get(), 0, nullptr), S_OK);
  EXPECT_EQ(rig.ctx->SubmitDecoderBuffers(rig.decoder.get(), 0, nullptr), E_FAIL);
  EXPECT_EQ(rig.ctx->DecoderEndFrame(rig.decoder.get()), S_OK);
  driver.failing = {"D3D11CreateDevice"};
  SetVideoDriver(driver);
  com_ptr<ID3D11Device> none;
  EXPECT_EQ(D3D11CreateDevice(kVideoFlags, kLevels, 2, D3D11_SDK_VERSION, &none, nullptr), E_FAIL);
  EXPECT_EQ(none, nullptr);
}

TEST_F(VideoStandIn, LostDeviceFailsEveryLaterCreation) {
  DecoderRig rig;
  rig.device->LoseForTesting();
  EXPECT_EQ(rig.device->GetDeviceRemovedReason(), DXGI_ERROR_DEVICE_REMOVED);
  com_ptr<ID3D11Texture2D> t;
  D3D11_TEXTURE2D_DESC d;
  d.Width = d.Height = 16;
  d.Format = DXGI_FORMAT_NV12;
  EXPECT_EQ(rig.device->CreateTexture2D(d, &t), DXGI_ERROR_DEVICE_REMOVED);
  com_ptr<ID3D11VideoDecoder> dec;
  D3D11_VIDEO_DECODER_DESC desc{D3D11_DECODER_PROFILE_H264_VLD_NOFGT, 64, 48, DXGI_FORMAT_NV12};
  EXPECT_EQ(rig.vdev->CreateVideoDecoder(desc, {}, &dec), DXGI_ERROR_DEVICE_REMOVED);
  EXPECT_EQ(rig.ctx->DecoderBeginFrame(rig.decoder.get(), rig.view3.get(), 0, nullptr), DXGI_ERROR_DEVICE_REMOVED);
  com_ptr<dxgi::IDXGIFactory2> factory;
  EXPECT_EQ(dxgi::GetFactoryForDevice(rig.device, &factory), DXGI_ERROR_DEVICE_REMOVED);
  // A new device works again.
  EXPECT_EQ(MakeDevice()->CreateTexture2D(d, &t), S_OK);
}

// Resident memory of this process, in bytes.
size_t ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &pages, &resident);
  std::fclose(f);
  return got == 2 ? size_t(resident) * size_t(sysconf(_SC_PAGESIZE)) : 0;
}

// A 1080p stream's eight decode surfaces and its swap chain's two buffers
// are 41 MB. As on the platform, making them fills nothing: their memory is
// not touched (the first picture would otherwise wait for every page) until
// a picture writes it, and then only what it writes.
TEST_F(VideoStandIn, TexturesAndSwapChainBuffersTouchNoMemoryUntilWritten) {
  auto device = MakeDevice();
  const size_t before = ResidentBytes();
  ASSERT_GT(before, 0u);
  auto surfaces = MakeTexture(device, 1920, 1088, DXGI_FORMAT_NV12, 8, D3D11_BIND_DECODER);
  com_ptr<dxgi::IDXGIFactory2> factory;
  ASSERT_EQ(dxgi::GetFactoryForDevice(device, &factory), S_OK);
  com_ptr<dxgi::IDXGISwapChain1> chain;
  dxgi::DXGI_SWAP_CHAIN_DESC1 desc;
  desc.Width = 1920;
  desc.Height = 1080;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.BufferUsage = dxgi::DXGI_USAGE_RENDER_TARGET_OUTPUT;
  desc.BufferCount = 2;
  desc.SwapEffect = dxgi::DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
  ASSERT_EQ(factory->CreateSwapChainForComposition(device, desc, &chain), S_OK);
  const size_t made = surfaces->SliceBytes() * 8 + size_t(1920) * 1080 * 4 * 2;
  const size_t grown = ResidentBytes() - before;
  // A sanitizer's shadow memory may account for an eighth.
  EXPECT_LT(grown, made / 4) << "made " << made << " bytes, resident grew by " << grown;
  // Writing one slice touches that slice.
  std::memset(surfaces->Luma(3), 16, surfaces->SliceBytes());
  EXPECT_EQ(surfaces->Chroma(3)[0], 16);
}

// A picture's first write into a slice of a 1080p stream's surfaces faults
// in a huge page at a time where the system offers them (not 4 KB at a
// time), and not at all when the surfaces took over a released texture's
// memory, as those of a stream that follows another do.
TEST_F(VideoStandIn, AFirstWriteIntoASliceFaultsLittleAndNothingInAReleasedTexturesMemory) {
  auto device = MakeDevice();
  const auto firstWrite = [&] {
    auto surfaces = MakeTexture(device, 1920, 1080, DXGI_FORMAT_NV12, 8, D3D11_BIND_DECODER);
    const int64_t before = ThreadPageFaults();
    std::memset(surfaces->Luma(0), 16, surfaces->SliceBytes());
    return ThreadPageFaults() - before;
  };
  const int64_t fresh = firstWrite();
  const int64_t reused = firstWrite();
  // A sanitizer checks each write against shadow memory of its own, faulted
  // in 4 KB at a time, and its runtime faults in pages of its bookkeeping as
  // the program runs: there memory written before is held to far fewer
  // faults than fresh memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  EXPECT_LT(16 * reused, fresh) << "fresh: " << fresh;
#else
  if (HugePagesOffered()) {
    const int64_t slicePages = int64_t(1920 * 1080 * 3 / 2 / 4096);
    EXPECT_LT(fresh, slicePages / 16) << "of " << slicePages << " pages";
  }
  EXPECT_EQ(reused, 0) << "fresh: " << fresh;
#endif
}

// ---- swap chains -----------------------------------------------------------------------

dxgi::DXGI_SWAP_CHAIN_DESC1 ChainDesc(uint32_t w, uint32_t h) {
  dxgi::DXGI_SWAP_CHAIN_DESC1 d;
  d.Width = w;
  d.Height = h;
  d.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  d.BufferUsage = dxgi::DXGI_USAGE_RENDER_TARGET_OUTPUT;
  d.BufferCount = 2;
  d.SwapEffect = dxgi::DXGI_SWAP_EFFECT_FLIP_SEQUENTIAL;
  d.AlphaMode = dxgi::DXGI_ALPHA_MODE_IGNORE;
  return d;
}

TEST_F(VideoStandIn, SwapChainPresentsResizesAndWritesPng) {
  auto device = MakeDevice();
  com_ptr<dxgi::IDXGIFactory2> factory;
  ASSERT_EQ(dxgi::GetFactoryForDevice(device, &factory), S_OK);
  com_ptr<dxgi::IDXGISwapChain1> chain;
  ASSERT_EQ(factory->CreateSwapChainForComposition(device, ChainDesc(8, 4), &chain), S_OK);
  EXPECT_TRUE(chain->LastFrame().Pixels.empty());
  {
    com_ptr<ID3D11Texture2D> back;
    ASSERT_EQ(chain->GetBuffer(0, &back), S_OK);
    for (int i = 0; i < 8 * 4; ++i) {
      uint8_t* px = back->Slice(0) + i * 4;
      px[0] = static_cast<uint8_t>(i * 7);  // B
      px[1] = 100;
      px[2] = static_cast<uint8_t>(255 - i);
      px[3] = 255;
    }
    // A held buffer blocks a resize, as on the platform.
    EXPECT_EQ(chain->ResizeBuffers(0, 16, 16, DXGI_FORMAT_UNKNOWN, 0), DXGI_ERROR_INVALID_CALL);
  }
  ASSERT_EQ(chain->Present(1, 0), S_OK);
  EXPECT_EQ(chain->PresentCount(), 1u);
  EXPECT_EQ(chain->LastSyncInterval(), 1u);
  const auto frame = chain->LastFrame();
  ASSERT_EQ(frame.Width, 8);
  EXPECT_EQ(frame.At(3, 0).B, 21);

  const auto path = (std::filesystem::temp_directory_path() / "pelora_swapchain_test.png").string();
  ASSERT_TRUE(chain->WritePng(path));
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  ASSERT_EQ(cairo_image_surface_get_width(s), 8);
  ASSERT_EQ(cairo_image_surface_get_height(s), 4);
  const uint8_t* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(0, std::memcmp(data + y * stride + x * 4, frame.Pixels.data() + (y * 8 + x) * 4, 4)) << x << "," << y;
  cairo_surface_destroy(s);
  std::filesystem::remove(path);

  ASSERT_EQ(chain->ResizeBuffers(0, 16, 12, DXGI_FORMAT_UNKNOWN, 0), S_OK);
  EXPECT_EQ(chain->GetDesc1().Width, 16u);
  EXPECT_EQ(chain->GetDesc1().BufferCount, 2u);
  com_ptr<ID3D11Texture2D> back;
  ASSERT_EQ(chain->GetBuffer(0, &back), S_OK);
  EXPECT_EQ(back->GetDesc().Height, 12u);

  dxgi::DXGI_MATRIX_3X2_F m;
  m._11 = 0.5f;
  m._22 = 0.25f;
  ASSERT_EQ(chain->SetMatrixTransform(m), S_OK);
  dxgi::DXGI_MATRIX_3X2_F got;
  ASSERT_EQ(chain->GetMatrixTransform(&got), S_OK);
  EXPECT_FLOAT_EQ(got._11, 0.5f);
  EXPECT_FLOAT_EQ(got._22, 0.25f);
}

TEST_F(VideoStandIn, CompositionSwapChainRefusesDescriptionsThePlatformRefuses) {
  auto device = MakeDevice();
  com_ptr<dxgi::IDXGIFactory2> factory;
  ASSERT_EQ(dxgi::GetFactoryForDevice(device, &factory), S_OK);
  com_ptr<dxgi::IDXGISwapChain1> chain;
  auto d = ChainDesc(8, 8);
  d.SwapEffect = 0;  // discard: not allowed for composition
  EXPECT_EQ(factory->CreateSwapChainForComposition(device, d, &chain), DXGI_ERROR_INVALID_CALL);
  d = ChainDesc(0, 8);
  EXPECT_EQ(factory->CreateSwapChainForComposition(device, d, &chain), DXGI_ERROR_INVALID_CALL);
}

// ---- DXVA bit fields: allocated from the least significant bit ------------------------

TEST(DxvaRecords, BitFieldsSitWhereDriversReadThem) {
  dxva::DXVA_PicParams_H264 h{};
  h.MbsConsecutiveFlag = 1;
  h.chroma_format_idc = 1;
  EXPECT_EQ(h.wBitFields, (1u << 11) | (1u << 4));
  h.wBitFields = 0;
  h.IntraPicFlag = 1;
  EXPECT_EQ(h.wBitFields, 1u << 15);
  dxva::DXVA_PicParams_HEVC e{};
  e.log2_max_pic_order_cnt_lsb_minus4 = 4;
  EXPECT_EQ(e.wFormatAndSequenceInfoFlags, 4u << 9);
  e.IdrPicFlag = 1;
  EXPECT_EQ(e.dwCodingSettingPicturePropertyFlags, 1u << 17);
  e.cabac_init_present_flag = 1;
  EXPECT_EQ(e.dwCodingParamToolFlags, 1u << 26);
}

}  // namespace
