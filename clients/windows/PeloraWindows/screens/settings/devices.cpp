// The signed-in devices at the foot of the security card: the page load
// (which also learns the two-factor state), the rows, revoking one session
// and signing out everywhere.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/analytics.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/auth/user_pool.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/settings/account_texts.h"
#include "PeloraWindows/screens/settings/settings_kit.h"
#include "platform/clock.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using namespace settings_kit;
using xaml::make;

// Keeps the device list in step with the service by redrawing it whole from a fresh session list,
// both on page load and after a revoke. LoadSessions first gets an access token for the two-factor
// query, then fetches the sessions and hands them to PopulateDevices, whose buttons start
// RevokeSession and ConfirmSignOutAll. Each request can outlive the page, so the coroutines return
// to the UI thread and check CurrentPage and the host panel before drawing into it.
// ConfirmSignOutAll redraws nothing, since it ends this device's session too.
fire_and_forget App::LoadSessions() {
  auto self = get_strong();
  settings_kit::TaskCount counted(*this);
  try {
    auto auth = Auth;
    if (!auth) co_return;
    const std::wstring token = co_await auth->GetAccessTokenAsync();
    co_await ResumeOnUi();
    // Checked before the token, so a user who has already moved to another page is not pulled to
    // the sign-in screen by this load.
    if (CurrentPage != Page::Settings) co_return;
    if (token.empty()) {
      ShowSignIn();
      co_return;
    }
    // Federated sign-ins skip the two-factor query, and so does a page without a host for the
    // result. The device list below is loaded either way.
    if (!auth->Federated && TwoFactorHost) {
      const bool on = co_await pelora::auth::GetTotpEnabledAsync(token);
      co_await ResumeOnUi();
      // Tested again because the page can change during the query; the check before it no longer
      // proves anything.
      if (CurrentPage == Page::Settings && TwoFactorHost) PopulateTwoFactor(on);
    }
    pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), ApiTokenSource());
    const auto sessions = pelora::orchestrator::ParseDeviceSessions(co_await client.ListSessionsAsync());
    co_await ResumeOnUi();
    if (CurrentPage == Page::Settings && DevicesHost) PopulateDevices(sessions);
  } catch (...) {
    pelora::platform::log_current_exception(L"settings: load sessions");
  }
}

// Clears the host and rebuilds the header and rows, so repeated calls do not pile up. An empty
// list gives the header without its button, plus one line of text.
void App::PopulateDevices(const std::vector<pelora::orchestrator::DeviceSession>& sessions) {
  if (!DevicesHost) return;
  DevicesHost->Children().Clear();
  std::weak_ptr<App> weak = get_weak();
  auto header = make<xaml::Grid>();
  header->ColumnSpacing(16);
  header->AddColumn(xaml::GridLengthStar(1));
  header->AddColumn(xaml::GridLengthAuto());
  auto title = Text(L"Active devices", 14, TextColor(), xaml::FontWeights::Medium);
  title->VerticalAlignment(xaml::VerticalAlignment::Center);
  header->Children().Append(title);
  if (!sessions.empty()) {
    auto all = QuietButton(L"Sign out all");
    all->HorizontalAlignment(xaml::HorizontalAlignment::Right);
    all->Click([weak](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      if (auto app = weak.lock()) app->ConfirmSignOutAll();
    });
    xaml::Grid::SetColumn(all, 1);
    header->Children().Append(all);
  }
  DevicesHost->Children().Append(header);
  if (sessions.empty()) {
    DevicesHost->Children().Append(Text(L"No active sessions.", 13, MutedText()));
    return;
  }
  // Read once, so that all rows measure their last activity against the same moment.
  const int64_t now = pelora::platform::current_clock()->unix_seconds();
  for (const auto& s : sessions) {
    auto row = make<xaml::Grid>();
    row->ColumnSpacing(12);
    row->AddColumn(xaml::GridLengthAuto());
    row->AddColumn(xaml::GridLengthStar(1));
    row->AddColumn(xaml::GridLengthAuto());
    auto icon = Icon(pelora::util::DeviceGlyph(s.platform), 16, MutedText());
    icon->VerticalAlignment(xaml::VerticalAlignment::Center);
    row->Children().Append(icon);
    auto texts = make<xaml::StackPanel>();
    texts->Spacing(1);
    texts->VerticalAlignment(xaml::VerticalAlignment::Center);
    // A narrow box trims a row's lines with an ellipsis rather than cut them.
    auto name = Text(pelora::util::DeviceRowName(s.label), 14, TextColor(), xaml::FontWeights::Medium);
    name->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
    texts->Children().Append(name);
    auto seen = Text(pelora::util::DeviceActivityText(s.last_seen, now), 13, MutedText());
    seen->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
    texts->Children().Append(seen);
    xaml::Grid::SetColumn(texts, 1);
    row->Children().Append(texts);
    // Declared as the common base type because the last column holds either a chip or a button,
    // and both get the same alignment and column below.
    Ref<xaml::FrameworkElement> end;
    // The current device gets a chip in place of a Revoke button; from this card it is signed out
    // only through "Sign out all".
    if (s.current) {
      end = GreenChip(L"This device");
    } else {
      auto revoke = QuietButton(L"Revoke");
      // The handler runs after the sessions vector may be gone, so it captures a copy of the id,
      // not a reference into the row's record.
      const std::wstring id = s.id;
      revoke->Click([weak, id](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
        if (auto app = weak.lock()) app->RevokeSession(id);
      });
      end = revoke;
    }
    end->VerticalAlignment(xaml::VerticalAlignment::Center);
    xaml::Grid::SetColumn(end, 2);
    row->Children().Append(end);
    DevicesHost->Children().Append(row);
  }
}

