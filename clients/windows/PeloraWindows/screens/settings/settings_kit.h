// Small pieces the settings cards share: their dialogs and error lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "PeloraWindows/app/App.h"

namespace PeloraWindows::implementation::settings_kit {

// A confirmation of a destructive action: the text, the primary button in
// the dialog's standard look and "Cancel" as the default button, so Enter
// confirms nothing.
Ref<xaml::ContentDialog> ConfirmDialog(App& app, const std::wstring& title, const std::wstring& text,
                                       const std::wstring& primary);
// The dialog of an action that destroys: "Cancel" is the default button (so
// Enter destroys nothing) yet looks like an ordinary button, and the primary
// button is red.
void StyleDestructiveDialog(const Ref<xaml::ContentDialog>& dialog);
// The 360-wide, 12-spaced column of an input dialog.
Ref<xaml::StackPanel> InputPanel();
// Counts one load or flow of the page for as long as it lives.
struct TaskCount {
  explicit TaskCount(App& app) : app_(app) { ++app_.SettingsTasks; }
  ~TaskCount() { --app_.SettingsTasks; }
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;

 private:
  App& app_;
};

// The signed-in user's access token, continuing on the UI thread. Empty when
// the sign-in has run out (a refresh failed, the user signed out meanwhile):
// the sign-in screen is then already shown and the caller ends its flow. The
// caller keeps the App alive across the await (its get_strong()).
IAsyncOperation<std::wstring> SignedInToken(App& app, std::shared_ptr<pelora::auth::AuthSession> auth);

// Inside the catch block at the top of a flow (nothing awaits a flow, and an
// error escaping it would end the program): writes the flow's name and the
// error's code to the debug log. Only the code: the message of a failed call
// may quote what the user typed or the flow's secret.
void LogFlowFailure(std::wstring_view flow) noexcept;

// Shows a dialog's error line with the text; it stays shown for the flow.
void ShowLine(const Ref<xaml::TextBlock>& line, const std::wstring& text);

}  // namespace PeloraWindows::implementation::settings_kit
