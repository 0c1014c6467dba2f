#pragma once

// The arithmetic of margins and paddings that the layout pass and the controls share.

#include <algorithm>

#include "platform/ui/core.h"

namespace pelora::platform::xaml::detail {

// `s` less `t` on each side, never below zero.
inline Size Deflate(Size s, Thickness t) {
  return {std::max(0.0, s.Width - t.Left - t.Right), std::max(0.0, s.Height - t.Top - t.Bottom)};
}
inline Thickness Add(Thickness a, Thickness b) {
  return {a.Left + b.Left, a.Top + b.Top, a.Right + b.Right, a.Bottom + b.Bottom};
}

}  // namespace pelora::platform::xaml::detail
