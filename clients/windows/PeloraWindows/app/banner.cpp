// The status banner of a workspace card, and what a change of a workspace's
// state does to its card.
#include <cstdio>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/dates.h"
#include "PeloraWindows/app/text_blocks.h"
#include "platform/clock.h"

namespace pelora::ui {

// An unknown or empty stage still gets a label, "Starting", so a stage word added on the sending
// side shows as a plain start instead of a blank banner.
std::wstring StageLabel(const std::wstring& stage) {
  if (stage == L"getting_gpu") return L"Getting a GPU";
  if (stage == L"gpus_busy") return L"Waiting for GPUs";
  if (stage == L"booting") return L"Booting up";
  if (stage == L"starting_desktop") return L"Starting desktop";
  return L"Starting";
}

}  // namespace pelora::ui

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

namespace {

int64_t NowUnix() { return pelora::platform::current_clock()->unix_seconds(); }

// The border is the accent colour with only its alpha replaced: 64 of 255 gives an outline about a
// quarter opaque, 77 one of about three tenths.
StatusStyle Style(const wchar_t* label, const wchar_t* glyph, uint32_t light, uint32_t dark, uint32_t bgLight,
                  uint32_t bgDark, uint8_t borderAlpha, bool busy) {
  StatusStyle s;
  s.label = label;
  s.glyph = glyph;
  s.accent = Pick(light, dark);
  s.background = Pick(bgLight, bgDark);
  s.border = s.accent;
  s.border.A = borderAlpha;
  s.busy = busy;
  return s;
}

}  // namespace

// State 2 has no case of its own: it and every unlisted number take the default branch, the only
// one that reads the stage. The two busy styles carry an empty glyph because StatusBanner draws a
// progress ring in its place.
StatusStyle App::StatusText(int32_t state, const std::wstring& stage) {
  switch (state) {
    case 0:
      return Style(L"Running", L"\xE768", 0x047857, 0x36D399, 0xD1FAE5, 0x0D2A1F, 64, false);
    case 1:
      return Style(L"Paused", L"\xE769", 0xB45309, 0xFBBD23, 0xFEF3C7, 0x2E2305, 64, false);
    case 3:
      return Style(L"Payment due", L"\xE8C7", 0xC2410C, 0xFB923C, 0xFFEDD5, 0x2A1505, 64, false);
    case 4:
      return Style(L"No GPUs", L"\xE7BA", 0xC2410C, 0xFB923C, 0xFFEDD5, 0x2A1505, 64, false);
    case 5:
      return Style(L"Deleting", L"", 0xDC2626, 0xF87272, 0xFEE2E2, 0x2A0F0F, 77, true);
    default: {
      auto s = Style(L"", L"", 0x1D4ED8, 0x60A5FA, 0xDBEAFE, 0x0D1A2E, 77, true);
      s.label = StageLabel(stage);
      return s;
    }
  }
}

// The text starts with a space because StatusBanner appends it directly to the label. A running
// time of 7,500 seconds gives " 2 h 05 m"; hours do not roll over into days, so 90,000 seconds
// gives " 25 h 00 m". Without the time that its state needs, the result is empty and the label
// stands alone.
std::wstring App::StatusTimeText(int32_t state, std::optional<int64_t> runningSince, std::optional<int64_t> retryAt) {
  int64_t now = NowUnix();
  if (state == 0 && runningSince) {
    // A start time ahead of the local clock counts as zero, so clock skew cannot show a negative
    // duration.
    int64_t e = now > *runningSince ? now - *runningSince : 0;
    wchar_t buf[64];
    std::swprintf(buf, 64, L" %lld h %02lld m", static_cast<long long>(e / 3600),
                  static_cast<long long>((e % 3600) / 60));
    return buf;
  }
  if (state == 4 && retryAt) return L" " + pelora::util::FormatCountdown(*retryAt, now);
  return {};
}

