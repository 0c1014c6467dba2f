// The video processor's blit: NV12 in studio or full range to BGRA in full
// range, with the stream's matrix (BT.601, BT.709 or BT.2020), the source
// rectangle scaled into the destination rectangle and the background colour
// around it. libswscale converts and scales, libyuv splits the chroma plane;
// their headers stay in this file.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <libyuv/planar_functions.h>

#include "platform/video/d3d11.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace pelora::platform::d3d11 {

struct ID3D11VideoProcessor::Scaler {
  Scaler() = default;
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;
  SwsContext* ctx = nullptr;
  // What the context was set up for.
  int matrix = -1;
  bool fullRange = false;
  bool direct = false;
  int srcW = 0, srcH = 0, dstW = 0, dstH = 0;
  // A context serves one conversion at a time; a deferred one may run on
  // the thread that reads the picture, or on the one that writes the source.
  std::mutex run;
  std::vector<uint8_t> u, v;  // the split chroma of the direct path, under `run`
  ~Scaler() { sws_freeContext(ctx); }
};

namespace {

int MatrixOf(uint32_t colorSpace) {
  switch (colorSpace) {
    case DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P601:
    case DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P601:
      return SWS_CS_ITU601;
    case DXGI_COLOR_SPACE_YCBCR_STUDIO_G22_LEFT_P2020:
    case DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P2020:
      return SWS_CS_BT2020;
    default:
      return SWS_CS_ITU709;
  }
}

bool FullRange(uint32_t colorSpace) {
  return colorSpace == DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P601 ||
         colorSpace == DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P709 ||
         colorSpace == DXGI_COLOR_SPACE_YCBCR_FULL_G22_LEFT_P2020;
}

// The converter made last, kept for the next processor that converts the
// same way (a stream that follows another): setting one up allocates and
// fills its tables, which the platform's first blit does not make the CPU
// wait for.
std::mutex lastScalerMu;
std::shared_ptr<ID3D11VideoProcessor::Scaler> lastScaler;
std::atomic<uint64_t> convertersMade{0};

uint8_t Channel(float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); }

RECT Clip(RECT r, int32_t w, int32_t h) {
  r.left = std::clamp(r.left, 0, w);
  r.right = std::clamp(r.right, r.left, w);
  r.top = std::clamp(r.top, 0, h);
  r.bottom = std::clamp(r.bottom, r.top, h);
  return r;
}

// The background colour everywhere outside `dest`. Painted after the
// picture: a converter that writes a few pixels past its rows only ever
// touches background, which this then repairs.
void PaintBackground(uint8_t* dst, int32_t W, int32_t H, const RECT& dest, const uint8_t bg[4]) {
  auto fill = [&](int32_t y, int32_t x0, int32_t x1) {
    uint8_t* row = dst + (size_t(y) * W + x0) * 4;
    for (int32_t x = x0; x < x1; ++x, row += 4) std::memcpy(row, bg, 4);
  };
  for (int32_t y = 0; y < H; ++y) {
    if (y < dest.top || y >= dest.bottom) {
      fill(y, 0, W);
    } else {
      fill(y, 0, dest.left);
      fill(y, dest.right, W);
    }
  }
}

// A same-size blit left on its output until someone reads the picture, or
// until its source slice is handed out for writing again, whichever comes
// first: then the chroma is split and the picture converted.
struct DeferredBlt : TextureWork {
  std::shared_ptr<ID3D11VideoProcessor::Scaler> scaler;
  std::shared_ptr<const ID3D11Texture2D> input;
  uint32_t slice = 0;
  int32_t left = 0, top = 0;  // of the source rectangle
  int width = 0, height = 0;
  int32_t W = 0, H = 0;
  RECT dest{0, 0, 0, 0};
  uint8_t bg[4] = {0, 0, 0, 0};

  void Paint(uint8_t* dst) override {
    const auto stride = static_cast<int>(input->GetDesc().Width);
    const uint8_t* luma = input->Luma(slice) + size_t(top) * stride + left;
    const uint8_t* chroma = input->Chroma(slice) + size_t(top / 2) * stride + left;
    const int cw = width / 2, ch = height / 2;
    uint8_t* outPlanes[4] = {dst + (size_t(dest.top) * W + dest.left) * 4, nullptr, nullptr, nullptr};
    const int outStrides[4] = {W * 4, 0, 0, 0};
    {
      std::lock_guard lk(scaler->run);
      scaler->u.resize(size_t(cw) * ch);
      scaler->v.resize(size_t(cw) * ch);
      libyuv::SplitUVPlane(chroma, stride, scaler->u.data(), cw, scaler->v.data(), cw, cw, ch);
      const uint8_t* planes[4] = {luma, scaler->u.data(), scaler->v.data(), nullptr};
      const int strides[4] = {stride, cw, cw, 0};
      sws_scale(scaler->ctx, planes, strides, 0, height, outPlanes, outStrides);
    }
    PaintBackground(dst, W, H, dest, bg);
  }
};

}  // namespace

uint64_t ConvertersMade() { return convertersMade.load(); }

