// What is known of a connection that failed, as a title and a card of
// "label: value" lines in a fixed-width, selectable text a user can copy into
// a support request; and the connecting screen's busy indicator.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/paths.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

void App::ConnectionDetailRow(std::wstring& text, const std::wstring& label, const std::wstring& value) {
  text += label;
  text += L": ";
  text += value.empty() ? std::wstring(L"\u2014") : value;
  text += L'\n';
}

void App::ShowConnectionDetails(const Ref<xaml::StackPanel>& target, const std::wstring& title,
                                const std::wstring& step, const std::wstring& reason) {
  if (!target) return;
  // The connect road's tests wait for its outcome by this record.
  Trace.calls.push_back(L"ShowConnectionDetails " +
                        std::wstring(target == ConnectingStatusArea ? L"connecting" : L"stream") + L" " + title +
                        L" | " + step + L" | " + reason);
  // The user can leave either screen from here: the stream screen's
  // toolbar holds its Disconnect, the connecting screen's back bar its Back.
  if (target == StreamStatusArea && StreamToolbar) StreamToolbar->Visibility(xaml::Visibility::Visible);
  if (target == ConnectingStatusArea && ConnectingBackBar) ConnectingBackBar->Visibility(xaml::Visibility::Visible);
  target->Children().Clear();
  target->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  target->VerticalAlignment(xaml::VerticalAlignment::Center);

  auto heading = Text(title, 16, TextColor(), xaml::FontWeights::SemiBold);
  heading->HorizontalAlignment(xaml::HorizontalAlignment::Center);
  heading->TextAlignment(xaml::TextAlignment::Center);
  heading->TextWrapping(xaml::TextWrapping::NoWrap);
  target->Children().Append(heading);

  std::wstring details;
  ConnectionDetailRow(details, L"Workspace", StreamWorkspaceId);
  ConnectionDetailRow(details, L"Region", StreamRegion.empty() ? std::wstring(L"(default)") : StreamRegion);
  ConnectionDetailRow(details, L"Orchestrator", pelora::orchestrator::ApiBaseForRegion(StreamRegion));
  ConnectionDetailRow(details, L"Host", StreamHostAddress);
  if (!StreamHostAddress.empty()) {
    ConnectionDetailRow(details, L"HTTP", StreamHostAddress + L":" + std::to_wstring(HostHttpPort));
    ConnectionDetailRow(details, L"HTTPS", StreamHostAddress + L":" + std::to_wstring(HostHttpsPort));
  }
  ConnectionDetailRow(details, L"Step", step);
  ConnectionDetailRow(details, L"Reason", reason);

  auto card = Card();
  card->Padding({16, 16, 16, 16});
  card->MaxWidth(620);
  card->Margin({0, 12, 0, 0});
  auto body = Text(details, 12, Pick(0x5A5247, 0xA3A3A3));
  body->FontFamily(kMonoFont);
  body->IsTextSelectionEnabled(true);
  body->TextWrapping(xaml::TextWrapping::Wrap);
  body->TextAlignment(xaml::TextAlignment::Left);
  card->Child(body);
  target->Children().Append(card);
}

void App::ShowConnectingStatus(const std::wstring& text) {
  if (!ConnectingStatusArea) return;
  if (ConnectingBackBar) ConnectingBackBar->Visibility(xaml::Visibility::Collapsed);
  ConnectingStatusArea->Children().Clear();
  ConnectingStatusArea->Children().Append(BuildBusyIndicator(text));
}

}  // namespace PeloraWindows::implementation