// Each call builds a new row and replaces the banner's child, so a label returned earlier is no
// longer on screen. The caller must keep the newest one, as NotifyWorkspaceReady does in
// bannerLabel.
Ref<xaml::TextBlock> App::StatusBanner(const Ref<xaml::Border>& banner, int32_t state,
                                       std::optional<int64_t> runningSince, std::optional<int64_t> retryAt,
                                       const std::wstring& stage) {
  auto style = StatusText(state, stage);
  banner->Background(Brush(style.background));
  banner->BorderBrush(Brush(style.border));
  auto row = make<xaml::StackPanel>();
  row->Orientation(xaml::Orientation::Horizontal);
  row->Spacing(6);
  row->VerticalAlignment(xaml::VerticalAlignment::Center);
  if (style.busy) {
    auto ring = make<xaml::ProgressRing>();
    ring->Width(12);
    ring->Height(12);
    ring->IsActive(true);
    ring->Foreground(Brush(style.accent));
    ring->VerticalAlignment(xaml::VerticalAlignment::Center);
    row->Children().Append(ring);
  } else {
    row->Children().Append(Icon(style.glyph, 11, style.accent));
  }
  auto label =
      Text(style.label + StatusTimeText(state, runningSince, retryAt), 11, style.accent, xaml::FontWeights::Medium);
  label->VerticalAlignment(xaml::VerticalAlignment::Center);
  row->Children().Append(label);
  banner->Child(row);
  return label;
}

// Handles any reported state, not just readiness. The files sync runs before the card lookup, so
// it also happens for a workspace without a card, while one listed in DeletingWorkspaces is left
// alone entirely.
void App::NotifyWorkspaceReady(const std::wstring& id, int32_t state, std::optional<std::wstring> stage) {
  if (DeletingWorkspaces.count(id)) return;
  SyncWorkspaceFiles(id, state);
  WorkspaceCardEntry* entry = nullptr;
  for (auto& e : WorkspaceCards)
    if (e.id == id) {
      entry = &e;
      break;
    }
  if (!entry) return;
  // This compares with the entry's previous state, so it must run before that state is
  // overwritten; a repeated report of state 0 then shows no second toast.
  if (state == 0 && entry->state != 0) ShowToast(L"Workspace ready", L"Your workspace is up and ready to stream.");
  int32_t old = entry->state;
  entry->state = state;
  // No stage means "unchanged" and keeps the stored one. Leaving state 2 clears it, so the next
  // start does not open with the last stage of the previous one.
  if (stage) entry->stage = std::move(*stage);
  if (state != 2) entry->stage.clear();
  // The banner is redrawn even when the state is the same, since the stage alone may have moved
  // on.
  if (entry->banner)
    entry->bannerLabel = StatusBanner(entry->banner, state, entry->runningSince, entry->retryAt, entry->stage);
  // The record must carry the new state before it is handed to BuildWorkstationActions below.
  entry->card.statusKind = state;
  if (old != state && entry->actionsRow && entry->actionsRow->Children().Size() > 0) {
    auto actions = BuildWorkstationActions(entry->card);
    xaml::Grid::SetColumn(actions, 0);
    // The action buttons are the row's first child; removing and inserting at index 0 leaves the
    // children after them in place.
    entry->actionsRow->Children().RemoveAt(0);
    entry->actionsRow->Children().InsertAt(0, actions);
  }
  // The save-environment slot follows the selected workspace only: another
  // workspace's change says nothing about the panel on show.
  if (old != state && EnvSaveSlot && id == SelectedWorkspaceId)
    EnvSaveSlot->Visibility(state == 1 || state == 4 ? xaml::Visibility::Collapsed : xaml::Visibility::Visible);
  // A state change of the workspace on show gives the polling of its apps a fresh 180 seconds and
  // loads them at once.
  if (old != state && id == SelectedWorkspaceId && CurrentPage == Page::Workspace) {
    AppsPollDeadline = pelora::platform::current_clock()->now() + std::chrono::seconds(180);
    LoadApps(nullptr);
  }
}

}  // namespace PeloraWindows::implementation
