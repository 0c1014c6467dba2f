// The SSH keys card: the account's public keys, adding a pasted one, removing
// one, and the set-up block of this PC below them.
#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/settings/account_texts.h"
#include "PeloraWindows/screens/settings/settings_kit.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

namespace {
constexpr const wchar_t* kPrivateKey = L"That is your private key. Paste the .pub file instead \x2014 it ends in .pub.";
constexpr const wchar_t* kNotPublic =
    L"That isn't a public key. Paste the .pub file \x2014 it starts with ssh-ed25519, ssh-rsa or ecdsa-sha2.";

void Stretch(const Ref<xaml::FrameworkElement>& e) { e->VerticalAlignment(xaml::VerticalAlignment::Center); }
}  // namespace

Ref<xaml::Border> App::BuildSSHKeysCard() {
  std::weak_ptr<App> weak = get_weak();
  auto outer = make<xaml::StackPanel>();
  outer->Spacing(12);
  SshKeyListHost = make<xaml::StackPanel>();
  outer->Children().Append(SshKeyListHost);
  RenderSSHKeys();

  auto form = make<xaml::StackPanel>();
  form->Spacing(8);
  SshKeyNameBox = MakeTextBox(SshKeyNameText, false);
  SshKeyNameBox->PlaceholderText(L"Name this key, e.g. MacBook");
  SshKeyNameBox->CornerRadius(xaml::CornerRadiusUniform(12));
  SshKeyNameBox->Padding({14, 12, 14, 12});
  SshKeyNameBox->MaxLength(80);
  SshKeyNameBox->TextChanged([weak](const Ref<xaml::Object>& sender, const xaml::TextChangedEventArgs&) {
    auto app = weak.lock();
    auto box = xaml::as<xaml::TextBox>(sender);
    if (app && box) app->SshKeyNameText = box->Text();
  });
  form->Children().Append(SshKeyNameBox);
  SshKeyPasteBox = MakeTextBox(SshKeyPasteText, false);
  SshKeyPasteBox->PlaceholderText(L"ssh-ed25519 AAAA\x2026");
  SshKeyPasteBox->CornerRadius(xaml::CornerRadiusUniform(12));
  SshKeyPasteBox->Padding({14, 12, 14, 12});
  SshKeyPasteBox->FontFamily(kMonoFont);
  SshKeyPasteBox->FontSize(11);
  SshKeyPasteBox->AcceptsReturn(true);
  SshKeyPasteBox->TextWrapping(xaml::TextWrapping::Wrap);
  SshKeyPasteBox->Height(70);
  SshKeyPasteBox->TextChanged([weak](const Ref<xaml::Object>& sender, const xaml::TextChangedEventArgs&) {
    auto app = weak.lock();
    auto box = xaml::as<xaml::TextBox>(sender);
    if (!app || !box) return;
    app->SshKeyPasteText = box->Text();
    app->RefreshAddKeyButton();
  });
  form->Children().Append(SshKeyPasteBox);
  auto help =
      Text(L"Paste ~/.ssh/id_ed25519.pub. A new key reaches a running workspace within seconds.", 11, FaintText());
  help->TextWrapping(xaml::TextWrapping::Wrap);
  form->Children().Append(help);
  SshKeyMessageHost = make<xaml::StackPanel>();
  form->Children().Append(SshKeyMessageHost);
  RenderSSHKeyMessage();
  AddKeyButton = MakeButton(SshKeyAdding ? L"Adding" : L"Add key", L"", 13, OnAccent());
  SetButtonColors(AddKeyButton, Accent(), AccentHover(), AccentPressed(), OnAccent(), Transparent());
  AddKeyButton->HorizontalAlignment(xaml::HorizontalAlignment::Left);
  AddKeyButton->CornerRadius(xaml::CornerRadiusUniform(10));
  AddKeyButton->Padding({18, 9, 18, 9});
  AddKeyButton->Click([weak](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    if (auto app = weak.lock()) app->AddSSHKey();
  });
  form->Children().Append(AddKeyButton);
  RefreshAddKeyButton();

  outer->Children().Append(form);
  outer->Children().Append(Divider());
  outer->Children().Append(BuildTerminalTail());
  return SettingsBox(outer);
}

