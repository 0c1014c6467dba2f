// The security card: the password change and the two-factor row (password
// accounts only), and the holder of the signed-in devices.
#include <limits>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/auth/auth_session.h"
#include "PeloraWindows/auth/user_pool.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"
#include "PeloraWindows/screens/settings/account_texts.h"
#include "PeloraWindows/screens/settings/settings_kit.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using namespace settings_kit;
using xaml::make;

// Returns at once with placeholders in place of anything that has to be fetched. The two-factor
// row and the device list are kept in members so that later code can fill them without rebuilding
// the card. A federated account gets a note instead of the password and two-factor rows, but still
// gets the device holder.
Ref<xaml::UIElement> App::BuildSecurityCard() {
  auto panel = make<xaml::StackPanel>();
  panel->Spacing(16);
  if (Auth && Auth->Federated) {
    auto note = Text(L"Your password and two-factor are managed by your sign-in account.", 13, MutedText());
    note->TextWrapping(xaml::TextWrapping::Wrap);
    panel->Children().Append(note);
    panel->Children().Append(HorizontalRule());
  } else {
    panel->Children().Append(SettingsCard(L"Password", L"Change your account password.", PasswordAction()));
    panel->Children().Append(HorizontalRule());
    TwoFactorHost = make<xaml::StackPanel>();
    TwoFactorHost->Orientation(xaml::Orientation::Horizontal);
    TwoFactorHost->Spacing(12);
    TwoFactorHost->VerticalAlignment(xaml::VerticalAlignment::Center);
    // An ellipsis stands in until the state is known; PopulateTwoFactor clears it before adding
    // its own controls.
    TwoFactorHost->Children().Append(Text(L"\x2026", 13, FaintText()));
    panel->Children().Append(
        SettingsCard(L"Two-factor authentication", L"Use an authenticator app for one-time codes.", TwoFactorHost));
    panel->Children().Append(HorizontalRule());
  }
  DevicesHost = make<xaml::StackPanel>();
  DevicesHost->Spacing(12);
  DevicesHost->Children().Append(Text(L"Loading devices\x2026", 13, FaintText()));
  panel->Children().Append(DevicesHost);
  return SettingsBox(panel);
}

Ref<xaml::Button> App::PasswordAction() {
  auto b = SecondaryButton(L"Change");
  std::weak_ptr<App> weak = get_weak();
  b->Click([weak](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    if (auto app = weak.lock()) app->ChangePassword();
  });
  return b;
}

// Checks the input locally, then lets the user pool judge the current password. The loop shows the
// same dialog until the change succeeds, the user cancels or the sign-in has run out, and each
// refusal is written on the error line for the next showing.
fire_and_forget App::ChangePassword() {
  auto self = get_strong();
  settings_kit::TaskCount counted(*this);
  try {
    auto auth = Auth;
    if (!auth) co_return;
    auto panel = InputPanel();
    auto current = MakePasswordBox(L"Current password");
    auto proposed = MakePasswordBox(L"New password");
    auto confirm = MakePasswordBox(L"Confirm new password");
    panel->Children().Append(Field(L"Current password", current));
    panel->Children().Append(Field(L"New password", proposed));
    panel->Children().Append(Field(L"Confirm new password", confirm));
    auto error = DialogError();
    panel->Children().Append(error);
    auto dialog = MakeDialog(L"Change password", panel, L"Update password");
    for (;;) {
      if (co_await ShowDialogAsync(dialog) != xaml::ContentDialogResult::Primary) co_return;
      const std::wstring next = proposed->Password();
      // Counts UTF-16 units: 7 are refused here without a request, 8 go on. Any stricter rule
      // comes back from the user pool as the result text.
      if (next.size() < 8) {
        ShowLine(error, L"New password must be at least 8 characters.");
        continue;
      }
      // Compared before the token is fetched, so a typing slip costs no network call.
      if (next != confirm->Password()) {
        ShowLine(error, L"New passwords don't match.");
        continue;
      }
      // Fetched after the dialog closes and again on each pass, because typing may take longer
      // than a token lasts.
      const std::wstring token = co_await SignedInToken(*this, auth);
      if (token.empty()) co_return;
      // The current password is read from its box only here, so a corrected entry is used on the
      // next pass.
      const std::wstring result = co_await pelora::auth::ChangePasswordAsync(token, current->Password(), next);
      co_await ResumeOnUi();
      if (result.empty()) {
        ShowError(L"Password updated", L"Your password has been changed.");
        co_return;
      }
      ShowLine(error, result);
    }
  } catch (...) {
    // A dialog the platform refused, or a failed step: the flow ends.
    LogFlowFailure(L"ChangePassword");
  }
}

