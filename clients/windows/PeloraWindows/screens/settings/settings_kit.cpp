/*
 * Provides the dialogs, the error line, the token step and the failure log that the settings flows
 * share. A flow typically shows a dialog, calls SignedInToken once the user confirms, and writes a
 * refusal with ShowLine before showing the dialog again. SignedInToken also brings the flow back
 * to the UI thread, so the caller can touch controls straight after it. LogFlowFailure is the last
 * stop for an exception and belongs inside the catch block.
 */
#include "PeloraWindows/screens/settings/settings_kit.h"

#include <new>

#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/palette.h"
#include "PeloraWindows/auth/auth_session.h"
#include "platform/debug.h"

namespace PeloraWindows::implementation::settings_kit {

using xaml::make;

Ref<xaml::ContentDialog> ConfirmDialog(App& app, const std::wstring& title, const std::wstring& text,
                                       const std::wstring& primary) {
  auto d = make<xaml::ContentDialog>();
  // Without a root element the dialog is still built, but has no XamlRoot yet.
  if (auto root = app.RootElement()) d->XamlRoot(root->XamlRoot());
  d->RequestedTheme(pelora::ui::g_light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
  d->Title(xaml::box_value(title));
  d->Content(xaml::box_value(text));
  d->PrimaryButtonText(primary);
  d->CloseButtonText(L"Cancel");
  d->DefaultButton(xaml::ContentDialogButton::Close);
  return d;
}

void StyleDestructiveDialog(const Ref<xaml::ContentDialog>& dialog) {
  using namespace pelora::ui;
  dialog->DefaultButton(xaml::ContentDialogButton::Close);
  // Comes before the lookups below, so that the template buttons reflect the default button just
  // set. A button the dialog does not have comes back null and is skipped.
  dialog->SyncButtons_();
  if (auto primary = dialog->TemplateButton(xaml::ContentDialogButton::Primary)) {
    SetButtonColors(primary, DangerFill(), DangerFill(), DangerFill(), OnDanger(), DangerFill());
    // Disabled until the confirmation is typed: it must not look pressable.
    MakeBrushResource(primary->Resources(), L"ButtonBackgroundDisabled", LineColor());
    MakeBrushResource(primary->Resources(), L"ButtonForegroundDisabled", MutedText());
  }
  if (auto close = dialog->TemplateButton(xaml::ContentDialogButton::Close)) {
    // The default button draws with the accent keys: neutral ones of its own.
    auto r = close->Resources();
    // The brushes go into this button's own resources, so accent buttons elsewhere keep their
    // colours.
    for (auto* key : {L"AccentButtonBackground", L"AccentButtonBackgroundDisabled"})
      MakeBrushResource(r, key, RaisedControl());
    MakeBrushResource(r, L"AccentButtonBackgroundPointerOver", LineColor());
    MakeBrushResource(r, L"AccentButtonBackgroundPressed", PressedNeutral());
    for (auto* key : {L"AccentButtonForeground", L"AccentButtonForegroundPointerOver", L"AccentButtonForegroundPressed",
                      L"AccentButtonForegroundDisabled"})
      MakeBrushResource(r, key, TextColor());
    for (auto* key :
         {L"AccentButtonBorderBrush", L"AccentButtonBorderBrushPointerOver", L"AccentButtonBorderBrushPressed"})
      MakeBrushResource(r, key, LineColor());
  }
}

Ref<xaml::StackPanel> InputPanel() {
  auto panel = make<xaml::StackPanel>();
  panel->Spacing(12);
  panel->Width(360);
  return panel;
}

void ShowLine(const Ref<xaml::TextBlock>& line, const std::wstring& text) {
  line->Text(text);
  line->Visibility(xaml::Visibility::Visible);
}

// Takes the session by value, so it lives through the await even if App drops it meanwhile.
IAsyncOperation<std::wstring> SignedInToken(App& app, std::shared_ptr<pelora::auth::AuthSession> auth) {
  const std::wstring token = co_await auth->GetAccessTokenAsync();
  // Must come before ShowSignIn, which changes the screen; the token call may finish on another
  // thread.
  co_await app.ResumeOnUi();
  if (token.empty()) app.ShowSignIn();
  co_return token;
}

void LogFlowFailure(std::wstring_view flow) noexcept {
  try {
    // Building the text can itself run out of memory, and an exception leaving a noexcept function
    // ends the program, hence the catch below.
    pelora::platform::log_current_exception(L"settings: " + std::wstring(flow) + L" ended on error",
                                            pelora::platform::ErrorDetail::CodeOnly);
  } catch (const std::bad_alloc&) {
    // No room for the line: the flow has ended all the same.
  }
}

}  // namespace PeloraWindows::implementation::settings_kit
