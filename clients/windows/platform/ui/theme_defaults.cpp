// The platform's own values of the theme resources that the control templates
// use, per theme. The kit overrides most of them in each control's resources;
// these are what shows where it does not (a disabled border, a fresh control).
#include <map>

#include "platform/ui/window.h"

namespace pelora::platform::xaml {

namespace {
struct Pair {
  Color light, dark;
};
constexpr Color C(uint32_t argb) {
  return Color{static_cast<uint8_t>(argb >> 24), static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8),
               static_cast<uint8_t>(argb)};
}
const std::map<std::wstring, Pair>& Table() {
  static const std::map<std::wstring, Pair> t = {
      // Buttons.
      {L"ButtonBackground", {C(0xB3FFFFFF), C(0x0FFFFFFF)}},
      {L"ButtonBackgroundPointerOver", {C(0x80F9F9F9), C(0x15FFFFFF)}},
      {L"ButtonBackgroundPressed", {C(0x4DF9F9F9), C(0x08FFFFFF)}},
      {L"ButtonBackgroundDisabled", {C(0x4DF9F9F9), C(0x0BFFFFFF)}},
      {L"ButtonForeground", {C(0xE4000000), C(0xFFFFFFFF)}},
      {L"ButtonForegroundPointerOver", {C(0xE4000000), C(0xFFFFFFFF)}},
      {L"ButtonForegroundPressed", {C(0x9E000000), C(0xC5FFFFFF)}},
      {L"ButtonForegroundDisabled", {C(0x5C000000), C(0x5DFFFFFF)}},
      {L"ButtonBorderBrush", {C(0x0F000000), C(0x18FFFFFF)}},
      {L"ButtonBorderBrushPointerOver", {C(0x0F000000), C(0x18FFFFFF)}},
      {L"ButtonBorderBrushPressed", {C(0x0F000000), C(0x12FFFFFF)}},
      {L"ButtonBorderBrushDisabled", {C(0x0F000000), C(0x12FFFFFF)}},
      {L"AccentButtonBackground", {C(0xFF005FB8), C(0xFF60CDFF)}},
      {L"AccentButtonBackgroundPointerOver", {C(0xE6005FB8), C(0xE660CDFF)}},
      {L"AccentButtonBackgroundPressed", {C(0xCC005FB8), C(0xCC60CDFF)}},
      {L"AccentButtonBackgroundDisabled", {C(0x37000000), C(0x28FFFFFF)}},
      {L"AccentButtonForeground", {C(0xFFFFFFFF), C(0xFF000000)}},
      {L"AccentButtonForegroundPointerOver", {C(0xFFFFFFFF), C(0xFF000000)}},
      {L"AccentButtonForegroundPressed", {C(0xB3FFFFFF), C(0x80000000)}},
      {L"AccentButtonForegroundDisabled", {C(0xFFFFFFFF), C(0x87FFFFFF)}},
      {L"AccentButtonBorderBrush", {C(0x14FFFFFF), C(0x14FFFFFF)}},
      {L"AccentButtonBorderBrushPointerOver", {C(0x14FFFFFF), C(0x14FFFFFF)}},
      {L"AccentButtonBorderBrushPressed", {C(0x00000000), C(0x00000000)}},
      {L"AccentButtonBorderBrushDisabled", {C(0x00000000), C(0x00000000)}},
      {L"HyperlinkButtonForeground", {C(0xFF005FB8), C(0xFF60CDFF)}},
      {L"HyperlinkButtonBackground", {C(0x00FFFFFF), C(0x00FFFFFF)}},
      // Text fields.
      {L"TextControlBackground", {C(0xB3FFFFFF), C(0x0FFFFFFF)}},
      {L"TextControlBackgroundPointerOver", {C(0xB3F9F9F9), C(0x15FFFFFF)}},
      {L"TextControlBackgroundFocused", {C(0xFFFFFFFF), C(0xB31C1C1C)}},
      {L"TextControlBackgroundDisabled", {C(0x4DF9F9F9), C(0x0BFFFFFF)}},
      {L"TextControlForeground", {C(0xE4000000), C(0xFFFFFFFF)}},
      {L"TextControlForegroundPointerOver", {C(0xE4000000), C(0xFFFFFFFF)}},
      {L"TextControlForegroundFocused", {C(0xE4000000), C(0xFFFFFFFF)}},
      {L"TextControlForegroundDisabled", {C(0x5C000000), C(0x5DFFFFFF)}},
      {L"TextControlBorderBrush", {C(0x0F000000), C(0x14FFFFFF)}},
      {L"TextControlBorderBrushPointerOver", {C(0x0F000000), C(0x14FFFFFF)}},
      {L"TextControlBorderBrushFocused", {C(0xFF005FB8), C(0xFF60CDFF)}},
      {L"TextControlBorderBrushDisabled", {C(0x0F000000), C(0x14FFFFFF)}},
      // Choices.
      {L"CheckBoxCheckBackgroundFillChecked", {C(0xFF005FB8), C(0xFF60CDFF)}},
      {L"CheckBoxCheckBackgroundFillCheckedPointerOver", {C(0xE6005FB8), C(0xE660CDFF)}},
      {L"CheckBoxCheckBackgroundFillCheckedPressed", {C(0xCC005FB8), C(0xCC60CDFF)}},
      {L"CheckBoxCheckBackgroundFillCheckedDisabled", {C(0x37000000), C(0x28FFFFFF)}},
      {L"CheckBoxCheckBackgroundStrokeChecked", {C(0xFF005FB8), C(0xFF60CDFF)}},
      {L"CheckBoxCheckBackgroundStrokeCheckedPointerOver", {C(0xE6005FB8), C(0xE660CDFF)}},
      {L"CheckBoxCheckBackgroundStrokeCheckedPressed", {C(0xCC005FB8), C(0xCC60CDFF)}},
      {L"CheckBoxCheckBackgroundStrokeCheckedDisabled", {C(0x37000000), C(0x28FFFFFF)}},
      {L"CheckBoxCheckBackgroundFillUnchecked", {C(0x06000000), C(0x09FFFFFF)}},
      {L"CheckBoxCheckBackgroundFillUncheckedPointerOver", {C(0x0F000000), C(0x15FFFFFF)}},
      {L"CheckBoxCheckBackgroundFillUncheckedPressed", {C(0x18000000), C(0x08FFFFFF)}},
      {L"CheckBoxCheckBackgroundFillUncheckedDisabled", {C(0x00000000), C(0x00000000)}},
      {L"CheckBoxCheckBackgroundStrokeUnchecked", {C(0x72000000), C(0x8BFFFFFF)}},
      {L"CheckBoxCheckBackgroundStrokeUncheckedPointerOver", {C(0x72000000), C(0x8BFFFFFF)}},
      {L"CheckBoxCheckBackgroundStrokeUncheckedPressed", {C(0x37000000), C(0x28FFFFFF)}},
      {L"CheckBoxCheckBackgroundStrokeUncheckedDisabled", {C(0x37000000), C(0x28FFFFFF)}},
      {L"RadioButtonOuterEllipseCheckedStroke", {C(0xFF005FB8), C(0xFF60CDFF)}},
      {L"RadioButtonOuterEllipseCheckedStrokePointerOver", {C(0xE6005FB8), C(0xE660CDFF)}},
      {L"RadioButtonOuterEllipseCheckedStrokePressed", {C(0xCC005FB8), C(0xCC60CDFF)}},
      {L"RadioButtonOuterEllipseCheckedStrokeDisabled", {C(0x37000000), C(0x28FFFFFF)}},
      {L"RadioButtonOuterEllipseCheckedFill", {C(0xFF005FB8), C(0xFF60CDFF)}},
      {L"RadioButtonOuterEllipseCheckedFillPointerOver", {C(0xE6005FB8), C(0xE660CDFF)}},
      {L"RadioButtonOuterEllipseCheckedFillPressed", {C(0xCC005FB8), C(0xCC60CDFF)}},
      {L"RadioButtonOuterEllipseCheckedFillDisabled", {C(0x37000000), C(0x28FFFFFF)}},
      {L"RadioButtonOuterEllipseStroke", {C(0x72000000), C(0x8BFFFFFF)}},
      {L"RadioButtonOuterEllipseStrokePointerOver", {C(0x72000000), C(0x8BFFFFFF)}},
      {L"RadioButtonOuterEllipseStrokePressed", {C(0x37000000), C(0x28FFFFFF)}},
      {L"RadioButtonOuterEllipseStrokeDisabled", {C(0x37000000), C(0x28FFFFFF)}},
      {L"RadioButtonOuterEllipseFill", {C(0x06000000), C(0x09FFFFFF)}},
      {L"RadioButtonOuterEllipseFillPointerOver", {C(0x0F000000), C(0x15FFFFFF)}},
      {L"RadioButtonOuterEllipseFillPressed", {C(0x18000000), C(0x08FFFFFF)}},
      {L"RadioButtonOuterEllipseFillDisabled", {C(0x00000000), C(0x00000000)}},
      // Toggle switches.
      {L"ToggleSwitchFillOn", {C(0xFF005FB8), C(0xFF60CDFF)}},
      {L"ToggleSwitchFillOnPointerOver", {C(0xE6005FB8), C(0xE660CDFF)}},
      {L"ToggleSwitchFillOnPressed", {C(0xCC005FB8), C(0xCC60CDFF)}},
      {L"ToggleSwitchFillOnDisabled", {C(0x37000000), C(0x28FFFFFF)}},
      {L"ToggleSwitchFillOff", {C(0x06000000), C(0x09FFFFFF)}},
      {L"ToggleSwitchFillOffPointerOver", {C(0x0F000000), C(0x15FFFFFF)}},
      {L"ToggleSwitchFillOffPressed", {C(0x18000000), C(0x08FFFFFF)}},
      {L"ToggleSwitchFillOffDisabled", {C(0x00000000), C(0x00000000)}},
      // Text.
      {L"TextFillColorPrimaryBrush", {C(0xE4000000), C(0xFFFFFFFF)}},
      {L"ContentDialogBackground", {C(0xFFFFFFFF), C(0xFF2B2B2B)}},
  };
  return t;
}
}  // namespace

Ref<Brush> PlatformThemeBrush(const std::wstring& key, ElementTheme theme) {
  auto& t = Table();
  auto it = t.find(key);
  if (it == t.end()) return nullptr;
  return make<SolidColorBrush>(theme == ElementTheme::Dark ? it->second.dark : it->second.light);
}

ElementTheme ApplicationActualTheme() {
  return Application::Current()->RequestedTheme() == ApplicationTheme::Dark ? ElementTheme::Dark : ElementTheme::Light;
}

}  // namespace pelora::platform::xaml
