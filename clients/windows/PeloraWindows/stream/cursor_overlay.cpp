/*
 * Draws the host's cursor as a XAML image whose hot spot sits on the local pointer. Each setter
 * stores its own part of the state and then calls Update, which works out visibility and position
 * from all of it, so the setters can be called in any order. HideSystemCursor shares no state with
 * the overlay.
 */
#include "PeloraWindows/stream/cursor_overlay.h"

#include "platform/cursor.h"

namespace pelora::stream {

CursorOverlay::CursorOverlay() : image_(xaml::make<xaml::Image>()), transform_(xaml::make<xaml::TranslateTransform>()) {
  image_->IsHitTestVisible(false);  // the view below keeps the pointer's events
  image_->HorizontalAlignment(xaml::HorizontalAlignment::Left);
  image_->VerticalAlignment(xaml::VerticalAlignment::Top);
  image_->Stretch(xaml::Stretch::Fill);
  image_->Visibility(xaml::Visibility::Collapsed);
  image_->RenderTransform(transform_);
}

void CursorOverlay::SetPosition(double x, double y) {
  x_ = x;
  y_ = y;
  hasPosition_ = true;
  Update();
}

void CursorOverlay::SetActive(bool active) {
  active_ = active;
  Update();
}

void CursorOverlay::SetCaptured(bool captured) {
  captured_ = captured;
  Update();
}

void CursorOverlay::SetShape(const CursorImage& shape) {
  // Clamping to zero keeps a negative size from turning into a huge unsigned count. Pixel data
  // longer than needed is accepted and the rest ignored.
  const size_t needed = static_cast<size_t>(std::max(shape.width, 0)) * std::max(shape.height, 0) * 4;
  if (!shape.hasImage || shape.pixels.empty() || shape.width < 1 || shape.height < 1 || shape.pixels.size() < needed) {
    hasShape_ = false;
    Update();
    return;
  }
  double scale = 1.0;
  // Without a XamlRoot, as before the image joins a window, the scale stays 1. At scale 1.5 a
  // 48-pixel cursor becomes 32 units wide, so it still covers 48 screen pixels; the hot spot is
  // divided the same way.
  if (auto root = image_->XamlRoot(); root && root->RasterizationScale() > 0) scale = root->RasterizationScale();
  auto bitmap = xaml::make<xaml::WriteableBitmap>(shape.width, shape.height);
  auto& out = bitmap->PixelBuffer();
  for (size_t i = 0; i < needed; i += 4) {
    const unsigned r = shape.pixels[i], g = shape.pixels[i + 1], b = shape.pixels[i + 2], a = shape.pixels[i + 3];
    // WriteableBitmap wants premultiplied pixels in blue, green, red, alpha order. Red 200 with
    // alpha 128 is stored as 200 * 128 / 255 = 100.
    out[i] = static_cast<uint8_t>(b * a / 255);
    out[i + 1] = static_cast<uint8_t>(g * a / 255);
    out[i + 2] = static_cast<uint8_t>(r * a / 255);
    out[i + 3] = static_cast<uint8_t>(a);
  }
  image_->Source(bitmap);
  image_->Width(shape.width / scale);
  image_->Height(shape.height / scale);
  hotX_ = shape.hotX / scale;
  hotY_ = shape.hotY / scale;
  hasShape_ = true;
  Update();
}

void CursorOverlay::ClearShape() {
  hasShape_ = false;
  Update();
}

void CursorOverlay::Update() {
  const bool visible = active_ && hasShape_ && hasPosition_ && !captured_;
  if (visible) {
    // A pointer at x 100 with a hot spot at 8 puts the image's left edge at 92.
    transform_->X(x_ - hotX_);
    transform_->Y(y_ - hotY_);
  }
  image_->Visibility(visible ? xaml::Visibility::Visible : xaml::Visibility::Collapsed);
}

void HideSystemCursor(const Ref<xaml::UIElement>& element) {
  static Ref<xaml::InputCursor> transparent;
  if (!element) return;
  if (!transparent) {
    // 32 x 32, every pixel transparent: the AND mask keeps the screen, the
    // XOR mask changes nothing.
    const std::vector<uint8_t> andMask(128, 0xFF), xorMask(128, 0x00);
    // The masks hold one bit per pixel, so 32 x 32 / 8 gives the 128 bytes of each.
    const auto handle = pelora::platform::cursor::CreateCursor(0, 0, 0, 32, 32, andMask.data(), xorMask.data());
    if (handle == 0) return;
    try {
      transparent = xaml::CreateInputCursorFromHCursor(handle);
    } catch (...) {
      return;
    }
  }
  element->ProtectedCursor(transparent);
}

}  // namespace pelora::stream