void App::RefreshAddKeyButton() {
  if (!AddKeyButton) return;
  const bool usable = !pelora::util::Trim(SshKeyPasteText).empty() && !SshKeyAdding;
  AddKeyButton->IsEnabled(usable);
  AddKeyButton->Opacity(usable ? 1.0 : 0.4);
}

void App::RenderSSHKeys() {
  if (!SshKeyListHost) return;
  SshKeyListHost->Children().Clear();
  if (SshKeysLoading) {
    SshKeyListHost->Children().Append(Text(L"Loading keys\x2026", 13, FaintText()));
    return;
  }
  if (SshKeys.empty()) return;
  auto rows = make<xaml::StackPanel>();
  for (size_t i = 0; i < SshKeys.size(); ++i) {
    if (i > 0) rows->Children().Append(Divider());
    rows->Children().Append(SSHKeyRow(SshKeys[i]));
  }
  auto frame = make<xaml::Border>();
  frame->BorderBrush(Brush(LineColor()));
  frame->BorderThickness(xaml::ThicknessUniform(1));
  frame->CornerRadius(xaml::CornerRadiusUniform(12));
  frame->Child(rows);
  SshKeyListHost->Children().Append(frame);
}

Ref<xaml::Grid> App::SSHKeyRow(const pelora::orchestrator::SSHKeyItem& key) {
  const std::wstring title = key.label.empty() ? key.key_type : key.label;
  auto row = make<xaml::Grid>();
  row->ColumnSpacing(12);
  row->Padding({12, 10, 12, 10});
  row->AddColumn(xaml::GridLengthAuto());
  row->AddColumn(xaml::GridLengthStar(1));
  row->AddColumn(xaml::GridLengthAuto());
  row->AddColumn(xaml::GridLengthAuto());
  auto icon = Icon(L"\xE192", 16, FaintText());
  Stretch(icon);
  row->Children().Append(icon);
  auto texts = make<xaml::StackPanel>();
  texts->Spacing(2);
  Stretch(texts);
  auto name = Text(title, 14, TextColor());
  name->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  texts->Children().Append(name);
  auto print = Text(key.fingerprint, 11, FaintText());
  print->FontFamily(kMonoFont);
  print->TextTrimming(xaml::TextTrimming::CharacterEllipsis);
  print->IsTextSelectionEnabled(true);
  texts->Children().Append(print);
  xaml::Grid::SetColumn(texts, 1);
  row->Children().Append(texts);
  auto date = Text(pelora::util::KeyDateText(key.created_at), 11, FaintText());
  Stretch(date);
  xaml::Grid::SetColumn(date, 2);
  row->Children().Append(date);
  Ref<xaml::FrameworkElement> end;
  if (!SshKeyRemovingId.empty() && key.id == SshKeyRemovingId) {
    auto ring = make<xaml::ProgressRing>();
    ring->IsActive(true);
    ring->Width(16);
    ring->Height(16);
    ring->Foreground(Brush(FaintText()));
    end = ring;
  } else {
    auto remove = make<xaml::Button>();
    remove->Content(Icon(L"\xE74D", 16, FaintText()));
    remove->Padding(xaml::ThicknessUniform(4));
    remove->BorderThickness(xaml::ThicknessUniform(0));
    remove->CornerRadius(xaml::CornerRadiusUniform(6));
    SetButtonColors(remove, Transparent(), LineColor(), LineColor(), FaintText(), Transparent());
    xaml::ToolTipService::SetToolTip(remove, xaml::box_value(L"Remove " + title));
    remove->IsEnabled(SshKeyRemovingId.empty() && !SshKeyAdding);
    std::weak_ptr<App> weak = get_weak();
    const std::wstring id = key.id;
    remove->Click([weak, id](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      if (auto app = weak.lock()) app->RemoveSSHKey(id);
    });
    end = remove;
  }
  Stretch(end);
  xaml::Grid::SetColumn(end, 3);
  row->Children().Append(end);
  return row;
}

void App::RenderSSHKeyMessage() {
  if (!SshKeyMessageHost) return;
  SshKeyMessageHost->Children().Clear();
  if (SshKeyMessage.empty()) return;
  auto box = make<xaml::Border>();
  box->Background(Tint(Danger(), 30));
  box->BorderBrush(Tint(Danger(), 90));
  box->BorderThickness(xaml::ThicknessUniform(1));
  box->CornerRadius(xaml::CornerRadiusUniform(10));
  box->Padding({12, 8, 12, 8});
  auto text = Text(SshKeyMessage, 13, Danger());
  text->TextWrapping(xaml::TextWrapping::Wrap);
  box->Child(text);
  SshKeyMessageHost->Children().Append(box);
}

