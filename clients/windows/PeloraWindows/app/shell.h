// The shell's page enumeration, the status style of a workspace state, and the
// window functions that work on a window's native side.
#pragma once

#include <cstdint>
#include <string>

#include "PeloraWindows/app/palette.h"

namespace pelora::ui {

// The main pages, in order; the value is what analytics and the page switcher use.
enum class Page : int32_t {
  Workspace = 0,
  Machines = 1,
  Snapshots = 2,
  Jobs = 3,
  Files = 4,
  Billing = 5,
  People = 6,
  Referrals = 7,
  Settings = 8,
};
// Every main page, in order (what a page switcher or a review tool walks).
inline constexpr Page kPages[] = {Page::Workspace, Page::Machines, Page::Snapshots, Page::Jobs,    Page::Files,
                                  Page::Billing,   Page::People,   Page::Referrals, Page::Settings};

// How a workspace state shows: label, glyph (empty for a busy state), colours.
struct StatusStyle {
  std::wstring label;
  std::wstring glyph;
  Color accent;
  Color background;
  Color border;
  bool busy = false;
};

// The label of a starting workspace by its runtime stage: "Getting a GPU",
// "Waiting for GPUs", "Booting up", "Starting desktop", else "Starting".
std::wstring StageLabel(const std::wstring& stage);

}  // namespace pelora::ui

namespace pelora::shell {

namespace xaml = pelora::platform::xaml;

// The program's icon resource, set as the window's big and small icon.
inline constexpr int32_t kIconResource = 1;
void SetWindowIcon(const xaml::Ref<xaml::Window>& window);
// DPI / 96 of the window; 1.0 without a window, a handle or a DPI.
double WindowScale(const xaml::Ref<xaml::Window>& window);
// Restores a minimised window and makes it the foreground window.
void BringToFront(const xaml::Ref<xaml::Window>& window);

}  // namespace pelora::shell
