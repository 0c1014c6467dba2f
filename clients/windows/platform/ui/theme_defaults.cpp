// The platform's own values of the theme resources that the control templates
// use, per theme. The kit overrides most of them in each control's resources;
// these are what shows where it does not (a disabled border, a fresh control).
#include <map>

#include "platform/ui/window.h"

namespace pelora::platform::xaml {

namespace {
// The two colours of one theme resource, kept side by side so that a single lookup finds both and
// the theme is chosen afterwards. PlatformThemeBrush makes that choice.
struct Pair {
  // The table fills these by position, so the light colour must stay first and the dark one
  // second. Both have the same type, so swapping the two fields would still compile and would give
  // every entry the other theme's colour.
  Color light, dark;
};
// Splits one packed number into the four bytes of a Color, with the top byte, alpha, going first.
// This lets the table write a colour as eight hex digits: 0xB3FFFFFF becomes 179, 255, 255, 255, a
// white at about 70 percent opacity. Alpha has to be written out each time, because a six-digit
// value such as 0x005FB8 has a zero top byte and so comes out fully transparent.
constexpr Color C(uint32_t argb) {
  // Each shift brings the wanted byte to the bottom and the cast to uint8_t drops everything above
  // it, so no mask is needed. For 0xE6005FB8 the shift by 16 gives 0xE600 and the cast leaves
  // 0x00; the shift by 8 gives 0xE6005F and leaves 0x5F; the whole result is 230, 0, 95, 184. The
  // casts are written out because brace initialisation rejects an implicit narrowing from
  // uint32_t.
  return Color{static_cast<uint8_t>(argb >> 24), static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8),
               static_cast<uint8_t>(argb)};
}
// Gives the one shared table from resource key to its pair of colours. It sits inside a function
// so that it is built on the first call, which means code running during static initialisation can
// use it too. The language guarantees that this first build happens once even when several threads
// arrive together, and since the map is const, later lookups need no lock.
const std::map<std::wstring, Pair>& Table() {
  // Keys are matched exactly, including case, and each control state is a key of its own. Nothing
  // falls back from a state to its base name: ToggleButtonForeground is listed, but
  // ToggleButtonForegroundPointerOver is not, so asking for the latter finds nothing. Keep keys
  // unique when adding entries, because a map built from a list keeps one entry per key and drops
  // a repeat without an error. The order of the groups has no effect on lookups. Many colours are
  // translucent, so what shows also depends on what lies beneath: the accent fills keep one RGB
  // value and go from alpha 0xFF to 0xE6 to 0xCC, about 100, 90 and 80 percent.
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
      {L"HyperlinkButtonForegroundPointerOver", {C(0xE6005FB8), C(0xE660CDFF)}},
      {L"HyperlinkButtonForegroundPressed", {C(0xCC005FB8), C(0xCC60CDFF)}},
      {L"HyperlinkButtonForegroundDisabled", {C(0x5C000000), C(0x5DFFFFFF)}},
      {L"HyperlinkButtonBackgroundPointerOver", {C(0x09000000), C(0x0FFFFFFF)}},
      {L"HyperlinkButtonBackgroundPressed", {C(0x06000000), C(0x0BFFFFFF)}},
      {L"HyperlinkButtonBackgroundDisabled", {C(0x00FFFFFF), C(0x00FFFFFF)}},
      {L"ToggleButtonBackgroundChecked", {C(0xFF005FB8), C(0xFF60CDFF)}},
      {L"ToggleButtonBackgroundCheckedPointerOver", {C(0xE6005FB8), C(0xE660CDFF)}},
      {L"ToggleButtonBackgroundCheckedPressed", {C(0xCC005FB8), C(0xCC60CDFF)}},
      {L"ToggleButtonBackgroundCheckedDisabled", {C(0x37000000), C(0x28FFFFFF)}},
      {L"ToggleButtonForegroundChecked", {C(0xFFFFFFFF), C(0xFF000000)}},
      {L"ToggleButtonForegroundCheckedPointerOver", {C(0xFFFFFFFF), C(0xFF000000)}},
      {L"ToggleButtonForegroundCheckedPressed", {C(0xB3FFFFFF), C(0x80000000)}},
      {L"ToggleButtonForegroundCheckedDisabled", {C(0xFFFFFFFF), C(0x87FFFFFF)}},
      {L"ToggleButtonBackground", {C(0xB3FFFFFF), C(0x0FFFFFFF)}},
      {L"ToggleButtonBackgroundPointerOver", {C(0x80F9F9F9), C(0x15FFFFFF)}},
      {L"ToggleButtonBackgroundPressed", {C(0x4DF9F9F9), C(0x08FFFFFF)}},
      {L"ToggleButtonBackgroundDisabled", {C(0x4DF9F9F9), C(0x0BFFFFFF)}},
      {L"ToggleButtonForeground", {C(0xE4000000), C(0xFFFFFFFF)}},
      {L"ToggleButtonForegroundDisabled", {C(0x5C000000), C(0x5DFFFFFF)}},
      {L"ToggleButtonBorderBrush", {C(0x0F000000), C(0x18FFFFFF)}},
      {L"ToggleButtonBorderBrushDisabled", {C(0x0F000000), C(0x12FFFFFF)}},
      // Drop-downs.
      {L"ComboBoxBackground", {C(0xB3FFFFFF), C(0x0FFFFFFF)}},
      {L"ComboBoxBackgroundPointerOver", {C(0x80F9F9F9), C(0x15FFFFFF)}},
      {L"ComboBoxBackgroundPressed", {C(0x4DF9F9F9), C(0x08FFFFFF)}},
      {L"ComboBoxBackgroundDisabled", {C(0x4DF9F9F9), C(0x0BFFFFFF)}},
      {L"ComboBoxForeground", {C(0xE4000000), C(0xFFFFFFFF)}},
      {L"ComboBoxForegroundDisabled", {C(0x5C000000), C(0x5DFFFFFF)}},
      {L"ComboBoxBorderBrush", {C(0x29000000), C(0x18FFFFFF)}},
      {L"ComboBoxBorderBrushDisabled", {C(0x0F000000), C(0x12FFFFFF)}},
      {L"ComboBoxPlaceHolderForeground", {C(0x9E000000), C(0xC5FFFFFF)}},
      {L"ComboBoxDropDownGlyphForeground", {C(0x9E000000), C(0xC5FFFFFF)}},
      {L"TextControlPlaceholderForeground", {C(0x9E000000), C(0xC5FFFFFF)}},
      {L"TextControlPlaceholderForegroundDisabled", {C(0x5C000000), C(0x5DFFFFFF)}},
      // Glyphs of the choices.
      {L"CheckBoxCheckGlyphForegroundChecked", {C(0xFFFFFFFF), C(0xFF000000)}},
      {L"CheckBoxCheckGlyphForegroundCheckedDisabled", {C(0xFFFFFFFF), C(0x87FFFFFF)}},
      {L"CheckBoxForeground", {C(0xE4000000), C(0xFFFFFFFF)}},
      {L"CheckBoxForegroundDisabled", {C(0x5C000000), C(0x5DFFFFFF)}},
      {L"RadioButtonCheckGlyphFill", {C(0xFFFFFFFF), C(0xFF000000)}},
      {L"RadioButtonForeground", {C(0xE4000000), C(0xFFFFFFFF)}},
      {L"RadioButtonForegroundDisabled", {C(0x5C000000), C(0x5DFFFFFF)}},
      {L"ToggleSwitchStrokeOff", {C(0x72000000), C(0x8BFFFFFF)}},
      {L"ToggleSwitchStrokeOffDisabled", {C(0x37000000), C(0x28FFFFFF)}},
      {L"ToggleSwitchKnobFillOff", {C(0x72000000), C(0xCCFFFFFF)}},
      {L"ToggleSwitchKnobFillOffDisabled", {C(0x5C000000), C(0x5DFFFFFF)}},
      {L"ToggleSwitchKnobFillOn", {C(0xFFFFFFFF), C(0xFF000000)}},
      {L"ToggleSwitchKnobFillOnDisabled", {C(0xFFFFFFFF), C(0x87FFFFFF)}},
      {L"ToggleSwitchContentForeground", {C(0xE4000000), C(0xFFFFFFFF)}},
      {L"ToggleSwitchContentForegroundDisabled", {C(0x5C000000), C(0x5DFFFFFF)}},
      {L"ToggleSwitchHeaderForeground", {C(0xE4000000), C(0xFFFFFFFF)}},
      {L"ToggleSwitchHeaderForegroundDisabled", {C(0x5C000000), C(0x5DFFFFFF)}},
      // Progress.
      {L"ProgressRingForeground", {C(0xFF005FB8), C(0xFF60CDFF)}},
      {L"ProgressBarForeground", {C(0xFF005FB8), C(0xFF60CDFF)}},
      {L"ProgressBarBackground", {C(0x72000000), C(0x8BFFFFFF)}},
      {L"ScrollBarThumbFill", {C(0x72000000), C(0x8BFFFFFF)}},
      // People.
      {L"PersonPictureEllipseFill", {C(0xFFDADADA), C(0xFF4A4A4A)}},
      {L"PersonPictureForeground", {C(0xE4000000), C(0xFFFFFFFF)}},
      // Text.
      {L"TextFillColorPrimaryBrush", {C(0xE4000000), C(0xFFFFFFFF)}},
      {L"TextFillColorSecondaryBrush", {C(0x9E000000), C(0xC5FFFFFF)}},
      {L"HyperlinkForeground", {C(0xFF003E92), C(0xFF99EBFF)}},
      // Window, popups and dialogs.
      {L"ApplicationPageBackgroundThemeBrush", {C(0xFFF3F3F3), C(0xFF202020)}},
      {L"ContentDialogBackground", {C(0xFFFFFFFF), C(0xFF2B2B2B)}},
      {L"SolidBackgroundFillColorBaseBrush", {C(0xFFF3F3F3), C(0xFF202020)}},
      {L"CardStrokeColorDefaultBrush", {C(0x0F000000), C(0x19000000)}},
      {L"ContentDialogForeground", {C(0xE4000000), C(0xFFFFFFFF)}},
      {L"ContentDialogBorderBrush", {C(0x0F000000), C(0x33000000)}},
      {L"SmokeFillColorDefaultBrush", {C(0x4D000000), C(0x4D000000)}},
      {L"FlyoutPresenterBackground", {C(0xFFFCFCFC), C(0xFF2C2C2C)}},
      {L"FlyoutBorderThemeBrush", {C(0x0F000000), C(0x33000000)}},
      {L"MenuFlyoutPresenterBackground", {C(0xFFFCFCFC), C(0xFF2C2C2C)}},
      {L"MenuFlyoutPresenterBorderBrush", {C(0x0F000000), C(0x33000000)}},
      {L"MenuFlyoutItemBackground", {C(0x00FFFFFF), C(0x00FFFFFF)}},
      {L"MenuFlyoutItemForeground", {C(0xE4000000), C(0xFFFFFFFF)}},
      {L"MenuFlyoutItemForegroundDisabled", {C(0x5C000000), C(0x5DFFFFFF)}},
      {L"MenuFlyoutSeparatorBackground", {C(0x0F000000), C(0x15FFFFFF)}},
      {L"ToolTipBackground", {C(0xFFF9F9F9), C(0xFF2C2C2C)}},
      {L"ToolTipForeground", {C(0xE4000000), C(0xFFFFFFFF)}},
      {L"ToolTipBorderBrush", {C(0x0F000000), C(0x33000000)}},
  };
  // Returning a reference is sound because the static map outlives the call; callers may hold on
  // to it without copying the entries.
  return t;
}
}  // namespace

