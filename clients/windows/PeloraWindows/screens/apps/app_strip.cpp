// The app strip of a machine card: one row per application tunnel of that
// machine (installing, starting, open, failed), with the actions that fit.
// A strip keeps no state: every fill rebuilds its rows from a copy of the
// tunnel registry's records.
#include <algorithm>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/palette.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/ssh/tunnels.h"
#include "platform/clipboard.h"
#include "platform/debug.h"
#include "platform/launcher.h"
#include "platform/uri.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using pelora::ssh::AppTunnel;
using pelora::ssh::AppTunnels;
using pelora::ssh::AppTunnelState;
using xaml::make;

namespace {

// Actions of a row run from a click: nothing they raise reaches the platform.
void Quietly(const std::function<void()>& action) {
  // The log call reads the exception in flight, so it has to stay inside the catch block. The row
  // itself shows nothing of the failure.
  try {
    action();
  } catch (...) {
    pelora::platform::log_current_exception(L"apps: row action");
  }
}

void CopyText(const std::wstring& text) {
  pelora::platform::DataPackage package;
  package.SetText(text);
  pelora::platform::Clipboard::SetContent(package);
}

void LaunchAddress(const std::wstring& url) {
  // Only the forwarded local port is ever opened from a row.
  if (!pelora::ssh::IsLocalTunnelUrl(url)) return;
  auto op = pelora::platform::Launcher::LaunchUriAsync(pelora::platform::Uri(url));
  (void)op;  // not awaited; its result is ignored
}

// The strips hold their panels weakly, so a panel expires once its card is gone, and no card has
// to unregister itself.
void PruneStrips(std::vector<App::AppStripPanel>& strips) {
  std::erase_if(strips, [](const App::AppStripPanel& s) { return s.panel.expired(); });
}

}  // namespace

// Records where a machine's strip is drawn but does not fill it; the rows come with a FillAppStrip
// for the same panel or with the next RefreshAppStrips. A panel registered twice would be filled
// twice per refresh.
void App::RegisterAppStrip(const std::wstring& workspaceId, const std::wstring& machine,
                           const Ref<xaml::Panel>& panel) {
  PruneStrips(AppStripPanels);
  AppStripPanels.push_back({workspaceId, machine, panel});
}

void App::RefreshAppStrips() {
  PruneStrips(AppStripPanels);
  // A copy: a fill may register or drop strips while this walks them.
  const auto strips = AppStripPanels;
  // The copied entries are still weak, so a panel dropped by an earlier fill is skipped here, and
  // lock keeps a live one alive while it is being filled.
  for (const auto& s : strips)
    if (auto panel = s.panel.lock()) FillAppStrip(s.workspaceId, s.machine, panel);
}

// Shows the tunnels of one machine in the panel, replacing what it held. The state of a tunnel
// picks its row: AppStripOpen for an open one, AppStripProgress for the others, with failed set
// when it could not be opened.
void App::FillAppStrip(const std::wstring& workspaceId, const std::wstring& machine, const Ref<xaml::Panel>& panel) {
  if (!panel) return;
  // Registrations of discarded cards go as new ones are made.
  PruneStrips(AppStripPanels);
  panel->Children().Clear();
  const auto tunnels = AppTunnels::Instance().List(AppTunnels::Key(workspaceId, machine));
  bool anyOpen = false;
  for (const auto& t : tunnels) {
    Ref<xaml::Border> row;
    switch (t.state) {
      case AppTunnelState::Installing:
        row = AppStripProgress(workspaceId, machine, t,
                               L"Installing " + t.installing + (t.download.empty() ? L"" : L" \u00B7 ~" + t.download),
                               L"First run only. On a cold machine this takes tens of minutes.", false);
        break;
      case AppTunnelState::Starting:
        row = AppStripProgress(workspaceId, machine, t, L"Starting " + t.name,
                               L"It loads the whole CUDA stack first \u2014 about three minutes.", false);
        break;
      case AppTunnelState::Open:
        row = AppStripOpen(workspaceId, machine, t);
        anyOpen = true;
        break;
      case AppTunnelState::Failed:
        row = AppStripProgress(workspaceId, machine, t, t.name + L" could not be opened", t.message, true);
        break;
      default:
        break;
    }
    // A state the switch does not know leaves the row null, and a null must not be appended.
    if (row) panel->Children().Append(row);
  }
  // The reminder is added once below all rows, however many tunnels are open.
  if (anyOpen) {
    auto keep =
        Text(L"Keep Pelora running to stay connected.", 11, Pick(0x5A5247, 0xA3A3A3), xaml::FontWeights::Normal);
    keep->TextWrapping(xaml::TextWrapping::NoWrap);
    panel->Children().Append(keep);
  }
  // With no tunnels the panel is collapsed rather than just left empty, so it takes no room in the
  // card's layout.
  panel->Visibility(tunnels.empty() ? xaml::Visibility::Collapsed : xaml::Visibility::Visible);
}

