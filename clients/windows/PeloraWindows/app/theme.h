// The appearance preference, its file, and how it resolves to light or dark.
#pragma once

#include <cstdint>
#include <filesystem>

namespace pelora::ui {

// "appearance" in the per-user application folder.
std::filesystem::path AppearancePath();
// 1 light, 2 dark; any other first word, an empty or missing file: 0 system.
uint32_t ReadAppearance();
// Writes "light", "dark" or "system" and a line feed; false when the file
// cannot be opened (the old file stays).
bool WriteAppearance(uint32_t preference);
// 1 light, 2 dark, otherwise the system's app theme: light unless the
// registry value AppsUseLightTheme reads 0.
bool ResolveLightTheme(uint32_t preference);

inline constexpr const wchar_t* kPersonalizeKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr const wchar_t* kAppsUseLightTheme = L"AppsUseLightTheme";

}  // namespace pelora::ui
