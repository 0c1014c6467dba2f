// Pictures of the control tree: draws a laid-out XamlRoot (its content, the
// open flyouts, an open tooltip and the open dialog over its smoke layer) or a
// single element into 32-bit pixels and writes them as PNG. On the platform
// the compositor draws the controls; here this file does, through the same
// theme-resource lookups the controls use (Control::StateBrush), so a picture
// shows each control in its state and theme. Cairo and pango draw; their
// headers stay in render.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/window.h"

namespace pelora::platform::xaml {

// Width x Height pixels, 4 bytes each in memory order B, G, R, A with the
// colour premultiplied by alpha; rows are Stride bytes apart.
struct Picture {
  int32_t Width = 0, Height = 0, Stride = 0;
  std::vector<uint8_t> Pixels;
  // The colour of a pixel, not premultiplied; transparent outside.
  Color At(int32_t x, int32_t y) const;
};

// A text measurer over the fonts the renderer draws with. Families the
// machine lacks draw in DejaVu Sans (monospaced ones in DejaVu Sans Mono);
// glyphs of the private-use area advance by the font size, as an icon font's
// do, and draw in the free icon font below.
const TextMeasurer& FontTextMeasurer();

// The glyph of the free icon font ("Material Icons", Debian's
// fonts-material-design-icons-iconfont) drawn for a code point of the
// platform's icon font, or 0 when none is mapped: such a glyph draws as a thin
// outlined square of its size.
wchar_t IconFontGlyph(wchar_t platformGlyph);
// Whether the installed free icon font has the glyph.
bool IconFontHasGlyph(wchar_t glyph);

struct RenderOptions {
  // Device pixels per effective pixel; 0 takes the root's RasterizationScale.
  double Scale = 0;
  // Visual states to draw controls in, where they differ from the state the
  // control is in (a headless tree has no pointer: pointer-over and pressed
  // are asked for here).
  std::map<const UIElement*, VisualState> States;
};

// Lays the root out with FontTextMeasurer at its size and draws it.
Picture RenderRoot(const Ref<XamlRoot>& root, const RenderOptions& options = {});
// Lays a free-standing element out in `size` with FontTextMeasurer and draws it
// on the page background of its theme.
Picture RenderElement(const Ref<UIElement>& element, Size size, const RenderOptions& options = {});
// Writes the picture as a PNG file; false with `error` set when it cannot.
bool WritePng(const Picture& picture, const std::string& path, std::string* error = nullptr);

}  // namespace pelora::platform::xaml