// The star column takes the width that the buttons in the auto column leave over.
Ref<xaml::Grid> App::AppStripLayout() {
  auto grid = make<xaml::Grid>();
  grid->AddColumn(xaml::GridLengthStar());
  grid->AddColumn(xaml::GridLengthAuto());
  return grid;
}

Ref<xaml::Border> App::AppStripRow(const Ref<xaml::UIElement>& content, bool failed) {
  auto row = make<xaml::Border>();
  const Color red = Pick(0xDC2626, 0xF87272);
  if (failed) {
    row->Background(Tint(red, 30));
    row->BorderBrush(Tint(red, 90));
  } else {
    row->Background(Brush(Pick(0xFBFAF5, 0x222222)));
    row->BorderBrush(Brush(Pick(0xE6DFCC, 0x383838)));
  }
  row->BorderThickness(xaml::ThicknessUniform(1));
  row->CornerRadius(xaml::CornerRadiusUniform(12));
  row->Padding({14, 10, 10, 10});
  row->Child(content);
  return row;
}

// The button shows a glyph and no text, so the tooltip is its one visible explanation. The action
// runs through Quietly, which keeps its exceptions out of the click event.
Ref<xaml::Button> App::AppStripIconButton(const std::wstring& glyph, const std::wstring& toolTip,
                                          std::function<void()> action) {
  const Color muted = Pick(0x5A5247, 0xA3A3A3);
  auto b = make<xaml::Button>();
  b->Content(Icon(glyph, 13, muted));
  b->Padding(xaml::ThicknessUniform(5));
  b->CornerRadius(xaml::CornerRadiusUniform(6));
  b->BorderThickness(xaml::ThicknessUniform(0));
  b->VerticalAlignment(xaml::VerticalAlignment::Center);
  const Color clear = Rgba(0, 0, 0, 0);
  SetButtonColors(b, clear, clear, Pick(0xE6DFCC, 0x383838), muted, clear);
  xaml::ToolTipService::SetToolTip(b, toolTip);
  b->Click([action = std::move(action)](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    // Calling an empty std::function would throw, so a button without an action does nothing.
    if (action) Quietly(action);
  });
  return b;
}

// Builds the row of a working tunnel: name and local address at the left, then the copy, reopen
// and close buttons.
Ref<xaml::Border> App::AppStripOpen(const std::wstring& workspaceId, const std::wstring& machine,
                                    const AppTunnel& tunnel) {
  auto grid = AppStripLayout();
  const Color muted = Pick(0x5A5247, 0xA3A3A3);
  auto info = make<xaml::StackPanel>();
  info->Orientation(xaml::Orientation::Horizontal);
  info->Spacing(10);
  info->VerticalAlignment(xaml::VerticalAlignment::Center);
  auto globe = Icon(L"\uE774", 13, muted);
  globe->VerticalAlignment(xaml::VerticalAlignment::Center);
  info->Children().Append(globe);
  auto name = Text(tunnel.name, 13, TextColor(), xaml::FontWeights::SemiBold);
  name->VerticalAlignment(xaml::VerticalAlignment::Center);
  info->Children().Append(name);
  auto address = Text(tunnel.address, 13, muted, xaml::FontWeights::Normal);
  address->FontFamily(L"Cascadia Mono");
  address->VerticalAlignment(xaml::VerticalAlignment::Center);
  info->Children().Append(address);
  grid->Children().Append(info);
  xaml::Grid::SetColumn(info, 0);

  auto buttons = make<xaml::StackPanel>();
  buttons->Orientation(xaml::Orientation::Horizontal);
  buttons->Spacing(2);
  buttons->VerticalAlignment(xaml::VerticalAlignment::Center);
  // The handlers run long after the fill, when the list that tunnel refers into is gone, so they
  // capture copies of its texts. Capturing tunnel itself would leave them with a dangling
  // reference.
  const std::wstring addressText = tunnel.address, url = tunnel.url, appId = tunnel.app_id;
  const auto key = AppTunnels::Key(workspaceId, machine);
  buttons->Children().Append(
      AppStripIconButton(L"\uE8C8", L"Copy the address", [addressText] { CopyText(addressText); }));
  buttons->Children().Append(AppStripIconButton(L"\uE8A7", L"Open the tab again", [url] { LaunchAddress(url); }));
  // The tunnel is named by machine key and app id, not by a pointer to its record. The click does
  // not remove the row; it goes when the strip is next filled without this tunnel.
  buttons->Children().Append(AppStripIconButton(L"\uE711", L"Close the connection",
                                                [key, appId] { AppTunnels::Instance().Close(key, appId); }));
  grid->Children().Append(buttons);
  xaml::Grid::SetColumn(buttons, 1);
  return AppStripRow(grid, false);
}