// ---- two-factor -----------------------------------------------------------------

Ref<xaml::Border> App::GreenChip(const std::wstring& label) {
  // The label is a small text centred in a bordered pill; the border and the text start from the
  // same pair of greens, the fill from another.
  auto chip = make<xaml::Border>();
  MakePill(chip, 24);
  chip->BorderThickness(xaml::ThicknessUniform(1));
  chip->Padding({10, 0, 10, 0});
  chip->VerticalAlignment(xaml::VerticalAlignment::Center);
  chip->Background(Tint(Pick(0xD1FAE5, 0x0D2A1F), 64));
  chip->BorderBrush(Tint(Pick(0x047857, 0x36D399), 64));
  auto text = Text(label, 11, Pick(0x047857, 0x36D399), xaml::FontWeights::Medium);
  text->VerticalAlignment(xaml::VerticalAlignment::Center);
  chip->Child(text);
  return chip;
}

// Splits the key into groups of four for reading and typing. For "ABCDEFGHIJ" a space goes in
// before index 4 and index 8, giving "ABCD EFGH IJ". Because a space is added only before a
// further character, there is never one at the end, and an empty key stays empty.
std::wstring App::GroupKeyText(const std::wstring& secret) {
  std::wstring out;
  for (size_t i = 0; i < secret.size(); ++i) {
    if (i != 0 && i % 4 == 0) out += L' ';
    out += secret[i];
  }
  return out;
}

// Replaces whatever the row holds, so it can be called again after each change of state. It only
// draws the state it is given: the caller must know that state first. Without a row it does
// nothing.
void App::PopulateTwoFactor(bool enabled) {
  if (!TwoFactorHost) return;
  TwoFactorHost->Children().Clear();
  std::weak_ptr<App> weak = get_weak();
  if (enabled) {
    TwoFactorHost->Children().Append(GreenChip(L"On"));
    auto disable = SecondaryButton(L"Disable");
    disable->Click([weak](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      if (auto app = weak.lock()) app->DisableTwoFactor();
    });
    TwoFactorHost->Children().Append(disable);
  } else {
    auto enable = SecondaryButton(L"Enable");
    enable->Click([weak](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
      if (auto app = weak.lock()) app->EnrollTwoFactor();
    });
    TwoFactorHost->Children().Append(enable);
  }
}

