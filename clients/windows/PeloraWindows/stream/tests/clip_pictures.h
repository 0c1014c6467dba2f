// How the stream's picture tests hold what they see to the test host's clip:
// the clip's source pictures, their PSNR measures and the floors a faithful
// pipeline stays above. Shared by the pipeline test (which sees each decoded
// picture) and the end-to-end test (which sees only the stream window's swap
// chain), so both hold the same pictures to the same floors.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ui/render.h"
#include "testing/streamhost/media_fixtures.h"

namespace pelora::stream::testing {

// Decoded luma against the source's luma, and the presented BGRA picture
// against the source converted with the stream's matrix (the conversion's
// rounding costs a few dB more).
inline constexpr double kLumaPsnrFloor = 40.0;
inline constexpr double kPresentedPsnrFloor = 35.0;

// PSNR in dB of 8-bit samples from their summed squared error; 99 for a
// picture without error.
inline double Psnr(double sumSquares, size_t count) {
  if (sumSquares == 0) return 99.0;
  return 10.0 * std::log10(255.0 * 255.0 / (sumSquares / double(count)));
}

// One picture of the clip, as the encoder was given it (planar 4:2:0).
class ClipPicture {
 public:
  ClipPicture(int width, int height)
      : w_(width), h_(height), y_(size_t(width) * height), u_(y_.size() / 4), v_(y_.size() / 4) {}

  // Paints the clip's picture number `index`.
  void Paint(int index) {
    pelora::testing::streamhost::paintClipFrame(y_.data(), w_, u_.data(), v_.data(), w_ / 2, w_, h_, index);
  }

  // Against a decoded luma plane with its row stride.
  double LumaPsnr(const uint8_t* luma, size_t stride) const {
    double se = 0;
    for (int r = 0; r < h_; ++r)
      for (int c = 0; c < w_; ++c) {
        const double d = double(luma[r * stride + c]) - y_[size_t(r) * w_ + c];
        se += d * d;
      }
    return Psnr(se, size_t(w_) * h_);
  }

  // Against a presented BGRA picture of the same size: the source through
  // BT.709, studio range in and full range out, as the renderer converts.
  // With `step` above 1 only every step-th pixel of every step-th row counts
  // (a quick estimate).
  double PresentedPsnr(const pelora::platform::xaml::Picture& shown, int step = 1) const {
    if (shown.Width != w_ || shown.Height != h_) return 0;
    const int32_t stride = shown.Stride > 0 ? shown.Stride : shown.Width * 4;
    double se = 0;
    size_t count = 0;
    for (int r = 0; r < h_; r += step)
      for (int c = 0; c < w_; c += step, ++count) {
        const double ys = (y_[size_t(r) * w_ + c] - 16) / 219.0;
        const double cb = (u_[size_t(r / 2) * (w_ / 2) + c / 2] - 128) / 224.0;
        const double cr = (v_[size_t(r / 2) * (w_ / 2) + c / 2] - 128) / 224.0;
        const double R = ys + 1.5748 * cr, B = ys + 1.8556 * cb;
        const double G = (ys - 0.2126 * R - 0.0722 * B) / 0.7152;
        const uint8_t* px = shown.Pixels.data() + size_t(r) * stride + size_t(c) * 4;
        const double dr = px[2] - double(Clamp(R * 255)), dg = px[1] - double(Clamp(G * 255)),
                     db = px[0] - double(Clamp(B * 255));
        se += dr * dr + dg * dg + db * db;
      }
    return Psnr(se, count * 3);
  }

 private:
  static uint8_t Clamp(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

  int w_, h_;
  std::vector<uint8_t> y_, u_, v_;
};

// Which of the clip's `pictures` a presented BGRA picture shows, with its
// PSNR: the one it is closest to. A test that cannot tell which picture was
// presented last (the swap chain keeps no time stamp) finds it this way.
struct ClipMatch {
  int index = -1;
  double psnr = 0;
};
inline ClipMatch ClosestClipPicture(const pelora::platform::xaml::Picture& shown, int width, int height, int pictures) {
  ClipPicture source(width, height);
  ClipMatch best;
  double estimate = -1;
  for (int i = 0; i < pictures; ++i) {
    source.Paint(i);
    const double p = source.PresentedPsnr(shown, 4);
    if (p > estimate) {
      estimate = p;
      best.index = i;
    }
  }
  if (best.index < 0) return best;
  source.Paint(best.index);
  best.psnr = source.PresentedPsnr(shown);
  return best;
}

}  // namespace pelora::stream::testing