// Takes the id by value because the coroutine outlives the click handler that called it; a
// reference could dangle after the first co_await.
fire_and_forget App::RevokeSession(std::wstring id) {
  auto self = get_strong();
  settings_kit::TaskCount counted(*this);
  try {
    pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), ApiTokenSource());
    const auto result = co_await client.RevokeSessionAsync(id);
    co_await ResumeOnUi();
    // A refusal is said: the list drawn next still shows that device.
    if (result != pelora::orchestrator::Ok)
      ShowError(L"Couldn't revoke", pelora::util::FromUtf8(pelora::util::CouldntTryAgain("sign out that device")));
    // The list is fetched again whether or not the revoke worked, so the rows show what the
    // service reports instead of assuming that the device is gone.
    const auto sessions = pelora::orchestrator::ParseDeviceSessions(co_await client.ListSessionsAsync());
    co_await ResumeOnUi();
    if (CurrentPage == Page::Settings && DevicesHost) PopulateDevices(sessions);
  } catch (...) {
    pelora::platform::log_current_exception(L"settings: revoke session");
  }
}

// Asks first, and anything but the primary button ends it with nothing changed. After that the
// local sign-out follows even if the service returns a failure, and only the message at the end
// depends on the result.
fire_and_forget App::ConfirmSignOutAll() {
  auto self = get_strong();
  settings_kit::TaskCount counted(*this);
  try {
    auto dialog = ConfirmDialog(*this, L"Sign out all devices?",
                                L"This signs you out everywhere, including this device.", L"Sign out all");
    if (co_await ShowDialogAsync(dialog) != xaml::ContentDialogResult::Primary) co_return;
    TrackEvent(L"sign_out");
    // The event is queued and sent before the sessions are ended, while there is still a sign-in
    // to send it with.
    co_await pelora::analytics::FlushAsync();
    co_await ResumeOnUi();
    pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), ApiTokenSource());
    const auto result = co_await client.SignOutAllSessionsAsync();
    co_await ResumeOnUi();
    // This program signs out whatever the service said.
    ClearWatchers();
    SignOutSession();
    ShowSignIn();
    // Shown after ShowSignIn, so the message comes up over the page the user ends on.
    if (result != pelora::orchestrator::Ok)
      ShowError(L"Couldn't sign out other devices",
                L"This device is signed out. The others stay signed in: sign in and try again.");
  } catch (...) {
    pelora::platform::log_current_exception(L"settings: sign out all");
  }
}

}  // namespace PeloraWindows::implementation