HRESULT ID3D11VideoContext::VideoProcessorBlt(ID3D11VideoProcessor* p, ID3D11VideoProcessorOutputView* view, uint32_t,
                                              uint32_t count, const D3D11_VIDEO_PROCESSOR_STREAM* streams) {
  auto d = device_.lock();
  if (!d || !p || !view || !view->Texture || (count && !streams)) return E_POINTER;
  if (d->Fails("VideoProcessorBlt")) return d->Lost() ? DXGI_ERROR_DEVICE_REMOVED : E_FAIL;
  auto& out = *view->Texture;
  const auto W = static_cast<int32_t>(out.GetDesc().Width), H = static_cast<int32_t>(out.GetDesc().Height);
  // This blit paints every pixel: work an earlier one left is dropped when
  // painting starts, not before, so a blit that fails leaves the output as
  // it was.
  uint8_t* dst = nullptr;
  auto target = [&] {
    out.DropWork();
    dst = out.Slice(0);
  };

  const D3D11_VIDEO_PROCESSOR_STREAM* s = count ? &streams[0] : nullptr;
  const bool draw = s && s->Enable && s->pInputSurface && s->pInputSurface->Texture;
  RECT dest{0, 0, 0, 0};
  if (draw) dest = Clip(p->destEnabled ? p->dest : RECT{0, 0, W, H}, W, H);

  // Background around the picture.
  const uint8_t bg[4] = {Channel(p->background.B), Channel(p->background.G), Channel(p->background.R),
                         Channel(p->background.A)};
  auto background = [&] {
    if (!dst) target();
    PaintBackground(dst, W, H, dest, bg);
    return S_OK;
  };
  if (!draw || dest.right <= dest.left || dest.bottom <= dest.top) return background();

  const auto& in = *s->pInputSurface->Texture;
  const auto sw = static_cast<int32_t>(in.GetDesc().Width), sh = static_cast<int32_t>(in.GetDesc().Height);
  RECT src = Clip(p->sourceEnabled ? p->source : RECT{0, 0, sw, sh}, sw, sh);
  // Chroma is shared by 2x2 pixels: the source starts on an even pixel.
  src.left &= ~1;
  src.top &= ~1;
  if (src.right <= src.left || src.bottom <= src.top) return background();
  const int srcW = src.right - src.left, srcH = src.bottom - src.top;
  const int dstW = dest.right - dest.left, dstH = dest.bottom - dest.top;

  // Same size: libswscale has no direct converter from NV12 to BGRA, and its
  // generic one at 1:1 costs several times the decode; from planar 4:2:0 it
  // has a SIMD one. So the chroma is split into two planes (libyuv) and that
  // converter runs, when the output is first read. It converts whole groups
  // of eight pixels and, at odd heights, not at all: other sizes take the
  // generic path at once. Scaled: bilinear, chroma interpolated at full
  // resolution, at once.
  const bool direct = srcW == dstW && srcH == dstH && srcW % 8 == 0 && srcH % 2 == 0;
  const int flags = (srcW == dstW && srcH == dstH)
                        ? SWS_POINT
                        : SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
  const int matrix = MatrixOf(p->streamColorSpace);
  const bool fullRange = FullRange(p->streamColorSpace);
  const auto fits = [&](const std::shared_ptr<ID3D11VideoProcessor::Scaler>& sc) {
    return sc && sc->srcW == srcW && sc->srcH == srcH && sc->dstW == dstW && sc->dstH == dstH && sc->matrix == matrix &&
           sc->fullRange == fullRange && sc->direct == direct;
  };
  if (!fits(p->scaler)) {
    // A new context, not the old one changed: a deferred conversion may still
    // hold the old.
    p->scaler.reset();
    std::lock_guard lk(lastScalerMu);
    if (fits(lastScaler)) p->scaler = lastScaler;
  }
  if (!p->scaler) {
    auto made = std::make_shared<ID3D11VideoProcessor::Scaler>();
    auto& sc = *made;
    sc.ctx = sws_getContext(srcW, srcH, direct ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12, dstW, dstH, AV_PIX_FMT_BGRA,
                            flags, nullptr, nullptr, nullptr);
    if (!sc.ctx) return E_FAIL;
    // The stream's range in, full range out.
    sws_setColorspaceDetails(sc.ctx, sws_getCoefficients(matrix), fullRange ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    sc.matrix = matrix;
    sc.fullRange = fullRange;
    sc.direct = direct;
    sc.srcW = srcW;
    sc.srcH = srcH;
    sc.dstW = dstW;
    sc.dstH = dstH;
    p->scaler = std::move(made);
    convertersMade.fetch_add(1);
    std::lock_guard lk(lastScalerMu);
    lastScaler = p->scaler;
  }
  const uint32_t slice = s->pInputSurface->ArraySlice;
  const uint8_t* luma = in.Luma(slice) + size_t(src.top) * sw + src.left;
  const uint8_t* chroma = in.Chroma(slice) + size_t(src.top / 2) * sw + src.left;
  if (direct) {
    // The conversion waits; the source stays where it is, and is converted
    // before it is written again.
    out.DropWork();
    auto job = std::make_shared<DeferredBlt>();
    job->scaler = p->scaler;
    job->input = s->pInputSurface->Texture;
    job->slice = slice;
    job->left = src.left;
    job->top = src.top;
    job->width = srcW;
    job->height = srcH;
    job->W = W;
    job->H = H;
    job->dest = dest;
    std::memcpy(job->bg, bg, 4);
    s->pInputSurface->Texture->AddReader(slice, view->Texture, job);
    out.Defer(std::move(job));
    return S_OK;
  }
  target();
  const uint8_t* planes[4] = {luma, chroma, nullptr, nullptr};
  const int strides[4] = {sw, sw, 0, 0};
  uint8_t* outPlanes[4] = {dst + (size_t(dest.top) * W + dest.left) * 4, nullptr, nullptr, nullptr};
  const int outStrides[4] = {W * 4, 0, 0, 0};
  {
    std::lock_guard lk(p->scaler->run);
    sws_scale(p->scaler->ctx, planes, strides, 0, srcH, outPlanes, outStrides);
  }
  return background();
}

}  // namespace pelora::platform::d3d11
