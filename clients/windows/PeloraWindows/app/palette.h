// The two-theme palette, colour values and brushes, and the writers of a
// control's theme-resource overrides.
#pragma once

#include <string>

#include "platform/ui/xaml.h"

namespace pelora::ui {

namespace xaml = pelora::platform::xaml;
using Color = xaml::Color;

// True while the light theme is in force; every builder reads it when it
// builds and takes the light or the dark value of each colour role.
extern bool g_light;

Color Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);
// #RRGGBB as a number, opaque.
Color Hex(uint32_t rgb);
// Light or dark value by g_light.
inline Color Pick(Color light, Color dark) { return g_light ? light : dark; }
inline Color Pick(uint32_t light, uint32_t dark) { return Pick(Hex(light), Hex(dark)); }

xaml::Ref<xaml::SolidColorBrush> Brush(Color c);
// A brush of the colour with its alpha replaced.
xaml::Ref<xaml::SolidColorBrush> Tint(Color c, uint8_t alpha);

// The palette by role, in the theme in force.
Color PageBackground();  // #F8F4E6 / #1A1A1A
Color SunkenSurface();   // #F0EAD8 / #141414
Color CardSurface();     // #FBFAF5 / #222222
Color RaisedControl();   // #FBFAF5 / #2E2E2E
Color LineColor();       // #E6DFCC / #383838
Color PressedNeutral();  // #EDE6D3 / #2A2A2A
Color TextColor();       // #1F1B16 / #F5F5F5
Color MutedText();       // #5A5247 / #A3A3A3
Color FaintText();       // #7A7163 / #717171
Color Accent();          // #D7263D in both themes
Color AccentHover();     // #B81D31 / #E2354D
Color AccentPressed();   // #9F192A / #B51F33
Color OnAccent();        // #FFFFFF / #F5F5F5
Color Danger();          // #DC2626 / #F87272
// The fill of destructive buttons: #DC2626 in both themes, so their white text
// keeps 4.5:1 (the dark theme's lighter red is for red text on dark ground).
Color DangerFill();
Color OnDanger();     // #FFFFFF
Color Transparent();  // alpha 0
inline constexpr uint8_t kCodeFillAlpha = 102;

}  // namespace pelora::ui

// Theme-resource overrides, stored under the platform's keys as new brushes.
// MakeBrushResource inserts (replacing an existing value); SetColorResource
// removes an existing entry first, then inserts.
void MakeBrushResource(const pelora::platform::xaml::Ref<pelora::platform::xaml::ResourceDictionary>& resources,
                       std::wstring key, pelora::ui::Color color);
void SetColorResource(const pelora::platform::xaml::Ref<pelora::platform::xaml::ResourceDictionary>& resources,
                      const wchar_t* key, pelora::ui::Color color);
