// Buttons and the state-colour styles of buttons, dialogs and choices.
//
// A disabled primary or secondary button (and a dialog's accent or danger
// button) shows the neutral line colour and muted text, so it never looks
// pressable; SetButtonColors alone keeps its colours when disabled, for a
// button disabled only so a second press does nothing (the current page's
// sidebar item).
#pragma once

#include <string>

#include "PeloraWindows/app/palette.h"

namespace pelora::ui {

xaml::Ref<xaml::Button> MakeButton(const std::wstring& label, const std::wstring& glyph, double iconSize, Color color);
void SetButtonColors(const xaml::Ref<xaml::FrameworkElement>& control, Color background, Color hover, Color pressed,
                     Color foreground, Color border);
xaml::Ref<xaml::Button> PrimaryButton(const std::wstring& label, const std::wstring& glyph = {});
xaml::Ref<xaml::Button> SecondaryButton(const std::wstring& label, const std::wstring& glyph = {});
// The crimson of a dialog's default (accent) button, in every state.
void StyleAccentButton(const xaml::Ref<xaml::FrameworkElement>& element);
// Red for the default button of a destructive confirmation; replaces the accent values.
void StyleDangerButton(const xaml::Ref<xaml::FrameworkElement>& element);
// Colours one segment of a segmented control as the selected one or not.
void StyleSegment(const xaml::Ref<xaml::Button>& segment, bool selected);
// A choice box in the colours, radius and height of the kit's text fields,
// so it matches the boxes beside it (the platform's is white and shorter).
void StyleChoiceBox(const xaml::Ref<xaml::ComboBox>& box);
// Crimson checks and radio dots.
void StyleChoiceAccent(const xaml::Ref<xaml::FrameworkElement>& element);

}  // namespace pelora::ui