// Obtains a secret for the account, shows it as a QR picture and as text, and verifies a code made
// from it. Cancelling the dialog leaves the row as it was; only a verified code switches it to
// "On".
fire_and_forget App::EnrollTwoFactor() {
  auto self = get_strong();
  settings_kit::TaskCount counted(*this);
  try {
    auto auth = Auth;
    if (!auth) co_return;
    std::wstring token = co_await SignedInToken(*this, auth);
    if (token.empty()) co_return;
    // Here an empty string is the failure, unlike the update and verify calls, where empty means
    // success.
    const std::wstring secret = co_await pelora::auth::AssociateSoftwareTokenAsync(token);
    co_await ResumeOnUi();
    if (secret.empty()) {
      ShowError(L"Couldn't start setup", L"Please try again in a moment.");
      co_return;
    }
    // The secret lives in this flow only: it is drawn, never logged or kept.
    pelora::orchestrator::OrchestratorClient client(pelora::orchestrator::DefaultApiBase(), ApiTokenSource());
    const auto qr = co_await client.GetTotpQrAsync(pelora::util::OtpAuthUri(auth->Email, secret));
    co_await ResumeOnUi();

    auto panel = InputPanel();
    // At least 360 wide, and as wide as the dialog its title widens.
    panel->Width(std::numeric_limits<double>::quiet_NaN());
    panel->MinWidth(360);
    // Wrapped: the 360-wide dialog would cut the sentence off.
    panel->Children().Append(
        DialogNote(L"Scan this QR with an authenticator app (Google Authenticator, 1Password, "
                   L"Authy), then enter the 6-digit code it shows."));
    // The picture is optional: without it the frame is left out and the user can still type the
    // key below.
    if (qr && !qr->empty()) {
      auto bitmap = make<xaml::BitmapImage>();
      bitmap->Bytes = *qr;
      auto image = make<xaml::Image>();
      image->Width(196);
      image->Height(196);
      image->Source(bitmap);
      auto frame = make<xaml::Border>();
      // White in both themes, because scanners expect dark modules on a light ground. With padding
      // 10 on each side of the 196 picture the frame measures 216 and leaves a light margin.
      frame->Background(Brush(Hex(0xFFFFFF)));
      frame->CornerRadius(xaml::CornerRadiusUniform(8));
      frame->Padding(xaml::ThicknessUniform(10));
      frame->HorizontalAlignment(xaml::HorizontalAlignment::Center);
      frame->Child(image);
      panel->Children().Append(frame);
    }
    panel->Children().Append(Text(L"Can't scan? Enter this key:", 12, FaintText()));
    auto keyBox = make<xaml::Border>();
    keyBox->Background(Brush(PageBackground()));
    keyBox->BorderBrush(Brush(LineColor()));
    keyBox->BorderThickness(xaml::ThicknessUniform(1));
    keyBox->CornerRadius(xaml::CornerRadiusUniform(8));
    keyBox->Padding({12, 10, 12, 10});
    auto key = Text(GroupKeyText(secret), 15, TextColor(), xaml::FontWeights::SemiBold);
    key->FontFamily(kMonoFont);
    key->TextWrapping(xaml::TextWrapping::Wrap);
    // Lets the user copy the key; a copy taken from here includes the grouping spaces.
    key->IsTextSelectionEnabled(true);
    keyBox->Child(key);
    panel->Children().Append(keyBox);
    auto codeBox = MakeTextBox(L"", false);
    codeBox->PlaceholderText(L"123456");
    codeBox->MaxLength(6);
    panel->Children().Append(Field(L"Authenticator code", codeBox));
    auto error = DialogError();
    panel->Children().Append(error);

    auto dialog = make<xaml::ContentDialog>();
    // A ContentDialog needs the XamlRoot of the window it opens in.
    if (RootGrid) dialog->XamlRoot(RootGrid->XamlRoot());
    dialog->RequestedTheme(g_light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
    dialog->Title(xaml::box_value(std::wstring(L"Set up two-factor")));
    dialog->Content(panel);
    dialog->PrimaryButtonText(L"Enable");
    dialog->CloseButtonText(L"Cancel");
    dialog->DefaultButton(xaml::ContentDialogButton::Primary);
    StyleAccentButton(dialog);
    for (;;) {
      if (co_await ShowDialogAsync(dialog) != xaml::ContentDialogResult::Primary) co_return;
      const std::wstring code = codeBox->Text();
      // Tests the length alone: "12345" is refused here, while six characters that are not digits
      // go on to the user pool and come back as its error.
      if (code.size() != 6) {
        ShowLine(error, L"Enter the 6-digit code.");
        continue;
      }
      // The user may have spent long enough in the dialog for the first token
      // to run out: the verification takes a fresh one.
      token = co_await SignedInToken(*this, auth);
      if (token.empty()) co_return;
      const std::wstring result = co_await pelora::auth::VerifySoftwareTokenAsync(token, code);
      co_await ResumeOnUi();
      if (result.empty()) break;
      ShowLine(error, result);
    }
    // The page may have been left while the dialog was open. Only this row is redrawn, so the rest
    // of the page keeps its state.
    if (CurrentPage == Page::Settings && TwoFactorHost) PopulateTwoFactor(true);
  } catch (...) {
    // Undecodable picture bytes, a dialog the platform refused: the row stays.
    LogFlowFailure(L"EnrollTwoFactor");
  }
}

// Asks first and fetches the token only after the user agrees, so a cancelled dialog costs no
// request and the token is fresh. On any error the row keeps showing "On".
fire_and_forget App::DisableTwoFactor() {
  auto self = get_strong();
  settings_kit::TaskCount counted(*this);
  try {
    auto auth = Auth;
    if (!auth) co_return;
    auto dialog =
        ConfirmDialog(*this, L"Turn off two-factor?",
                      L"You'll sign in with just your password. You can turn it back on anytime.", L"Turn off");
    if (co_await ShowDialogAsync(dialog) != xaml::ContentDialogResult::Primary) co_return;
    const std::wstring token = co_await SignedInToken(*this, auth);
    if (token.empty()) co_return;
    const std::wstring result = co_await pelora::auth::SetTotpMfaAsync(token);
    co_await ResumeOnUi();
    if (!result.empty()) {
      ShowError(L"Couldn't turn off two-factor", result);
      co_return;
    }
    if (CurrentPage == Page::Settings && TwoFactorHost) PopulateTwoFactor(false);
  } catch (...) {
    // A dialog the platform refused, or a failed step: the row stays.
    LogFlowFailure(L"DisableTwoFactor");
  }
}

}  // namespace PeloraWindows::implementation
