/*
 * Turns colour roles into colour values and brushes for the theme in force. Each themed role
 * passes its light value, then its dark one, to Pick, which reads g_light at the call. Nothing is
 * cached, so brushes built before a theme change keep their old colour until they are built again.
 * The two resource writers at the end wrap a colour in a new brush and store it under a control's
 * key.
 */
#include "PeloraWindows/app/palette.h"

namespace pelora::ui {

bool g_light = false;

// Color's first member is alpha, so the arguments are reordered here.
Color Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { return Color{a, r, g, b}; }
Color Hex(uint32_t rgb) {
  // The narrowing casts keep the low byte of each shift: 0xD7263D gives D7, 26 and 3D. Bits above
  // the lowest 24 are dropped.
  return Rgba(static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb));
}

xaml::Ref<xaml::SolidColorBrush> Brush(Color c) { return xaml::make<xaml::SolidColorBrush>(c); }
xaml::Ref<xaml::SolidColorBrush> Tint(Color c, uint8_t alpha) {
  // Changes this function's own copy; the caller's colour keeps its alpha.
  c.A = alpha;
  return Brush(c);
}

Color PageBackground() { return Pick(0xF8F4E6, 0x1A1A1A); }
Color SunkenSurface() { return Pick(0xF0EAD8, 0x141414); }
Color CardSurface() { return Pick(0xFBFAF5, 0x222222); }
Color RaisedControl() { return Pick(0xFBFAF5, 0x2E2E2E); }
Color LineColor() { return Pick(0xE6DFCC, 0x383838); }
Color PressedNeutral() { return Pick(0xEDE6D3, 0x2A2A2A); }
Color TextColor() { return Pick(0x1F1B16, 0xF5F5F5); }
Color MutedText() { return Pick(0x5A5247, 0xA3A3A3); }
Color FaintText() { return Pick(0x7A7163, 0x717171); }
Color Accent() { return Hex(0xD7263D); }
Color AccentHover() { return Pick(0xB81D31, 0xE2354D); }
Color AccentPressed() { return Pick(0x9F192A, 0xB51F33); }
Color OnAccent() { return Pick(0xFFFFFF, 0xF5F5F5); }
Color Danger() { return Pick(0xDC2626, 0xF87272); }
Color DangerFill() { return Pick(0xDC2626, 0xDC2626); }
Color OnDanger() { return Pick(0xFFFFFF, 0xFFFFFF); }
Color Transparent() { return Rgba(0, 0, 0, 0); }

}  // namespace pelora::ui

void MakeBrushResource(const pelora::platform::xaml::Ref<pelora::platform::xaml::ResourceDictionary>& resources,
                       std::wstring key, pelora::ui::Color color) {
  resources->Insert(pelora::platform::xaml::box_value(std::move(key)), pelora::ui::Brush(color));
}

void SetColorResource(const pelora::platform::xaml::Ref<pelora::platform::xaml::ResourceDictionary>& resources,
                      const wchar_t* key, pelora::ui::Color color) {
  auto boxed = pelora::platform::xaml::box_value(key);
  // The same boxed key serves the lookup, the removal and the insertion.
  if (resources->HasKey(boxed)) resources->Remove(boxed);
  resources->Insert(boxed, pelora::ui::Brush(color));
}
