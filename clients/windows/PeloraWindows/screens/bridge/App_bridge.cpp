// App's side of the command-line bridge: the SSH set-up run and its state,
// the tunnel change callback, opening an application through a tunnel, and
// the SSH access block at the end of the SSH keys card.
#include <thread>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/palette.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/ssh/cli_runner.h"
#include "PeloraWindows/ssh/setup.h"
#include "PeloraWindows/ssh/tunnels.h"
#include "platform/clipboard.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

IAsyncAction App::RunSshSetup() {
  ++Trace.sshSetupStarted;
  // The run in progress will report; a second press only rebuilds the page.
  if (SshSetupRunning) co_return;
  auto self = get_strong();
  SshSetupRunning = true;
  SshSetupState = 0;
  SshSetupMessage.clear();
  const std::wstring label = pelora::util::DeviceName();
  co_await pelora::platform::resume_background();
  // The token is read once this run has its turn among the command-line
  // runs, so a sign-out queued before it is not undone.
  const pelora::ssh::SetupResult result = pelora::ssh::SetUpSshWith(&pelora::ssh::StoredRefreshToken, label);
  auto ui = self->ResumeOnUi();
  co_await ui;
  self->SshSetupRunning = false;
  if (result.no_tool) {
    self->SshSetupState = 2;
  } else if (result.ok) {
    self->SshSetupState = 1;
  } else {
    self->SshSetupState = 3;
    self->SshSetupMessage = result.message;
  }
  if (self->CurrentPage == Page::Settings) self->BuildSettingsPage();
}

void App::WatchAppTunnels() {
  // Sign-outs (also the one a refused refresh makes) sign the command-line
  // program out after any set-up under way.
  pelora::auth::SetCliLogout([] { pelora::ssh::LogOutCli(); });
  if (pelora::ssh::LogoutPendingNow()) std::thread([] { pelora::ssh::RetryPendingLogout(); }).detach();
  std::weak_ptr<App> weak = get_weak();
  DispatcherQueue queue = UiDispatcher;
  pelora::ssh::AppTunnels::Instance().SetOnChanged([weak, queue] {
    // Called on whatever thread changed a record: only posts.
    if (!queue) return;
    queue.TryEnqueue([weak] {
      auto app = weak.lock();
      if (!app) return;
      try {
        app->RefreshAppStrips();
      } catch (...) {
        pelora::platform::log_current_exception(L"bridge: tunnels changed");
        // Returned to the platform; nothing is shown.
      }
    });
  });
}

void App::CloseAllTunnels() {
  ++Trace.tunnelsClosed;
  pelora::ssh::AppTunnels::Instance().CloseAll();
}