// Serves the installing, starting and failed states. With failed set, a warning icon replaces the
// ring, the title turns red and a "Try again" button comes before the stop button.
Ref<xaml::Border> App::AppStripProgress(const std::wstring& workspaceId, const std::wstring& machine,
                                        const AppTunnel& tunnel, const std::wstring& title, const std::wstring& note,
                                        bool failed) {
  // The texts beside the buttons, at the right; in a card too narrow to
  // leave the texts room for a readable line, the buttons move under them.
  auto row = make<BesideOrBelow>();
  row->MinFirst = 180;
  row->Gap = 10;
  const Color muted = Pick(0x5A5247, 0xA3A3A3);
  const Color red = Pick(0xDC2626, 0xF87272);
  // The indicator keeps its width and the texts take the rest, so the note
  // wraps within what is left beside the buttons (a horizontal stack would
  // measure it at its whole length and cut it under them).
  auto info = make<xaml::Grid>();
  info->ColumnSpacing(10);
  info->AddColumn(xaml::GridLengthAuto());
  info->AddColumn(xaml::GridLengthStar());
  // Typed as the common base, because it holds either an icon or a progress ring and both are
  // placed the same way.
  Ref<xaml::FrameworkElement> indicator;
  if (failed) {
    indicator = Icon(L"\uE7BA", 13, red);
  } else {
    auto ring = make<xaml::ProgressRing>();
    ring->IsActive(true);
    ring->Width(14);
    ring->Height(14);
    ring->Foreground(Brush(muted));
    indicator = ring;
  }
  indicator->VerticalAlignment(xaml::VerticalAlignment::Center);
  info->Children().Append(indicator);
  auto texts = make<xaml::StackPanel>();
  texts->Spacing(2);
  texts->VerticalAlignment(xaml::VerticalAlignment::Center);
  auto titleText = Text(title, 13, failed ? red : TextColor(), xaml::FontWeights::SemiBold);
  // The title stays on one line and is cut with an ellipsis, while the note below wraps, so a long
  // failure message can still be read in full.
  titleText->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  texts->Children().Append(titleText);
  auto noteText = Text(note, 11, muted, xaml::FontWeights::Normal);
  noteText->TextWrapping(xaml::TextWrapping::Wrap);
  texts->Children().Append(noteText);
  xaml::Grid::SetColumn(texts, 1);
  info->Children().Append(texts);
  row->Children().Append(info);

  auto buttons = make<xaml::StackPanel>();
  buttons->Orientation(xaml::Orientation::Horizontal);
  buttons->Spacing(4);
  buttons->VerticalAlignment(xaml::VerticalAlignment::Center);
  const auto key = AppTunnels::Key(workspaceId, machine);
  const std::wstring appId = tunnel.app_id;
  if (failed) {
    auto again = SecondaryButton(L"Try again");
    // The button keeps its click handler alive, so a strong reference here would let a row hold on
    // to the whole App. A click after App is gone does nothing.
    std::weak_ptr<App> weak = get_weak();
    // The id and name are copied out now, so a retry does not depend on the failed tunnel's record
    // still being there.
    const pelora::ssh::KnownApp app{tunnel.app_id, tunnel.name};
    again->Click([weak, app, workspaceId, machine](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      if (auto self = weak.lock()) Quietly([&] { self->OpenAppTunnel(app, workspaceId, machine); });
    });
    buttons->Children().Append(again);
  }
  // This button is there while installing or starting and after a failure, and makes the same
  // Close call as the one in an open row.
  buttons->Children().Append(
      AppStripIconButton(L"\uE711", L"Stop", [key, appId] { AppTunnels::Instance().Close(key, appId); }));
  row->Children().Append(buttons);
  return AppStripRow(row, failed);
}

}  // namespace PeloraWindows::implementation