fire_and_forget App::LoadSSHKeys() {
  auto self = get_strong();
  settings_kit::TaskCount counted(*this);
  try {
    pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), ApiTokenSource());
    auto keys = pelora::orchestrator::ParseSshKeys(co_await client.ListSshKeysAsync());
    co_await ResumeOnUi();
    if (CurrentPage != Page::Settings) co_return;
    SshKeys = std::move(keys);
    SshKeysLoading = false;
    RenderSSHKeys();
  } catch (...) {
    pelora::platform::log_current_exception(L"settings: load SSH keys");
  }
}

fire_and_forget App::AddSSHKey() {
  auto self = get_strong();
  settings_kit::TaskCount counted(*this);
  try {
    if (SshKeyAdding) co_return;
    const std::wstring key = pelora::util::Trim(SshKeyPasteText);
    const auto kind = pelora::util::ClassifyKeyText(key);
    if (kind == pelora::util::KeyTextKind::Empty) co_return;
    SshKeyMessage.clear();
    if (kind == pelora::util::KeyTextKind::PrivateKey) {
      // A private key must not linger in the program: it leaves the box and
      // the kept text at once, and is never sent.
      SshKeyPasteText.clear();
      if (SshKeyPasteBox) SshKeyPasteBox->Text(L"");
      RefreshAddKeyButton();
      SshKeyMessage = kPrivateKey;
      RenderSSHKeyMessage();
      co_return;
    }
    if (kind == pelora::util::KeyTextKind::NotPublic) {
      SshKeyMessage = kNotPublic;
      RenderSSHKeyMessage();
      co_return;
    }
    SshKeyAdding = true;
    if (AddKeyButton) AddKeyButton->Content(L"Adding");
    RefreshAddKeyButton();
    RenderSSHKeyMessage();
    const std::wstring name = pelora::util::Trim(SshKeyNameText);
    pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), ApiTokenSource());
    std::wstring result;
    try {
      result = co_await client.AddSshKeyAsync(name, key);
    } catch (const std::exception&) {
      result = L"Couldn't add that key. Try again.";
    }
    co_await ResumeOnUi();
    SshKeyAdding = false;
    if (CurrentPage != Page::Settings) co_return;
    if (result.empty()) {
      SshKeyNameText.clear();
      SshKeyPasteText.clear();
      if (SshKeyNameBox) SshKeyNameBox->Text(L"");
      if (SshKeyPasteBox) SshKeyPasteBox->Text(L"");
      LoadSSHKeys();
    } else {
      SshKeyMessage = result;
    }
    if (AddKeyButton) AddKeyButton->Content(L"Add key");
    RefreshAddKeyButton();
    RenderSSHKeyMessage();
  } catch (...) {
    pelora::platform::log_current_exception(L"settings: add SSH key", pelora::platform::ErrorDetail::CodeOnly);
    SshKeyAdding = false;
  }
}

fire_and_forget App::RemoveSSHKey(std::wstring id) {
  auto self = get_strong();
  settings_kit::TaskCount counted(*this);
  try {
    if (!SshKeyRemovingId.empty()) co_return;
    SshKeyMessage.clear();
    SshKeyRemovingId = id;
    RenderSSHKeyMessage();
    RenderSSHKeys();
    pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), ApiTokenSource());
    auto result = pelora::orchestrator::ApiResult(pelora::orchestrator::Failed);
    try {
      result = co_await client.DeleteSshKeyAsync(id);
    } catch (const std::exception&) {
    }
    co_await ResumeOnUi();
    SshKeyRemovingId.clear();
    if (CurrentPage != Page::Settings) co_return;
    if (result == pelora::orchestrator::Ok) {
      std::erase_if(SshKeys, [&](const auto& k) { return k.id == id; });
    } else {
      SshKeyMessage = L"Couldn't remove that key. Try again.";
    }
    RenderSSHKeyMessage();
    RenderSSHKeys();
  } catch (...) {
    pelora::platform::log_current_exception(L"settings: remove SSH key");
    SshKeyRemovingId.clear();
  }
}

}  // namespace PeloraWindows::implementation
