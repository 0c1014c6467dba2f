// Images in the element tree: image sources and the element that shows one.
#pragma once

#include "platform/ui/elements.h"

namespace pelora::platform::xaml {

class ImageSource : public Object {
 public:
  std::wstring UriSource() const { return uri_; }
  void UriSource(std::wstring u) { uri_ = std::move(u); }
  Event<const Ref<Object>&, const RoutedEventArgs&> Opened;
  Event<const Ref<Object>&, const RoutedEventArgs&> OpenFailed;
  // Nothing is downloaded here: the host (or a test) reports the outcome.
  void ReportOpened();
  void ReportFailed();
  enum class LoadState { Pending, Opened, Failed };
  LoadState State() const { return state_; }

 private:
  std::wstring uri_;
  LoadState state_ = LoadState::Pending;
};
class BitmapImage final : public ImageSource {
 public:
  std::wstring TypeName() const override { return L"BitmapImage"; }
  int32_t DecodePixelWidth = 0, DecodePixelHeight = 0;
  // A bitmap set from memory (for example a downloaded photo).
  std::vector<uint8_t> Bytes;
};
// A bitmap written from code: PixelWidth x PixelHeight pixels of four bytes
// (blue, green, red, alpha, premultiplied), rows from the top.
class WriteableBitmap final : public ImageSource {
 public:
  // A size below 1 raises E_INVALIDARG.
  WriteableBitmap(int32_t pixelWidth, int32_t pixelHeight);
  std::wstring TypeName() const override { return L"WriteableBitmap"; }
  int32_t PixelWidth() const { return width_; }
  int32_t PixelHeight() const { return height_; }
  std::vector<uint8_t>& PixelBuffer() { return pixels_; }
  const std::vector<uint8_t>& PixelBuffer() const { return pixels_; }

 private:
  int32_t width_, height_;
  std::vector<uint8_t> pixels_;
};
class SvgImageSource final : public ImageSource {
 public:
  std::wstring TypeName() const override { return L"SvgImageSource"; }
  double RasterizePixelWidth = 0, RasterizePixelHeight = 0;
};

class Image final : public FrameworkElement {
 public:
  std::wstring TypeName() const override { return L"Image"; }
  Ref<ImageSource> Source() const { return source_; }
  void Source(Ref<ImageSource> s) { source_ = std::move(s); }
  xaml::Stretch Stretch() const { return stretch_; }
  void Stretch(xaml::Stretch s) { stretch_ = s; }

 protected:
  Size MeasureOverride(Size) override { return {}; }

 private:
  Ref<ImageSource> source_;
  xaml::Stretch stretch_ = xaml::Stretch::Uniform;
};

}  // namespace pelora::platform::xaml