// Looks up the platform's own brush for a resource key in the given theme. An unknown key gives
// null, not a substitute colour, so the caller has to test the result. Dark selects the dark
// colour and any other theme value selects the light one. The application's theme is not consulted
// here; a caller that wants it can pass the result of ApplicationActualTheme.
Ref<Brush> PlatformThemeBrush(const std::wstring& key, ElementTheme theme) {
  // The ampersand matters: plain auto would copy the whole map, with all its strings, on every
  // lookup.
  auto& t = Table();
  // find leaves a missing key as an ordinary outcome that can be tested. The index operator is not
  // available on a const map, and at() would throw.
  auto it = t.find(key);
  // Null keeps "no platform value for this key" distinct from a colour that is listed but
  // invisible, such as MenuFlyoutItemBackground with alpha 0, for which a brush is returned.
  if (it == t.end()) return nullptr;
  // The table stores colours, not brushes, so the brush is made here, after the theme is known.
  // For TextFillColorPrimaryBrush, Dark gives 0xFFFFFFFF, an opaque white, and Light gives
  // 0xE4000000, a black at about 89 percent opacity.
  return make<SolidColorBrush>(theme == ElementTheme::Dark ? it->second.dark : it->second.light);
}

// Turns the application's requested theme into the type that elements and PlatformThemeBrush use.
// The result is always either Light or Dark. It is read afresh on each call and nothing is cached
// here, so a caller that stores the result has to ask again after the theme changes. Call it only
// while there is a current Application, since the theme is read through it.
ElementTheme ApplicationActualTheme() {
  // ApplicationTheme and ElementTheme are separate enums, so the value is mapped by name. A cast
  // would depend on both listing their members with the same numbers.
  return Application::Current()->RequestedTheme() == ApplicationTheme::Dark ? ElementTheme::Dark : ElementTheme::Light;
}

}  // namespace pelora::platform::xaml
