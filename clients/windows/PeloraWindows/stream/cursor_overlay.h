// The host's cursor drawn over the stream view at the local pointer, so it
// moves without waiting for a video frame, and the system pointer made
// invisible over the view. The overlay hides whenever it cannot be right:
// before a shape or a position is known, while the pointer is outside the
// view or the stream window is not active, and while the input router holds
// the pointer captured. UI thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ui/controls.h"

namespace pelora::stream {

namespace xaml = pelora::platform::xaml;
using pelora::platform::xaml::Ref;

// A cursor shape from the host: width x height pixels of red, green, blue
// and alpha (not premultiplied), rows from the top; the hot spot in pixels.
struct CursorImage {
  std::vector<uint8_t> pixels;
  int32_t width = 0;
  int32_t height = 0;
  int32_t hotX = 0;
  int32_t hotY = 0;
  bool hasImage = false;
};

class CursorOverlay {
 public:
  CursorOverlay();

  // The image, for placing it over the video surface.
  Ref<xaml::Image> Element() const { return image_; }
  // The pointer's position over the view, in view units.
  void SetPosition(double x, double y);
  void SetActive(bool active);
  void SetCaptured(bool captured);
  // A new shape; one without an image (or unusable) hides the overlay. A
  // failing platform call raises its error and changes nothing.
  void SetShape(const CursorImage& shape);
  void ClearShape();

 private:
  void Update();

  Ref<xaml::Image> image_;
  Ref<xaml::TranslateTransform> transform_;
  double hotX_ = 0, hotY_ = 0;
  double x_ = 0, y_ = 0;
  bool hasPosition_ = false, hasShape_ = false, active_ = false, captured_ = false;
};

// Makes the system pointer invisible while it is over the element. The
// transparent cursor is made once per process; when making it fails the
// element is left alone and the next call tries again.
void HideSystemCursor(const Ref<xaml::UIElement>& element);

}  // namespace pelora::stream