Ref<xaml::ContentDialog> App::SshSetupDialog(const std::wstring& appName) {
  auto d = make<xaml::ContentDialog>();
  if (RootGrid) d->XamlRoot(RootGrid->XamlRoot());
  d->RequestedTheme(g_light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
  d->Title(xaml::box_value(std::wstring(L"Set up SSH access first")));
  auto body = make<xaml::StackPanel>();
  body->Spacing(10);
  auto first = make<xaml::TextBlock>();
  first->Text(L"This computer needs a key registered before " + appName +
              L" can open here. Pelora can add one now \u2014 nothing to paste.");
  first->TextWrapping(xaml::TextWrapping::Wrap);
  first->Foreground(Brush(TextColor()));
  body->Children().Append(first);
  auto second = Text(L"The key belongs to this computer alone, and you can remove it in Settings \u2192 SSH keys.", 12,
                     Pick(0x5A5247, 0xA3A3A3), xaml::FontWeights::Normal);
  second->TextWrapping(xaml::TextWrapping::Wrap);
  body->Children().Append(second);
  d->Content(body);
  d->PrimaryButtonText(L"Set up access");
  d->CloseButtonText(L"Cancel");
  d->DefaultButton(xaml::ContentDialogButton::Primary);
  StyleAccentButton(d);
  return d;
}

fire_and_forget App::OpenAppTunnel(pelora::ssh::KnownApp app, std::wstring workspaceId, std::wstring machine) {
  auto self = get_strong();
  try {
    auto& tunnels = pelora::ssh::AppTunnels::Instance();
    if (pelora::ssh::ConfiguredHosts().empty() && pelora::ssh::CliBusy()) {
      // A set-up under way may be writing the hosts right now: wait for it
      // (off the UI thread), then look again.
      co_await pelora::platform::resume_background();
      pelora::ssh::WaitForCliIdle();
      auto back = self->ResumeOnUi();
      co_await back;
    }
    if (!pelora::ssh::ConfiguredHosts().empty()) {
      tunnels.Open(app, workspaceId, machine);
      co_return;
    }
    auto answer = co_await ShowDialogAsync(self->SshSetupDialog(app.name));
    if (answer != xaml::ContentDialogResult::Primary) co_return;
    const std::wstring label = pelora::util::DeviceName();
    co_await pelora::platform::resume_background();
    // Runs in turn with any other set-up, so ssh_config is written by one at a time.
    const pelora::ssh::SetupResult result = pelora::ssh::SetUpSshWith(&pelora::ssh::StoredRefreshToken, label);
    auto ui = self->ResumeOnUi();
    co_await ui;
    if (!result.ok || pelora::ssh::ConfiguredHosts().empty()) {
      std::wstring message = result.no_tool ? L"This build has no command-line tool." : result.message;
      if (message.empty()) message = L"The setup tool reported a failure.";
      self->ShowInfo(L"Could not set up SSH access", message);
      co_return;
    }
    tunnels.Open(app, workspaceId, machine);
  } catch (...) {
    pelora::platform::log_current_exception(L"bridge: open app tunnel");
    // Returned to the platform; nothing is shown.
  }
}

namespace {

// A titled row with a grey note and a control at its right edge, as the
// Settings page's rows are laid out.
Ref<xaml::Grid> TailRow(const std::wstring& title, const std::wstring& note, const Ref<xaml::UIElement>& control) {
  auto grid = make<xaml::Grid>();
  grid->ColumnSpacing(16);
  grid->AddColumn(xaml::GridLengthStar());
  grid->AddColumn(xaml::GridLengthAuto());
  auto texts = make<xaml::StackPanel>();
  texts->Spacing(2);
  texts->VerticalAlignment(xaml::VerticalAlignment::Center);
  // Both lines wrap: beside the control in a narrow card the heading takes
  // a second line rather than losing its end.
  auto t = Text(title, 14, TextColor(), xaml::FontWeights::SemiBold);
  t->TextWrapping(xaml::TextWrapping::Wrap);
  texts->Children().Append(t);
  auto n = Text(note, 12, MutedText(), xaml::FontWeights::Normal);
  n->TextWrapping(xaml::TextWrapping::Wrap);
  texts->Children().Append(n);
  grid->Children().Append(texts);
  xaml::Grid::SetColumn(texts, 0);
  if (auto fe = xaml::as<xaml::FrameworkElement>(control)) fe->VerticalAlignment(xaml::VerticalAlignment::Center);
  grid->Children().Append(control);
  xaml::Grid::SetColumn(control, 1);
  return grid;
}

std::wstring WebsiteDomain() {
  std::wstring base = pelora::util::WebsiteBase();
  if (auto p = base.find(L"://"); p != std::wstring::npos) base.erase(0, p + 3);
  if (auto slash = base.find(L'/'); slash != std::wstring::npos) base.resize(slash);
  return base;
}

}  // namespace

void App::SshSetupPressed() {
  auto run = RunSshSetup();
  (void)run;  // runs on its own
  if (CurrentPage == Page::Settings) BuildSettingsPage();
}

Ref<xaml::FrameworkElement> App::BuildTerminalTail() {
  // Other areas' screen tests read the call record.
  Trace.calls.push_back(L"BuildTerminalTail");
  auto panel = make<xaml::StackPanel>();
  panel->Spacing(12);
  const Color body = Pick(0x5A5247, 0xA3A3A3);
  const Color note = Pick(0x7A7163, 0x717171);
  auto text = [&](const std::wstring& s, double size, Color c) {
    auto t = Text(s, size, c, xaml::FontWeights::Normal);
    t->TextWrapping(xaml::TextWrapping::Wrap);
    return t;
  };
  std::weak_ptr<App> weak = get_weak();
  auto setupButton = [&](const std::wstring& label) {
    auto b = SecondaryButton(label);
    b->Click([weak](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      if (auto app = weak.lock()) try {
          app->SshSetupPressed();
        } catch (...) {
          pelora::platform::log_current_exception(L"bridge: ssh setup");
        }
    });
    return b;
  };
  switch (SshSetupState) {
    case 0: {
      auto row = make<xaml::StackPanel>();
      row->Orientation(xaml::Orientation::Horizontal);
      row->Spacing(10);
      auto ring = make<xaml::ProgressRing>();
      ring->IsActive(true);
      ring->Width(16);
      ring->Height(16);
      ring->Foreground(Brush(Hex(0xD7263D)));
      ring->VerticalAlignment(xaml::VerticalAlignment::Center);
      row->Children().Append(ring);
      auto t = Text(L"Setting this PC up", 13, body, xaml::FontWeights::Normal);
      t->VerticalAlignment(xaml::VerticalAlignment::Center);
      row->Children().Append(t);
      panel->Children().Append(row);
      break;
    }
    case 1: {
      const auto hosts = pelora::ssh::ConfiguredHosts();
      if (hosts.empty()) {
        panel->Children().Append(text(L"This PC has a key of its own.", 13, body));
      } else {
        panel->Children().Append(text(L"This PC has a key of its own. Connect to a workspace by its name:", 13, body));
        auto list = make<xaml::StackPanel>();
        list->Spacing(6);
        for (size_t i = 0; i < hosts.size() && i < 3; ++i)
          list->Children().Append(CodeBlock(L"ssh " + hosts[i], false));
        if (hosts.size() > 3)
          list->Children().Append(
              text(L"and " + std::to_wstring(hosts.size() - 3) + L" more in .pelora\\ssh_config", 12, note));
        panel->Children().Append(list);
      }
      const std::wstring command = pelora::ssh::PathCommand();
      auto copy = SecondaryButton(L"Copy");
      copy->Click([command](const Ref<xaml::Object>& sender, const xaml::RoutedEventArgs&) {
        try {
          pelora::platform::DataPackage package;
          package.SetText(command);
          pelora::platform::Clipboard::SetContent(package);
          if (auto b = xaml::as<xaml::Button>(sender)) b->Content(xaml::box_value(std::wstring(L"Copied")));
        } catch (...) {
          pelora::platform::log_current_exception(L"bridge: copy command");
          // The clipboard refused: the label stays "Copy".
        }
      });
      panel->Children().Append(TailRow(L"The pelora command", L"Optional. ssh works without it.", copy));
      panel->Children().Append(CodeBlock(command, false));
      panel->Children().Append(
          text(L"Written on this PC: .pelora\\id_ed25519, .pelora\\ssh_config, and one Include line in .ssh\\config.",
               12, note));
      panel->Children().Append(
          TailRow(L"Refresh", L"Run after creating, renaming or deleting a workspace.", setupButton(L"Refresh")));
      break;
    }
    case 2:
      panel->Children().Append(
          text(L"This build carries no command-line tool. Download it from " + WebsiteDomain() + L".", 13, body));
      break;
    case 3: {
      panel->Children().Append(text(L"This PC has no key of its own yet. Paste one above, or try again.", 13, body));
      panel->Children().Append(text(SshSetupMessage.empty() ? std::wstring(L"Setup failed.") : SshSetupMessage, 12,
                                    Pick(0xDC2626, 0xF87272)));
      auto again = setupButton(L"Try again");
      again->HorizontalAlignment(xaml::HorizontalAlignment::Left);
      panel->Children().Append(again);
      break;
    }
    default:
      break;
  }
  return panel;
}

}  // namespace PeloraWindows::implementation
