// The text lines of dialogs, and the queue through which the program shows
// its dialogs one after the other.
#pragma once

#include <string>

#include "PeloraWindows/app/palette.h"

namespace pelora::ui {

// A collapsed, empty, wrapping 13-point error line in the danger colour.
xaml::Ref<xaml::TextBlock> DialogError();
xaml::Ref<xaml::TextBlock> DialogNote(const std::wstring& text);
xaml::Ref<xaml::TextBlock> DialogFinePrint(const std::string& utf8);
// A dialog's title, 20-point semibold, wrapping: a title that holds a name
// shows it whole. It wraps within the content's own width where the content
// has one, so a long title makes the dialog taller, not wider than what it
// holds (which would leave an empty strip beside the content).
xaml::Ref<xaml::TextBlock> DialogTitle(const std::wstring& text, const xaml::Ref<xaml::UIElement>& content,
                                       Color color = TextColor());
// The widest content a dialog can hold: the platform's dialog is at most 548
// wide, 24 of it on either side of the content.
constexpr double kDialogContentMaxWidth = 548 - 2 * 24;

// Shows a dialog on its XamlRoot once no other dialog is open there. The
// platform shows one content dialog at a time and refuses a second; a dialog
// asked for while another is open waits here, in order, until the ones
// before it have closed. The result is the dialog's own.
pelora::platform::IAsyncOperation<xaml::ContentDialogResult> ShowDialogAsync(xaml::Ref<xaml::ContentDialog> dialog);
// Dialogs waiting on a root (for tests and diagnostics).
size_t QueuedDialogs(const xaml::Ref<xaml::XamlRoot>& root);

}  // namespace pelora::ui
