// The Settings page: its frame, the order of its eight sections, the layout
// builders every settings box uses, and the loads a build starts.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/app/update.h"
#include "PeloraWindows/auth/auth_session.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

void App::BuildSettingsPage() {
  Trace.pagesBuilt.push_back(L"settings");
  auto page = make<xaml::StackPanel>();
  page->Spacing(24);
  page->Padding({40, 32, 40, 40});
  page->Children().Append(PageHeader(L"Settings", L"Profile and account"));

  const bool federated = Auth && Auth->Federated;
  auto sections = make<xaml::StackPanel>();
  sections->Spacing(24);
  struct Row {
    const wchar_t* title;
    const wchar_t* password;
    const wchar_t* federated;  // null: the same for both kinds of account
    std::function<Ref<xaml::UIElement>()> build;
  };
  // Built in this order: the holders a card sets are in place before the
  // loads below start.
  const Row rows[] = {
      {L"Profile", L"Your name, email, and photo.", L"Managed by your sign-in provider",
       [this] { return BuildProfileCard(); }},
      {L"Appearance", L"How this app looks.", nullptr, [this] { return BuildAppearanceCard(); }},
      {L"Security", L"Password, two-factor, and signed-in devices.", L"Devices signed in to your account.",
       [this] { return BuildSecurityCard(); }},
      {L"SSH keys", L"Open a shell on a workspace, at a name that never changes.", nullptr,
       [this] { return BuildSSHKeysCard(); }},
      {L"Connect an assistant", L"Run Pelora from Claude or ChatGPT.", nullptr,
       [this] { return BuildConnectAssistantCard(); }},
      {L"Job emails", L"Which job endings we write to you about.", nullptr, [this] { return BuildJobEmailsCard(); }},
      {L"Usage analytics", L"What this app tells us about how you use it.", nullptr,
       [this] { return BuildAnalyticsCard(); }},
      {L"Delete account", L"Removes your account and everything only you use, for good", nullptr,
       [this] { return BuildDeleteCard(); }},
  };
  for (const Row& row : rows) {
    const wchar_t* description = federated && row.federated ? row.federated : row.password;
    sections->Children().Append(SettingsSection(row.title, description, row.build()));
  }
  page->Children().Append(sections);

  std::wstring version = pelora::util::FromUtf8(pelora::update::CurrentVersion());
  auto line = Text(L"Pelora " + (version.empty() ? std::wstring(L"dev") : version), 12, FaintText());
  line->Margin({0, 24, 0, 0});
  page->Children().Append(line);
  MountPage(page);

  LoadSessions();
  LoadSSHKeys();
  LoadJobEmails();
  CheckAccountDeletion();
}

Ref<xaml::Grid> App::SettingsSection(const std::wstring& title, const std::wstring& description,
                                     const Ref<xaml::UIElement>& content) {
  auto grid = make<xaml::Grid>();
  grid->ColumnSpacing(40);
  // The titles take 260 where the page has room for it and give way in a
  // narrow window, so the box keeps the room its rows need.
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->ColumnDefinitions()[0]->MaxWidth = 260;
  grid->ColumnDefinitions()[0]->MinWidth = 140;
  grid->AddColumn(xaml::GridLengthStar(2));
  auto left = make<xaml::StackPanel>();
  left->Spacing(6);
  auto t = Text(title, 16, TextColor(), xaml::FontWeights::SemiBold);
  t->TextWrapping(xaml::TextWrapping::Wrap);
  left->Children().Append(t);
  auto d = Text(description, 13, MutedText());
  d->TextWrapping(xaml::TextWrapping::Wrap);
  left->Children().Append(d);
  grid->Children().Append(left);
  if (content) {
    xaml::Grid::SetColumn(content, 1);
    grid->Children().Append(content);
  }
  return grid;
}

Ref<xaml::Grid> App::SettingsCard(const std::wstring& title, const std::wstring& description,
                                  const Ref<xaml::UIElement>& control) {
  auto grid = make<xaml::Grid>();
  grid->ColumnSpacing(16);
  grid->AddColumn(xaml::GridLengthStar(1));
  grid->AddColumn(xaml::GridLengthAuto());
  auto left = make<xaml::StackPanel>();
  left->Spacing(2);
  left->VerticalAlignment(xaml::VerticalAlignment::Center);
  // The row's lines do not wrap: where the control leaves too little room they
  // end in an ellipsis (the analytics card turns wrapping on for its own).
  auto t = Text(title, 14, TextColor(), xaml::FontWeights::Medium);
  t->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  left->Children().Append(t);
  auto d = Text(description, 13, MutedText());
  d->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  left->Children().Append(d);
  grid->Children().Append(left);
  if (control) {
    if (auto fe = xaml::as<xaml::FrameworkElement>(control)) fe->VerticalAlignment(xaml::VerticalAlignment::Center);
    xaml::Grid::SetColumn(control, 1);
    grid->Children().Append(control);
  }
  return grid;
}

Ref<xaml::Button> App::QuietButton(const std::wstring& label) {
  auto b = make<xaml::Button>();
  b->Content(Text(label, 13, MutedText(), xaml::FontWeights::Medium));
  b->Padding({6, 2, 6, 2});
  b->BorderThickness(xaml::ThicknessUniform(0));
  b->CornerRadius(xaml::CornerRadiusUniform(6));
  SetButtonColors(b, Transparent(), LineColor(), LineColor(), MutedText(), Transparent());
  return b;
}

void App::ResetSettingsState() {
  // The next account must see none of these; the page's loads fill them again.
  TwoFactorHost = nullptr;
  DevicesHost = nullptr;
  SshKeys.clear();
  SshKeysLoading = true;
  SshKeyMessage.clear();
  SshKeyNameText.clear();
  SshKeyPasteText.clear();
  SshKeyListHost = nullptr;
  SshKeyMessageHost = nullptr;
  SshKeyNameBox = nullptr;
  SshKeyPasteBox = nullptr;
  AddKeyButton = nullptr;
  JobEmailSetting = L"long";
  JobEmailMessage.clear();
  JobEmailChoicesHost = nullptr;
  JobEmailNoteHost = nullptr;
  DeleteNoteText.clear();
  AccountDeletionAllowed = true;
  DeleteNote = nullptr;
  DeleteButton = nullptr;
}

}  // namespace PeloraWindows::implementation
