// Saving an environment version: the save button, the reasons that block
// it, the one confirmation every save goes through, and the save request.
#include <algorithm>

#include "PeloraWindows/app/App.h"
#include "PeloraWindows/app/buttons.h"
#include "PeloraWindows/app/dialogs.h"
#include "PeloraWindows/app/strings.h"
#include "PeloraWindows/app/text_blocks.h"
#include "PeloraWindows/orchestrator/orchestrator_client.h"
#include "PeloraWindows/orchestrator/paths.h"

namespace PeloraWindows::implementation {

using namespace pelora::ui;
using xaml::make;

namespace {

// Follows the same rule as NextVersionNumber for a loaded entry, so the button, the dialog and the
// apps section announce the same number. No versions gives 1.
int32_t NextOf(const App::EnvEntry& entry) {
  int32_t highest = 0;
  for (const auto& v : entry.versions) highest = std::max(highest, v.version);
  return highest + 1;
}

// Returns the first unfinished version, or null. The pointer goes into entry.versions and must not
// be kept across a reload.
const pelora::orchestrator::EnvVersion* PendingOf(const App::EnvEntry& entry) {
  for (const auto& v : entry.versions)
    if (!v.completed) return &v;
  return nullptr;
}

Ref<xaml::TextBlock> Wrapped(const std::wstring& text, double size, Color color) {
  auto t = Text(text, size, color);
  t->TextWrapping(xaml::TextWrapping::Wrap);
  return t;
}

}  // namespace

// An empty result means a save may start. The save button, the start of ConfirmEnvSave and its
// check after the dialog share this test, so a new condition added here applies to them together.
std::wstring App::EnvSaveBlockReason(const EnvEntry& entry) {
  // Checked before the status, so a running snapshot is the reason given even when the workspace
  // has since stopped.
  if (PendingOf(entry)) return L"A snapshot is already being taken.";
  std::wstring s = entry.status;
  for (auto& c : s)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  // Looks for a part of the status, not the whole word: "Running" becomes "running" and passes,
  // while an empty status is blocked.
  if (s.find(L"run") != std::wstring::npos) return {};
  return L"Start your workspace before saving its environment.";
}

std::wstring App::EnvSaveLabel(const EnvEntry& entry, bool saving) {
  // A version the server already lists gives the exact number. Until it is listed the number is
  // predicted from the highest one: with v4 as the highest, the label is "Saving v5" during the
  // request and "Save as v5" otherwise.
  if (const auto* pending = PendingOf(entry)) return L"Saving v" + std::to_wstring(pending->version) + L"\u2026";
  if (saving) return L"Saving v" + std::to_wstring(NextOf(entry)) + L"\u2026";
  return L"Save as v" + std::to_wstring(NextOf(entry));
}

Ref<xaml::FrameworkElement> App::EnvSaveButton(const EnvEntry& entry) {
  const bool saving = EnvSaving.count(entry.workspace_id) > 0;
  auto b = PrimaryButton(EnvSaveLabel(entry, saving), L"\uE81E");
  b->VerticalAlignment(xaml::VerticalAlignment::Center);
  const std::wstring reason = EnvSaveBlockReason(entry);
  // A request in flight disables the button without giving a tooltip; the label already says that
  // it is saving.
  b->IsEnabled(reason.empty() && !saving);
  std::weak_ptr<App> weak = get_weak();
  // The handler keeps a copy of the id, because the entry is replaced by the next environment load
  // and a reference to it would dangle.
  const std::wstring ws = entry.workspace_id;
  b->Click([weak, ws](const Ref<xaml::Object>&, const xaml::RoutedEventArgs&) {
    if (auto self = weak.lock()) self->ConfirmEnvSave(ws);
  });
  // A disabled button shows no tooltip: the reason sits on a border around it.
  auto holder = make<xaml::Border>();
  // A transparent brush still takes part in hit testing, while no background would let the pointer
  // through and the tooltip would not open.
  holder->Background(Brush(Transparent()));
  holder->VerticalAlignment(xaml::VerticalAlignment::Center);
  holder->Child(b);
  if (!reason.empty()) xaml::ToolTipService::SetToolTip(holder, reason);
  return holder;
}

Ref<xaml::FrameworkElement> App::LabelValueBox(const std::wstring& label, const std::wstring& value) {
  auto card = Card();
  card->Background(Brush(PageBackground()));
  card->Padding({16, 12, 16, 12});
  auto stack = make<xaml::StackPanel>();
  stack->Spacing(4);
  stack->Children().Append(Text(label, 11, MutedText()));
  stack->Children().Append(Wrapped(value, 13, TextColor()));
  card->Child(stack);
  return card;
}

// Asks for confirmation and an optional description, then passes both to SaveEnvironment. The id
// is taken by value because the coroutine outlives the caller's string, and self keeps App alive
// while the dialog is open.
fire_and_forget App::ConfirmEnvSave(std::wstring workspaceId) {
  auto self = get_strong();
  // Looks the entry up afresh on each call. LoadEnvironment replaces EnvEntries, so a pointer
  // found before a co_await cannot be used after it.
  auto find = [&]() -> const EnvEntry* {
    for (const auto& e : self->EnvEntries)
      if (e.workspace_id == workspaceId) return &e;
    return nullptr;
  };
  const EnvEntry* entry = find();
  if (!entry || self->EnvSaving.count(workspaceId)) co_return;
  // Every way into a save passes here, so the reasons that disable the save
  // button hold for the apps section's buttons too.
  if (const std::wstring reason = EnvSaveBlockReason(*entry); !reason.empty()) {
    self->ShowError(L"Couldn't save the workspace", reason);
    co_return;
  }
  // Copied out of the entry now, for use in the texts and the button. A version below 1 for
  // current means there is none yet, which selects the other wording below.
  const int32_t next = NextOf(*entry);
  const int32_t current = entry->current;

  auto stack = make<xaml::StackPanel>();
  stack->Spacing(16);
  stack->Width(420);
  stack->Children().Append(
      Wrapped(L"It takes a snapshot of what is installed in your workspace right now. Writing to "
              L"the disk stops for a couple of seconds while the snapshot starts \u2014 nothing is "
              L"paused.",
              13, MutedText()));
  auto box = self->MakeTextBox(L"", false);
  box->IsSpellCheckEnabled(true);
  stack->Children().Append(self->Field(L"What changed", box));
  stack->Children().Append(Wrapped(
      L"Optional. It is how you tell this version from the others, and you can change it later.", 11, FaintText()));
  stack->Children().Append(self->LabelValueBox(
      L"Captured", current >= 1 ? L"Everything installed since v" + std::to_wstring(current) + L", and your dotfiles"
                                : std::wstring(L"Everything installed in your workspace, and your dotfiles")));
  stack->Children().Append(self->LabelValueBox(L"Left alone", L"~/shared, and anything installed on a machine"));
  auto note = Card();
  note->Background(Brush(Pick(0xFEF3C7, 0x2E2305)));
  note->Padding({16, 12, 16, 12});
  note->Child(Wrapped(L"It becomes the current environment when the snapshot finishes, not when you press save. " +
                          (current >= 1 ? L"Machines started before then get v" + std::to_wstring(current) + L"."
                                        : std::wstring(L"Machines started before then start on the image's own "
                                                       L"software.")),
                      13, Pick(0xB45309, 0xE3A821)));
  stack->Children().Append(note);

  auto dialog = make<xaml::ContentDialog>();
  // A ContentDialog needs the XamlRoot of the window it is to appear in.
  if (self->RootGrid) dialog->XamlRoot(self->RootGrid->XamlRoot());
  dialog->RequestedTheme(g_light ? xaml::ElementTheme::Light : xaml::ElementTheme::Dark);
  dialog->Title(std::wstring(L"Save this as the environment"));
  dialog->Content(stack);
  dialog->PrimaryButtonText(L"Save as v" + std::to_wstring(next));
  dialog->CloseButtonText(L"Cancel");
  dialog->DefaultButton(xaml::ContentDialogButton::Primary);
  StyleAccentButton(dialog);
  // None is the starting value, so anything but an explicit press of the primary button ends
  // without a save.
  xaml::ContentDialogResult result = xaml::ContentDialogResult::None;
  // A dialog that fails to open counts as cancelled: nothing has been sent yet, so there is
  // nothing to undo.
  try {
    result = co_await ShowDialogAsync(dialog);
  } catch (const std::exception&) {
    co_return;
  }
  if (result != xaml::ContentDialogResult::Primary) co_return;
  // The page may have moved on while the dialog was open.
  entry = find();
  // Repeats the checks from the start, since the 15-second refresh or another save may have
  // changed things in the meantime. This time it ends without a message.
  if (!entry || self->EnvSaving.count(workspaceId) || !EnvSaveBlockReason(*entry).empty()) co_return;
  self->SaveEnvironment(workspaceId, pelora::util::TrimMove(box->Text()));
}

// Sends the save and then lets a reload show the outcome. EnvSaving marks the workspace from
// before the request until its reply has been handled; the labels, the button and
// SavingVersionNumber read that mark.
fire_and_forget App::SaveEnvironment(std::wstring workspaceId, std::wstring description) {
  auto self = get_strong();
  // One save per workspace at a time: a second would take a second snapshot.
  if (self->EnvSaving.count(workspaceId)) co_return;
  // Drops the message of an earlier attempt so that it does not stand beside the new one.
  self->EnvSaveNotes.erase(workspaceId);
  // Marked before the first co_await and before the two renders: a second call then stops at the
  // check above, and the renders already show the save as running.
  self->EnvSaving.insert(workspaceId);
  self->RenderEnvironment();
  self->RenderApplications();
  std::wstring text, error;
  {
    pelora::orchestrator::OrchestratorClient client(
        pelora::orchestrator::ApiBaseForRegion(self->WorkspaceRegion(workspaceId)), self->ApiTokenSource());
    try {
      text = co_await client.SaveEnvironmentAsync(workspaceId, description);
    } catch (const std::exception&) {
      // An exception is treated like a failed reply, with an empty text, so that the code below
      // still runs and the mark is removed.
      text.clear();
    }
    // Copied while the client still exists; it is destroyed at the end of this block.
    error = client.last_error;
  }
  // The page state and the controls below belong to the UI thread, and the awaited request may
  // resume elsewhere.
  co_await self->ResumeOnUi();
  // Removed before the reload, so the next render goes by the versions the server lists. Left in
  // place, it would block further saves of this workspace.
  self->EnvSaving.erase(workspaceId);
  // The client gives a text only for a 2xx reply ("{}" when it had no body):
  // the save was taken whether or not the body reads, and the reload shows it.
  if (!text.empty()) {
    self->EnvSaveNotes.erase(workspaceId);
  } else {
    self->EnvSaveNotes[workspaceId] = {
        error.empty()
            ? std::wstring(L"That didn't come back. Open this screen again in a moment to see whether it saved.")
            : error,
        true};
  }
  if (self->CurrentPage == Page::Snapshots) {
    self->LoadEnvironment();
  } else if (self->CurrentPage == Page::Workspace) {
    // The Workspace page draws from both the environment and the applications record, so both are
    // loaded again. On pages other than these two nothing is reloaded.
    self->LoadEnvironment();
    self->LoadApps({});
    // On this page a failure is raised as an error as well; the note itself stays in EnvSaveNotes.
    if (auto it = self->EnvSaveNotes.find(workspaceId); it != self->EnvSaveNotes.end() && it->second.failed)
      self->ShowError(L"Couldn't save the workspace", it->second.text);
  }
}

}  // namespace PeloraWindows::implementation
